// The whole program on a desktop: tray icon and close-to-tray, second starts
// with links, profiles side by side, URL scheme, autostart, global
// shortcuts, notifications and the page's update flow. Each test runs
// orvanta-desktop-probe (the program with its events on standard output and
// commands from standard input) in a home of its own, on the X display of
// the test command and a private session bus with python3-dbusmock standing
// in for the tray watcher and the notification daemon. Skipped without an X
// display, a session bus or the tools.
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

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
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
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path config() const { return root / "config"; }
  void settings(const json& s) const { write_file(config() / "net.orvanta.client/settings.json", s.dump(2)); }
  std::vector<std::pair<std::string, std::string>> env(const std::string& bus) const {
    std::string h = root.string();
    return {{"HOME", h},
            {"XDG_CONFIG_HOME", h + "/config"},
            {"XDG_DATA_HOME", h + "/data"},
            {"XDG_CACHE_HOME", h + "/cache"},
            {"XDG_RUNTIME_DIR", h + "/run"},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"ORVANTA_PROFILE", ""},
            {"MESA_SHADER_CACHE_DISABLE", "true"}};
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
bool request_close(const std::string& window_id, const char* display = nullptr) {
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

std::string sni_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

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

TEST_F(DesktopTest, TrayKeepsTheProgramAliveAndBringsTheWindowBackSecondStartHandsOverItsLink) {
  ASSERT_TRUE(bus_->start_tray_watcher(home_.root / "watcher.log"));
  ASSERT_TRUE(bus_->mock("org.freedesktop.Notifications", {"--template", "notification_daemon"},
                         home_.root / "notifications.log"));
  home_.settings({{"version", 1}, {"system", {{"tray", true}}}});
  Program app(home_, bus_->address(), {});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.shown()) << "no window appeared";
  const std::string item = sni_name(app.pid());
  // The icon registered with the tray host.
  ASSERT_TRUE(eventually([&] {
    return bus_->mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher").find(item) !=
           std::string::npos;
  })) << bus_->mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");

  // Closing hides the window; the program lives on.
  ASSERT_TRUE(request_close(app.main_window()));
  EXPECT_TRUE(app.hidden());
  EXPECT_TRUE(app.child().alive());
  // A search can come back empty while other windows on the display come and
  // go; a destroyed window stays missing.
  EXPECT_TRUE(eventually([&] { return !app.all_windows().empty(); }, 5s)) << "the window was destroyed, not hidden";

  // While hidden, a notification is shown; the markup of the body is escaped.
  json notified = app.call("system_notify", {{"title", "Neue Nachricht"}, {"body", "a < b & c"}});
  EXPECT_EQ(notified, (json{{"id", 1}, {"ok", true}, {"value", true}}));
  std::string daemon = bus_->mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  EXPECT_NE(daemon.find("'Neue Nachricht'"), std::string::npos) << daemon;
  EXPECT_NE(daemon.find("a &lt; b &amp; c"), std::string::npos) << daemon;

  // The right button only opens the host's menu; the window stays hidden.
  EXPECT_EQ(bus_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                       g_variant_new("(ii)", 10, 10)),
            "()");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.visible_windows().empty());
  // A left click shows it.
  EXPECT_EQ(bus_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 10, 10)),
            "()");
  EXPECT_TRUE(app.shown(20s));

  // A second start with a link hands it over, exits 0 and brings the window
  // forward; the link reaches the queue of pending invite links.
  ASSERT_TRUE(request_close(app.main_window()));
  ASSERT_TRUE(app.hidden());
  {
    Program second(home_, bus_->address(), {kLink}, {}, "second");
    auto status = second.child().wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the second start kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  EXPECT_TRUE(app.shown(20s));
  ASSERT_TRUE(eventually([&] { return !app.events("orvanta://join").empty(); })) << app.output();
  EXPECT_EQ(app.events("deep-link://new-url"), (std::vector<std::string>{json::array({kLink}).dump()}));
  EXPECT_EQ(app.events("orvanta://join"), (std::vector<std::string>{"null"}));
  // Whoever takes the queue first (the page's join intake or this test) gets the link.
  app.call("join_take");
  bool taken = false;
  for (const auto& t : app.lines("ORVANTA-TAKEN")) taken |= t.find(kLink) != std::string::npos;
  EXPECT_TRUE(taken) << app.output();

  // A second start without a link only brings the window forward; one with
  // a link of another scheme hands nothing over.
  ASSERT_TRUE(request_close(app.main_window()));
  ASSERT_TRUE(app.hidden());
  {
    Program second(home_, bus_->address(), {"https://127.0.0.1:1/invite/ABCDEFGHJK"}, {}, "third");
    auto status = second.child().wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_TRUE(app.shown(20s));
  EXPECT_EQ(app.events("deep-link://new-url").size(), 1u);

  // The menu's "quit" ends the program with exit code 0.
  EXPECT_EQ(bus_->call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 2, "clicked", g_variant_new_string(""), 0u)),
            "()");
  auto status = app.child().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "quit did not end the program";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The system page's switch writes the setting while the program runs; what
