#include "platform/desktop/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta::platform {

std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// Starts `argv[0]` (looked up in PATH) with the given arguments.
Result<pid_t, std::string> spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return unexpected(args[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program that may keep running (a viewer, a file manager) and
// reaps it in the background so it does not linger as a zombie.
Result<void, std::string> launch(const std::vector<std::string>& args) {
  auto pid = spawn(args);
  if (!pid) return unexpected(pid.error());
  std::thread([p = *pid] { wait_exit(p); }).detach();
  return {};
}

class XdgOpener final : public Opener {
 public:
  Result<void, std::string> open_path(const std::filesystem::path& path) override {
    return launch({"xdg-open", path.string()});
  }

  Result<void, std::string> reveal_path(const std::filesystem::path& path) override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != nullptr && *bus != '\0') {
      auto pid = spawn({"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                        "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1.ShowItems",
                        "array:string:" + file_uri(path), "string:"});
      if (pid && wait_exit(*pid) == 0) return {};
    }
    return launch({"xdg-open", path.parent_path().string()});
  }
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace orvanta::platform
