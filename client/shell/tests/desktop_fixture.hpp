// What the desktop tests share: the probe program in a home of its own, a
// private session bus with python3-dbusmock standing in for the tray watcher
// and the notification daemon, and the helpers that wait for and read what
// the program did.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/updater/tests/keys.hpp"
#include "client/updater/updater.hpp"
#include "platform/system/shortcut.hpp"

// Last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>

#include "testkit/command_output.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ps = orvanta::platform::system;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
// A valid invite code: ten characters of the code alphabet.
constexpr const char* kLink = "orvanta://join/127.0.0.1:1/ABCDEFGHJK";

using orvanta::testkit::capture;
using orvanta::testkit::read_file;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 30s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A child process with environment changes; stdout to a file, stdin a pipe.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& out, bool with_stdin = false) {
    int in[2] = {-1, -1};
    if (with_stdin && ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing outlives a test that died
      for (const auto& [k, v] : env) {
        if (v.empty()) ::unsetenv(k.c_str());
        else ::setenv(k.c_str(), v.c_str(), 1);
      }
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      if (with_stdin) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
      } else {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    if (with_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Child() { stop(); }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, l.data(), l.size());
  }
  // The exit status once the child ended by itself within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return orvanta::testkit::wait_child(pid_, limit); }
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A private session bus for one test.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    fs::path addr_file = dir / "bus-address";
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog",
                                 "--print-address=1"},
        std::vector<std::pair<std::string, std::string>>{}, addr_file);
    eventually([&] { return read_file(addr_file).find('\n') != std::string::npos; }, 10s);
    address_ = read_file(addr_file);
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
    if (address_.empty()) return;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~PrivateBus() {
    mocks_.clear();
    if (conn_) g_object_unref(conn_);
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& address() const { return address_; }

  // Calls a method; the reply printed, or "ERROR: ..." .
  std::string call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(),
                                              method.c_str(), params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!r) {
      std::string t = std::string("ERROR: ") + (e ? e->message : "?");
      if (e) g_error_free(e);
      return t;
    }
    gchar* t = g_variant_print(r, FALSE);
    std::string s = t;
    g_free(t);
    g_variant_unref(r);
    return s;
  }
  bool has_owner(const std::string& name) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name.c_str())) == "(true,)";
  }
  // A dbusmock service taking `name`.
  bool mock(const std::string& name, std::vector<std::string> args, const fs::path& log) {
    std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    mocks_.push_back(std::make_unique<Child>(
        argv, std::vector<std::pair<std::string, std::string>>{{"DBUS_SESSION_BUS_ADDRESS", address_}},
        log));
    return eventually([&] { return has_owner(name); }, 15s);
  }
  // A tray host stand-in: a watcher that takes items and says a host is there.
  bool start_tray_watcher(const fs::path& log) {
    if (!mock("org.kde.StatusNotifierWatcher",
              {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
              log)) {
      return false;
    }
    call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
         "AddMethod",
         g_variant_new("(sssss)", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""));
    call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
         "AddProperty",
         g_variant_new("(ssv)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                       g_variant_new_boolean(TRUE)));
    return true;
  }
  std::string mock_calls(const std::string& dest, const std::string& path) {
    return call(dest, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  }

 private:
  std::unique_ptr<Child> daemon_;
  std::vector<std::unique_ptr<Child>> mocks_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
};

std::string probe_binary() { return std::string(ORVANTA_BINARY_DIR) + "/tests/orvanta-desktop-probe"; }

// A home of its own: config, data, cache and the runtime folder (the single
// instance's socket) all inside.
struct Home {
  Home() {
    static int counter = 0;
    root = fs::temp_directory_path() /
           ("orvanta-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    orvanta::testkit::make_private_home(root);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path config() const { return root / "config"; }
  void settings(const json& s) const { write_file(config() / "net.orvanta.client/settings.json", s.dump(2)); }
  std::vector<std::pair<std::string, std::string>> env(const std::string& bus) const {
    auto env = orvanta::testkit::private_home_env(root);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    env.emplace_back("MESA_SHADER_CACHE_DISABLE", "true");
    return env;
  }
  fs::path root;
};

// One run of the probe program.
class Program {
 public:
  Program(const Home& home, const std::string& bus, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> extra_env = {}, std::string name = "main")
      : out_(home.root / (name + ".out")) {
    std::vector<std::string> argv{probe_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = home.env(bus);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    child_ = std::make_unique<Child>(argv, env, out_, true);
  }
  std::string output() const { return read_file(out_); }
  Child& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }

  std::vector<std::string> lines(const std::string& tag) const {
    std::vector<std::string> out;
    std::istringstream in(output());
    std::string l;
    while (std::getline(in, l))
      if (l.rfind(tag + " ", 0) == 0) out.push_back(l.substr(tag.size() + 1));
    return out;
  }
  bool ready(std::chrono::milliseconds limit = 120s) {
    return eventually([&] { return !lines("ORVANTA-READY").empty(); }, limit);
  }
  // The payloads of the events `name` seen so far.
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& l : lines("ORVANTA-EVENT"))
      if (l.rfind(name + " ", 0) == 0) out.push_back(l.substr(name.size() + 1));
    return out;
  }
  // A command call; its answer {"ok", "value"}.
  json call(const std::string& command, const json& args = json::object()) {
    int id = ++next_id_;
    child_->send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    json answer;
    eventually([&] {
      for (const auto& l : lines("ORVANTA-REPLY")) {
        json r = json::parse(l, nullptr, false);
        if (!r.is_discarded() && r["id"] == id) {
          answer = r;
          return true;
        }
      }
      return false;
    }, 60s);
    return answer;
  }
  // Runs a script in the page; it reports with report(value).
  json page(const std::string& body, std::chrono::milliseconds limit = 60s) {
    int id = ++next_id_;
    std::string script =
        "(async () => { const shell = window.__ORVANTA_SHELL__;"
        " const report = (v) => shell.invoke('plugin:event|emit', JSON.stringify({event: 'probe-report',"
        " payload: {id: " + std::to_string(id) + ", value: v}}));"
        " try { " + body + " } catch (e) { report({thrown: String(e)}); } })();";
    child_->send(json{{"id", id}, {"js", script}}.dump());
    json value = "no report from the page";
    eventually([&] {
      for (const auto& l : events("probe-report")) {
        json r = json::parse(l, nullptr, false);
        if (!r.is_discarded() && r["id"] == id) {
          value = r["value"];
          return true;
        }
      }
      return false;
    }, limit);
    return value;
  }
  // The main window's id, waiting for it to be visible; empty when it is not.
  std::string main_window(std::chrono::milliseconds limit = 20s) {
    std::string id;
    eventually([&] {
      auto ids = visible_windows();
      if (!ids.empty()) id = ids.front();
      return !id.empty();
    }, limit);
    return id;
  }
  // Waits until the page runs scripts with the shell's page object.
  bool page_loaded(std::chrono::milliseconds limit = 120s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (page("report(true);", 1s) == true) return true;
    }
    return false;
  }
  // The visible top-level windows of the process.
  std::vector<std::string> visible_windows() const {
    std::vector<std::string> ids;
    std::istringstream in(capture(x_env_ + "xdotool search --onlyvisible --pid " + std::to_string(pid()) + " 2>/dev/null"));
    for (std::string id; in >> id;) {
      // Small ones are the tray icon's, not the main window.
      std::string geometry = capture(x_env_ + "xdotool getwindowgeometry " + id + " 2>/dev/null");
      auto at = geometry.find("Geometry: ");
      if (at != std::string::npos && std::atoi(geometry.c_str() + at + 10) < 200) {
        icons_.push_back(id);
        continue;
      }
      ids.push_back(id);
    }
    return ids;
  }
  std::vector<std::string> all_windows() const {
    std::vector<std::string> ids;
    std::istringstream in(capture(x_env_ + "xdotool search --pid " + std::to_string(pid()) + " 2>/dev/null"));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  bool shown(std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return !visible_windows().empty(); }, limit);
  }
  bool hidden(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return visible_windows().empty(); }, limit);
  }
  // The tray icon's window in an XEmbed tray.
  std::optional<std::string> tray_icon(std::chrono::milliseconds limit = 30s) {
    std::optional<std::string> found;
    eventually([&] {
      icons_.clear();
      visible_windows();
      if (!icons_.empty()) found = icons_.front();
      return found.has_value();
    }, limit);
    return found;
  }
  // Another X display for the helper commands.
  void use_display(const std::string& display) { x_env_ = "env DISPLAY=" + display + " "; }

 private:
  fs::path out_;
  std::unique_ptr<Child> child_;
  int next_id_ = 0;
  std::string x_env_;
  mutable std::vector<std::string> icons_;
};

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
[[maybe_unused]] bool request_close(const std::string& window_id, const char* display = nullptr) {
  if (window_id.empty()) return false;
  Display* d = XOpenDisplay(display);
  if (!d) return false;
  Window w = std::stoul(window_id);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status s = XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return s != 0;
}

[[maybe_unused]] std::string sni_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no session bus";
    for (const char* tool : {"xdotool", "xdg-mime", "/usr/bin/dbus-daemon"}) {
      if (capture(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " missing";
    }
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-dbusmock missing";
    }
    bus_ = std::make_unique<PrivateBus>(home_.root);
    ASSERT_TRUE(bus_->ok()) << "no private session bus";
  }
  void TearDown() override { bus_.reset(); }

  Home home_;
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace
