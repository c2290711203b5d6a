// A private PulseAudio daemon for one test: its own runtime folder and
// socket, null sinks only (no hardware), killed and removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "media/pulse_backend.hpp"

extern char** environ;

namespace orvanta::media::test {

class PulseServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/orvanta-pulse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    server_ = "unix:" + (dir_ / "native").string();
    {
      std::ofstream script(dir_ / "default.pa");
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
             << "\n"
             << "load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le\n"
             << "load-module module-null-sink sink_name=mic rate=44100 channels=2 format=s16le\n"
             << "load-module module-null-sink sink_name=deep rate=48000 channels=2 format=s24le\n"
             << "set-default-sink speakers\n"
             << "set-default-source speakers.monitor\n";
    }
    // The daemon and pactl find everything through the environment; each
    // test is a process of its own, so setting it here touches no other test.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string script = (dir_ / "default.pa").string();
    std::string log = (dir_ / "daemon.log").string();
    const char* argv[] = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--log-target=stderr", "-F", script.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "pulseaudio not started";
    for (int k = 0; k < 200; ++k) {
      if (pactl("info") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the sound server did not come up";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs pactl against this daemon; returns its exit status.
  int pactl(const std::string& args, std::string* out = nullptr) {
    std::string cmd = "pactl --server=" + server_ + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    if (out) *out = text;
    return pclose(p);
  }

  std::shared_ptr<PulseBackend> backend(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    return std::make_shared<PulseBackend>(server_, limit);
  }

  pid_t daemon() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace orvanta::media::test
