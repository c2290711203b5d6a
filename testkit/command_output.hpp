// Small helpers of the tests and benchmarks that drive whole programs: what a
// shell command prints, a file's whole text, waiting for a child to end, and
// a home of its own for a program started.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::testkit {

// What `command` prints on standard output; empty when it cannot be started.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to `limit` for the child `pid` to end: its wait status, with
// `pid` set to -1, or nothing while it still runs (or when `pid` is none).
inline std::optional<int> wait_child(pid_t& pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The environment of a program with a home of its own: HOME, the XDG folders
// and the runtime folder (where the single instance's socket lies, so the
// program never hands over to another) inside `home`, and no profile taken
// from the caller. An empty value stands for a variable unset.
inline std::vector<std::pair<std::string, std::string>> private_home_env(const std::filesystem::path& home) {
  const std::string h = home.string();
  return {{"HOME", h},
          {"XDG_CONFIG_HOME", h + "/config"},
          {"XDG_DATA_HOME", h + "/data"},
          {"XDG_CACHE_HOME", h + "/cache"},
          {"XDG_RUNTIME_DIR", h + "/run"},
          {"ORVANTA_PROFILE", ""}};
}

// Makes `home` with its runtime folder, which only its owner may enter.
inline void make_private_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
}

// Sets this process's environment to private_home_env(home); called in the
// child between fork and exec.
inline void enter_private_home(const std::filesystem::path& home) {
  for (const auto& [name, value] : private_home_env(home)) {
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace orvanta::testkit
