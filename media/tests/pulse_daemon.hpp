// A private PulseAudio daemon: its own runtime folder and socket, null
// sinks only (no hardware), killed and removed when the object goes. Used by
// the tests and the benchmark that need a real sound server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

extern char** environ;

namespace orvanta::media::test {

class PulseDaemon {
 public:
  PulseDaemon() = default;
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the daemon with "speakers" (48 kHz stereo float, the default),
  // "mic" (44.1 kHz stereo 16-bit) and "deep" (48 kHz stereo 24-bit) and
  // waits until it answers. Sets the process's environment to it, so that
  // pactl and the system backend find it.
  bool start() {
    char tmpl[] = "/tmp/orvanta-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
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
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    std::string script = (dir_ / "default.pa").string();
    std::string log = (dir_ / "daemon.log").string();
    const char* argv[] = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--log-target=stderr", "-F", script.c_str(), nullptr};
    // Without a session bus the daemon claims no bus name: several daemons
    // beside each other would otherwise fight over one. A display would lead
    // it to a bus through the X server, so it gets none either.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      env_text.emplace_back(v);
    }
    env_text.emplace_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<char*> env;
    for (auto& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char**>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pactl("info") == 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The daemon's own log, for the message of a test that could not start it.
  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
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

  const std::string& server() const { return server_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace orvanta::media::test