// closing the window does follows it at once, both ways.
TEST_F(DesktopTest, TheTraySettingChangedWhileRunningDecidesWhatClosingDoes) {
  ASSERT_TRUE(bus_->start_tray_watcher(home_.root / "watcher.log"));
  home_.settings({{"version", 1}, {"system", {{"tray", false}}}});
  Program app(home_, bus_->address(), {});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.shown()) << "no window appeared";

  auto set_tray = [&](bool on) {
    json reply = app.call("settings_set", {{"section", "system"}, {"values", {{"tray", on}}}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  };
  set_tray(true);
  const std::string item = sni_name(app.pid());
  ASSERT_TRUE(eventually([&] {
    return bus_->mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher").find(item) !=
           std::string::npos;
  })) << bus_->mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
  ASSERT_TRUE(request_close(app.main_window()));
  EXPECT_TRUE(app.hidden());
  EXPECT_TRUE(app.child().alive());
  EXPECT_EQ(bus_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 10, 10)),
            "()");
  ASSERT_TRUE(app.shown(20s));

  // Switched off again: the next close ends the program.
  set_tray(false);
  ASSERT_TRUE(request_close(app.main_window()));
  auto status = app.child().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "closing with the tray switched off kept the program running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(DesktopTest, WithoutATrayHostClosingTheWindowEndsTheProgram) {
  home_.settings({{"version", 1}, {"system", {{"tray", true}}}});
  Program app(home_, bus_->address(), {});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.shown());
  ASSERT_TRUE(request_close(app.main_window()));
  auto status = app.child().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program kept running without a way back to its window";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(DesktopTest, ShortcutsAutostartUrlSchemeAndProfilesSideBySide) {
  home_.settings({{"version", 1}, {"system", {{"shortcuts", {{"ptt", "Ctrl+Alt+Shift+KeyU"}}}}}});
  Program app(home_, bus_->address(), {});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.shown());

  // The URL scheme's handler is ours.
  std::string env;
  for (const auto& [k, v] : home_.env(bus_->address())) env += k + "='" + v + "' ";
  EXPECT_EQ(capture(env + "xdg-mime query default x-scheme-handler/orvanta 2>/dev/null"),
            "net.orvanta.client.desktop\n");
  // Its icon is installed into the user's theme under the name the entry
  // gives, and the window carries the icon for task bars and switchers.
  const std::string handler = read_file(home_.root / "data/applications/net.orvanta.client.desktop");
  EXPECT_NE(handler.find("\nIcon=net.orvanta.client\n"), std::string::npos) << handler;
  EXPECT_TRUE(fs::exists(home_.root / "data/icons/hicolor/48x48/apps/net.orvanta.client.png"));
  const std::string wm_icon = capture("xprop -id " + app.main_window() + " _NET_WM_ICON 2>&1");
  EXPECT_EQ(wm_icon.rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << wm_icon.substr(0, 200);
  for (const char* size : {"Icon (16 x 16):", "Icon (48 x 48):"})
    EXPECT_NE(wm_icon.find(size), std::string::npos) << size;

  // The autostart entry follows system_set_autostart.
  const fs::path entry = home_.config() / "autostart/net.orvanta.client.desktop";
  EXPECT_EQ(app.call("system_set_autostart", {{"enabled", true}})["value"], true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_file(entry).find("--autostart"), std::string::npos) << read_file(entry);
  EXPECT_EQ(app.call("system_status")["value"]["autostart"], true);
  EXPECT_EQ(app.call("system_set_autostart", {{"enabled", false}})["value"], false);
  EXPECT_FALSE(fs::exists(entry));

  // A held combination gives one press and one release, whatever the
  // keyboard's auto-repeat does meanwhile.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+shift+u sleep 0.8 keyup ctrl+alt+shift+u"), 0);
  ASSERT_TRUE(eventually([&] { return app.events("orvanta://global_shortcut").size() >= 2; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.events("orvanta://global_shortcut"),
            (std::vector<std::string>{R"({"id":"ptt","pressed":true})", R"({"id":"ptt","pressed":false})"}));

  // Conflicts: a combination another program holds, and the combination of
  // a saved action written differently.
  auto other = ps::X11Shortcuts::open("", [](const ps::Combination&, bool) {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->grab(*ps::parse_combination("Ctrl+Alt+Shift+KeyY")));
  EXPECT_EQ(app.call("system_set_shortcut", {{"id", "mute"}, {"keys", "Ctrl+Alt+Shift+KeyY"}})["value"],
            (json{{"code", "conflict"}, {"detail", nullptr}}));
  EXPECT_EQ(app.call("system_set_shortcut", {{"id", "mute"}, {"keys", "Shift+Ctrl+Alt+KeyU"}})["value"],
            (json{{"code", "conflict"}, {"detail", "ptt"}}));
  // A free combination is taken and saved.
  json saved = app.call("system_set_shortcut", {{"id", "mute"}, {"keys", " Ctrl+Alt+Shift+KeyH "}});
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"]["shortcuts"], (json{{"mute", "Ctrl+Alt+Shift+KeyH"}, {"ptt", "Ctrl+Alt+Shift+KeyU"}}));
  other->reset();

  // With a profile the program runs as a process of its own beside the
  // first; the link it was started with goes to its own queue.
  Program work(home_, bus_->address(), {"--profile", "x", kLink}, {}, "profile");
  ASSERT_TRUE(work.ready()) << work.output();
  ASSERT_TRUE(work.shown());
  EXPECT_EQ(capture("xdotool getwindowname " + work.main_window()), "Orvanta (x)\n");
  EXPECT_TRUE(app.child().alive());
  EXPECT_TRUE(work.child().alive());
  EXPECT_EQ(work.call("system_status")["value"]["autostart"], nullptr);
  // (It may be queued before the probe listens to events: the queue shows it.)
  work.call("join_take");
  const auto taken = work.lines("ORVANTA-TAKEN");
  EXPECT_NE(std::find(taken.begin(), taken.end(), json::array({kLink}).dump()), taken.end()) << work.output();
  work.child().stop();

  // A restart runs the program again in the same process with the same
  // arguments: its shortcuts register again and second starts find it.
  const pid_t pid = app.pid();
  app.child().send(json{{"id", 100}, {"command", "system_restart"}, {"args", json::object()}}.dump());
  ASSERT_TRUE(eventually([&] { return app.lines("ORVANTA-READY").size() == 2; }, 120s)) << app.output();
  EXPECT_TRUE(app.child().alive());
  EXPECT_EQ(app.pid(), pid);
  EXPECT_EQ(app.call("system_status")["value"]["failedShortcuts"], json::array());
  {
    Program second(home_, bus_->address(), {kLink}, {}, "second");
    auto status = second.child().wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the second start did not find the restarted program";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_TRUE(eventually([&] { return !app.events("orvanta://join").empty(); }, 20s)) << app.output();
}

// A small HTTPS server for the update tests: serves a folder on loopback with
// a certificate made for the test; its certificate is the extra trusted root
// the probe's updater gets.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& dir) : www(dir / "www"), cert(dir / "cert.pem") {
    fs::create_directories(www);
    const fs::path key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    const fs::path script = dir / "serve.py";
    write_file(script,
               "import http.server, ssl, sys, os\n"
               "os.chdir(sys.argv[1])\n"
               "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
               "    def log_message(self, *a): pass\n"
               "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
               "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
               "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
               "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
               "print(srv.server_address[1], flush=True)\n"
               "srv.serve_forever()\n");
    const fs::path port_file = dir / "port";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{kPython, script.string(), www.string(), cert.string(), key.string()},
        std::vector<std::pair<std::string, std::string>>{}, port_file);
    eventually([&] { return read_file(port_file).find('\n') != std::string::npos; }, 10s);
    port = std::atoi(read_file(port_file).c_str());
  }
  std::string url(const std::string& file) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + file;
  }
  // latest.json announcing `version` with the package `file` and `signature`.
  void announce(const std::string& version, const std::string& package_url, const std::string& signature) {
    namespace up = orvanta::client::updater;
    json m{{"version", version}, {"notes", "Neu"}, {"pub_date", "2026-12-01T00:00:00Z"},
           {"platforms", {{up::current_target(), {{"url", package_url}, {"signature", signature}}}}}};
    write_file(www / "latest.json", m.dump());
  }

  fs::path www, cert;
  int port = 0;

 private:
  std::unique_ptr<Child> server_;
};

