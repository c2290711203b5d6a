// What a Wayland session offers a screen share, private to one test: a
// PipeWire daemon with its session manager in a runtime folder of their own,
// a compositor's screen-cast node that redraws colour bars at a given rate
// (orvanta-screencast-source), and the stand-in ScreenCast portal
// (screencast_portal.py), which chooses that node, on a session bus of their
// own that starts no service: a desktop portal installed on the machine is
// never started beside the stand-in.
// The test can end the share from the system's side: the portal closes its
// session, the node goes away, or the daemon ends. Everything is stopped and
// removed when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/e2e/e2e_support.hpp"

extern char** environ;

namespace orvanta::e2e {

class PipeWireServices {
 public:
  static constexpr const char* kNodeName = "orvanta-test-source";

  // `portal_args`: further arguments of the stand-in portal ("--cancel");
  // `redraws`: how often a second the source's picture changes; `late_ms`:
  // every other picture reaches the consumer that much after it was made.
  explicit PipeWireServices(fs::path dir, std::vector<std::string> portal_args = {}, int redraws = 30,
                            int late_ms = 0)
      : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // A short path of its own: a socket's path must fit in 108 bytes.
    char tmpl[] = "/tmp/orvanta-pw-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    runtime_dir_ = tmpl;
    bus_ = "unix:path=" + (runtime_dir_ / "bus").string();
    {
      std::ofstream config(runtime_dir_ / "bus.conf");
      config << "<busconfig><type>session</type><listen>" << bus_ << "</listen>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    if (!spawn({"dbus-daemon", "--nofork", "--config-file=" + (runtime_dir_ / "bus.conf").string()}, "bus.log", {}))
      return;
    if (!wait_for([&] { return fs::exists(runtime_dir_ / "bus"); })) return;
    const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_dir_.string();
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + bus_;
    if (!spawn({"pipewire"}, "pipewire.log", {runtime, bus})) return;
    daemon_ = pids_.back();
    if (!wait_for([&] { return fs::exists(runtime_dir_ / "pipewire-0"); })) return;
    if (!spawn({"wireplumber"}, "wireplumber.log", {runtime, bus})) return;
    if (!spawn({ORVANTA_SCREENCAST_SOURCE, kNodeName, std::to_string(redraws), std::to_string(late_ms)}, "source.log",
               {runtime, bus})) return;
    source_ = pids_.back();
    std::vector<std::string> portal = {"/usr/bin/python3", ORVANTA_SOURCE_DIR "/testkit/e2e/screencast_portal.py", kNodeName,
                                       (dir_ / "portal-calls.log").string()};
    portal.insert(portal.end(), portal_args.begin(), portal_args.end());
    if (!spawn(portal, "portal.log", {runtime, bus})) return;
    portal_ = pids_.back();
    ready_ = wait_for([&] { return read_file(dir_ / "portal.log").find("ready") != std::string::npos; }) &&
             wait_for([&] { return node_listed(runtime); });
  }
  ~PipeWireServices() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    std::error_code ec;
    if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ec);
  }
  PipeWireServices(const PipeWireServices&) = delete;
  PipeWireServices& operator=(const PipeWireServices&) = delete;

  bool ready() const { return ready_; }
  // The address of the services' session bus, for the program.
  const std::string& bus() const { return bus_; }

  // Ends of a share that the system makes.
  void close_portal_session() { signal_one(portal_, SIGUSR1); }
  void remove_node() { signal_one(source_, SIGUSR1); }
  void stop_daemon() { signal_one(daemon_, SIGTERM); }

  // The portal's calls, one line each ("SelectSources types=1 …").
  std::string portal_calls() const { return read_file(dir_ / "portal-calls.log"); }
  // The services' own messages, for a test that fails.
  std::string logs() const {
    std::string out;
    for (const char* name : {"bus.log", "pipewire.log", "wireplumber.log", "source.log", "portal.log"})
      out += std::string("== ") + name + "\n" + read_file(dir_ / name);
    return out;
  }

 private:
  template <class Done>
  static bool wait_for(Done done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  static void signal_one(pid_t pid, int signal) {
    if (pid > 0) ::kill(pid, signal);
  }

  bool node_listed(const std::string& runtime) const {
    const std::string cmd = "env " + runtime + " pw-cli ls Node 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out.find(kNodeName) != std::string::npos;
  }

  // Starts a program with the test's environment and `extra`, its output in
  // `log` under the folder.
  bool spawn(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& extra) {
    std::vector<std::string> env_text = extra;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      bool replaced = false;
      for (const auto& x : extra) replaced = replaced || v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env_text.emplace_back(v);
    }
    std::vector<char*> env, argv;
    for (auto& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = (dir_ / log).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pids_.push_back(pid);
    return true;
  }

  fs::path dir_;
  fs::path runtime_dir_;
  std::string bus_;
  std::vector<pid_t> pids_;
  pid_t daemon_ = -1, source_ = -1, portal_ = -1;
  bool ready_ = false;
};

}  // namespace orvanta::e2e