// Checks from the page, then downloads and installs with progress on a
// channel; answers {check, install, events}.
const char* kUpdateScript = R"JS(
  const checked = await shell.invoke('plugin:updater|check', '{}');
  const check = checked.ok ? JSON.parse(checked.json) : { error: JSON.parse(checked.json) };
  if (!checked.ok || check === null) { report({ check }); return; }
  const events = [];
  const channel = shell.createChannel((index, message) => events.push(JSON.parse(message)));
  const done = await shell.invoke('plugin:updater|download_and_install',
    JSON.stringify({ rid: check.rid, onEvent: '__CHANNEL__:' + channel.id }));
  const install = done.ok ? JSON.parse(done.json) : { error: JSON.parse(done.json) };
  for (let i = 0; i < 50 && done.ok && !events.some((e) => e.event === 'Finished'); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const closed = await shell.invoke('plugin:resources|close', JSON.stringify({ rid: check.rid }));
  const again = await shell.invoke('plugin:resources|close', JSON.stringify({ rid: check.rid }));
  report({ check, install, events, closed: closed.ok, closedAgain: again.ok });
)JS";

TEST_F(DesktopTest, UpdatesFromThePageAreInstalledOnlyWhenSignedForTheAnnouncedVersion) {
  namespace ut = orvanta::client::updater::testing;
  if (!ut::have_minisign()) GTEST_SKIP() << "minisign missing";
  if (capture("command -v openssl").empty()) GTEST_SKIP() << "openssl missing";
  ut::KeyPair keys;
  ASSERT_TRUE(keys.ok);
  UpdateServer server(home_.root);
  ASSERT_GT(server.port, 0) << "no update server";

  std::string package(300 * 1024, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131) >> 3);
  write_file(server.www / "good.bin", package);
  std::string tampered = package;
  tampered[1000] ^= 1;
  write_file(server.www / "tampered.bin", tampered);
  const std::string signature = ut::base64(keys.sign(package, "version:0.5.0", false));
  const std::string legacy = keys.sign(package, "version:0.5.1", true);
  const std::string other_version = ut::base64(keys.sign(package, "version:0.6.0", false));

  const fs::path installed = home_.root / "installed/orvanta";
  fs::create_directories(installed.parent_path());
  const json config{{"endpoints", {server.url("latest.json")}}, {"pubkey", keys.build_key()}};
  Program app(home_, bus_->address(), {},
              {{"ORVANTA_PROBE_UPDATER_CONFIG", config.dump()},
               {"ORVANTA_PROBE_UPDATER_ROOT", server.cert.string()},
               {"ORVANTA_PROBE_UPDATER_INSTALL", installed.string()}});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.page_loaded()) << app.output();
  EXPECT_EQ(app.call("updates_configured")["value"], true);

  // Nothing newer: the check answers null.
  server.announce("0.4.0", server.url("good.bin"), signature);
  EXPECT_EQ(app.page("report(JSON.parse((await shell.invoke('plugin:updater|check', '{}')).json));"), nullptr);

  // A package signed for the announced version is installed, with progress.
  server.announce("0.5.0", server.url("good.bin"), signature);
  json r = app.page(kUpdateScript);
  ASSERT_TRUE(r.is_object()) << app.output();
  EXPECT_EQ(r["check"]["version"], "0.5.0") << r.dump();
  EXPECT_EQ(r["check"]["currentVersion"], "0.4.0");
  EXPECT_TRUE(r["check"]["rid"].is_number_unsigned());
  EXPECT_EQ(r["install"], nullptr) << r.dump();
  ASSERT_GE(r["events"].size(), 3u) << r.dump();
  EXPECT_EQ(r["events"].front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(r["events"].back(), (json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (const auto& e : r["events"])
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(r["closed"], true);
  EXPECT_EQ(r["closedAgain"], false);
  EXPECT_EQ(read_file(installed), package);
  EXPECT_TRUE((fs::status(installed).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The other kind of signature (legacy, over the data itself) is accepted too.
  fs::remove(installed);
  server.announce("0.5.1", server.url("good.bin"), legacy);
  r = app.page(kUpdateScript);
  EXPECT_EQ(r["install"], nullptr) << r.dump();
  EXPECT_EQ(read_file(installed), package);

  // Refused, and nothing installed: a tampered package, a signature made for
  // another version than the announced one, a package address over http.
  struct Refusal {
    const char* what;
    std::string url, signature, error_part;
  };
  const std::vector<Refusal> refusals = {
      {"tampered package", server.url("tampered.bin"), signature, ""},
      {"signature for another version", server.url("good.bin"), other_version, "0.6.0"},
      {"package over http", "http://127.0.0.1:" + std::to_string(server.port) + "/good.bin", signature,
       "HTTPS"},
  };
  for (const auto& refusal : refusals) {
    fs::remove(installed);
    server.announce("0.5.0", refusal.url, refusal.signature);
    r = app.page(kUpdateScript);
    const json& error = r["check"].contains("error") ? r["check"]["error"] : r["install"]["error"];
    EXPECT_TRUE(error.is_string()) << refusal.what << ": " << r.dump();
    if (error.is_string()) {
      EXPECT_NE(error.get<std::string>().find(refusal.error_part), std::string::npos) << refusal.what << ": " << error;
    }
    EXPECT_FALSE(fs::exists(installed)) << refusal.what;
  }
}

TEST_F(DesktopTest, AnUpdateEndpointOverHttpIsRefused) {
  namespace ut = orvanta::client::updater::testing;
  if (!ut::have_minisign()) GTEST_SKIP() << "minisign missing";
  ut::KeyPair keys;
  ASSERT_TRUE(keys.ok);
  const json config{{"endpoints", {"http://127.0.0.1:1/latest.json"}}, {"pubkey", keys.build_key()}};
  Program app(home_, bus_->address(), {}, {{"ORVANTA_PROBE_UPDATER_CONFIG", config.dump()}});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.page_loaded()) << app.output();
  json r = app.page("const c = await shell.invoke('plugin:updater|check', '{}'); report({ok: c.ok, value: JSON.parse(c.json)});");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r["value"].get<std::string>().find("nicht HTTPS"), std::string::npos) << r.dump();
}

// A display of its own with an XEmbed system tray (trayer) and no
// StatusNotifierWatcher: the tray icon stands in as a GtkStatusIcon.
TEST_F(DesktopTest, WithAnXEmbedTrayTheStatusIconKeepsTheProgramAlive) {
  for (const char* tool : {"Xvfb", "trayer"}) {
    if (capture(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " missing";
  }
  const fs::path number_file = home_.root / "display";
  Child xvfb({capture("command -v Xvfb").substr(0, capture("command -v Xvfb").find('\n')), "-displayfd", "1",
              "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
             {}, number_file);
  ASSERT_TRUE(eventually([&] { return read_file(number_file).find('\n') != std::string::npos; }, 10s));
  const std::string display = ":" + std::to_string(std::atoi(read_file(number_file).c_str()));
  const std::string trayer = capture("command -v trayer").substr(0, capture("command -v trayer").find('\n'));
  Child tray({trayer, "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
              "--height", "24"},
             {{"DISPLAY", display}}, home_.root / "trayer.log");

  home_.settings({{"version", 1}, {"system", {{"tray", true}}}});
  Program app(home_, bus_->address(), {}, {{"DISPLAY", display}});
  app.use_display(display);
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.shown());
  auto icon = app.tray_icon();
  ASSERT_TRUE(icon.has_value()) << "no icon in the system tray";

  // Closing hides the window; the program lives on.
  ASSERT_TRUE(request_close(app.main_window(), display.c_str()));
  EXPECT_TRUE(app.hidden());
  EXPECT_TRUE(app.child().alive());
  // A right click opens the menu only; a left click shows the window.
  const std::string x = "env DISPLAY=" + display + " xdotool ";
  ASSERT_EQ(std::system((x + "mousemove --window " + *icon + " 5 5 click 3").c_str()), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.visible_windows().empty());
  ASSERT_EQ(std::system((x + "key Escape").c_str()), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(std::system((x + "mousemove --window " + *icon + " 5 5 click 1").c_str()), 0);
  EXPECT_TRUE(app.shown(20s));

  // Switching the tray off removes the icon, and closing then closes.
  EXPECT_EQ(app.call("settings_set", {{"section", "system"}, {"values", {{"tray", false}}}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return !app.tray_icon(1s).has_value(); }, 20s));
  ASSERT_TRUE(request_close(app.main_window(), display.c_str()));
  auto status = app.child().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "closing without an icon did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
