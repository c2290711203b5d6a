// The desktop integration against a real X display and session bus: the
// Linux facade over the windowless shell, set up as at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/system/hooks.hpp"
#include "client/system/system.hpp"
#include "client/system/tests/fixture.hpp"
#include "platform/system/shortcut.hpp"

// posix_spawn takes the environment explicitly; through it the mock daemon finds the same session
// bus as the test.
extern char** environ;

using namespace orvanta;
using namespace orvanta::client;
namespace ps = orvanta::platform::system;

namespace {

// Tells whether the machine has what the tests drive: an X display, a session bus, the two
// command-line tools and the Python mock. A variable that is set but empty counts as missing. The
// tests skip when this is false, so a plain build machine does not report failures.
bool services_present() {
  auto set = [](const char* v) { return std::getenv(v) && *std::getenv(v); };
  return set("DISPLAY") && set("DBUS_SESSION_BUS_ADDRESS") &&
         std::system("command -v xdotool >/dev/null 2>&1") == 0 &&
         std::system("command -v gdbus >/dev/null 2>&1") == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

class Folders final : public platform::KnownFolders {
 public:
  explicit Folders(std::filesystem::path r) : root(std::move(r)) {}
  std::optional<std::filesystem::path> roaming_app_data() const override { return root / "config"; }
  std::optional<std::filesystem::path> local_app_data() const override { return root / "data"; }
  std::filesystem::path root;
};

class Sink final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(name), std::string(payload));
    cv.notify_all();
  }
  // Waits until `n` events named `name` arrived; returns their payloads.
  std::vector<std::string> wait_for(const std::string& name, std::size_t n) {
    std::unique_lock l(mu);
    std::vector<std::string> got;
    // The predicate runs again after each delivery and rebuilds the list, so no event is counted
    // twice. After ten seconds the list is returned as it stands, and the caller's comparison
    // shows what is missing. Events are not taken out, so a later wait for the same name counts
    // the earlier ones too.
    cv.wait_for(l, std::chrono::seconds(10), [&] {
      got.clear();
      for (auto& [k, v] : events)
        if (k == name) got.push_back(v);
      return got.size() >= n;
    });
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
};

class NoOpener final : public platform::Opener {
 public:
  boost::asio::awaitable<Result<void, std::string>> open_path(std::filesystem::path) override { co_return Result<void, std::string>(); }
  boost::asio::awaitable<Result<void, std::string>> reveal_path(std::filesystem::path) override { co_return Result<void, std::string>(); }
};


// A notification daemon stand-in for as long as it lives.
struct NotificationDaemon {
  NotificationDaemon() {
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                          "notification_daemon", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the daemon's standard output to /dev/null, which keeps it out of the test's own
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Starting the process does not mean that it owns the bus name yet, and a notification sent
    // too early would find no daemon. Polls up to 200 times with 50 ms pauses, about ten seconds
    // plus the time of the calls; `ready` stays false if the name never appears.
    for (int i = 0; i < 200; ++i) {
      if (std::system("gdbus call --session --dest org.freedesktop.DBus --object-path / --method "
                      "org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null "
                      "| grep -q true") == 0) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~NotificationDaemon() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Asks the mock for its log of received calls and returns the printed text, which the test
  // searches. If the tool cannot be started the text is empty.
  std::string calls() {
    FILE* p = ::popen("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                      "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls",
                      "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  }
  pid_t pid = -1;
  bool ready = false;
};

// The XDG folders and the runtime folder in a temporary folder, and the
// Linux facade over the windowless shell as the program makes it, for an
// identifier of this process.
struct Rig {
  // Members are built in the order of their declaration, not of this list. `root` comes first
  // because make_root sets the XDG variables that the facade is to find, and `desktop` comes after
  // the shell, config and arguments it is made from. Moving `desktop` up would hand it objects
  // that do not exist yet.
  Rig() : root(make_root()), folders(root), desktop(make_linux_desktop(*headless, config, argv)) {}
  ~Rig() {
    // The facade ends before its folders are deleted. Left to the member destructors, it would
    // still be running during remove_all.
    desktop.reset();
    std::filesystem::remove_all(root);
  }
  static std::filesystem::path make_root() {
    // The variables set below hold for the whole process, so they also reach the programs it
    // starts.
    char tmpl[] = "/tmp/orvanta-int-XXXXXX";
    std::filesystem::path root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    return root;
  }
  std::filesystem::path root;
  // The process id keeps two test runs at the same time from sharing an instance folder or a
  // desktop entry.
  AppConfig config{.identifier = "net.orvanta.test" + std::to_string(::getpid())};
  Folders folders;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::unique_ptr<platform::DesktopShell> headless = platform::make_headless_shell();
  std::vector<std::string> argv = {"orvanta"};
  std::unique_ptr<ps::LinuxDesktop> desktop;
  NoOpener opener;
};

}  // namespace

TEST(DesktopIntegration, ShortcutsSecondStartsConflictsAndNotifications) {
  if (!services_present()) GTEST_SKIP() << "needs DISPLAY, a session bus, xdotool and dbusmock";
  Rig rig;
  // The names bind by position, so they have to follow Rig's members in order and number. They
  // refer to the members themselves: resetting `desktop` here resets the rig's.
  auto& [root, config, folders, sink, headless, argv, desktop, opener] = rig;
  App app(config, folders, std::nullopt, sink, *desktop, opener, {});
  auto store = std::make_shared<Store>(std::nullopt, Json{{"version", 1}});
  app.states().manage<Store>(store);
  auto system = std::make_shared<SystemState>();
  app.states().manage<SystemState>(system);

  auto claim = claim_single_instance(config, false, argv);
  ASSERT_TRUE(claim.server);
  CoreStart start;
  // The second binding does not parse. It has to end up in `failed` without keeping the first from
  // registering.
  start.system.shortcuts = {{"ptt", "Ctrl+Alt+KeyP"}, {"broken", "Ctrl+Nope"}};
  setup_system(app, start, *desktop, claim.server.get());
  EXPECT_EQ(system->registered, (std::map<std::string, std::string>{{"ptt", "Ctrl+Alt+KeyP"}}));
  EXPECT_EQ(system->failed, (std::set<std::string>{"broken"}));

  // Push to talk: one press and one release, even when held.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+p sleep 0.6 keyup ctrl+alt+p"), 0);
  auto presses = sink->wait_for("orvanta://global_shortcut", 2);
  EXPECT_EQ(presses, (std::vector<std::string>{R"({"id":"ptt","pressed":true})",
                                               R"({"id":"ptt","pressed":false})"}));

  // A second start with a link hands it over.
  auto second = ps::acquire_instance(ps::default_instance_dir(config.identifier),
                                     {"orvanta", "orvanta://join/host/CODE"});
  // The bool alternative means that the arguments went to the running program; a server here would
  // mean that the second start had become the first.
  ASSERT_TRUE(second && std::holds_alternative<bool>(*second));
  EXPECT_EQ(sink->wait_for("deep-link://new-url", 1),
            (std::vector<std::string>{R"(["orvanta://join/host/CODE"])"}));

  // The URL scheme's handler entry is the default.
  std::ifstream mime(root / "xdg-config" / "mimeapps.list");
  std::stringstream ss;
  ss << mime.rdbuf();
  // The entry is looked for below the XDG config folder that the rig has set, so the user's own
  // defaults are not involved.
  EXPECT_NE(ss.str().find("x-scheme-handler/orvanta=" + config.identifier + ".desktop;"),
            std::string::npos);

  auto table = std::make_shared<CommandTable>(CommandTable::standard());
  register_system_commands(*table);
  Dispatcher dispatcher(app, table, TaskRuntime::global());
  auto call = [&](const std::string& name, Json args) {
    return client::testing::call_command(dispatcher, name, std::move(args));
  };

  // Another X client holds the combination.
  auto other = ps::X11Shortcuts::open("", [](const ps::Combination&, bool) {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->grab(*ps::parse_combination("Ctrl+Alt+KeyQ")));
  auto taken = call("system_set_shortcut", {{"id", "mute"}, {"keys", "Ctrl+Alt+KeyQ"}});
  EXPECT_EQ(taken.rejected, (Json{{"code", "conflict"}, {"detail", nullptr}}));
  // The same combination as a saved action, written differently.
  auto saved = call("system_set_shortcut", {{"id", "mute"}, {"keys", "Alt+Ctrl+KeyM"}});
  ASSERT_TRUE(saved.resolved);
  // This refusal comes from the saved settings, not from X: both spellings parse to the same
  // combination, so the detail can name "mute".
  auto clash = call("system_set_shortcut", {{"id", "deafen"}, {"keys", "Ctrl+Alt+KeyM"}});
  EXPECT_EQ(clash.rejected, (Json{{"code", "conflict"}, {"detail", "mute"}}));

  // Autostart follows the command.
  EXPECT_EQ(call("system_set_autostart", {{"enabled", true}}).resolved, "true");
  EXPECT_TRUE(std::filesystem::exists(root / "xdg-config" / "autostart" / (config.identifier + ".desktop")));
  EXPECT_EQ(call("system_set_autostart", {{"enabled", false}}).resolved, "false");

  {
    // The daemon lives for this block only; its destructor stops it and waits for it to end.
    NotificationDaemon daemon;
    ASSERT_TRUE(daemon.ready);
    EXPECT_EQ(call("system_notify", {{"title", "Hallo"}, {"body", "a < b"}}).resolved, "true");
    std::string calls = daemon.calls();
    EXPECT_NE(calls.find("'Hallo'"), std::string::npos) << calls;
    // Notification bodies may hold markup, so the "<" has to arrive escaped to be shown as text.
    EXPECT_NE(calls.find("a &lt; b"), std::string::npos) << calls;
  }

  // This test makes no DesktopHooks, and the rig outlives the App because it was declared earlier.
  // The listener and the facade are therefore stopped by hand while the App that their handlers
  // use still exists.
  claim.server->release();
  desktop.reset();
}

// The program ends while the desktop facilities still run, as at its end:
// the App goes first. A shortcut pressed and a second start made after that
// reach nothing of it, and the second start runs as a program of its own.
TEST(DesktopIntegration, ShortcutsAndSecondStartsDuringShutdownReachNoGoneApp) {
  if (!services_present()) GTEST_SKIP() << "needs DISPLAY, a session bus, xdotool and dbusmock";
  Rig rig;
  auto& [root, config, folders, sink, headless, argv, desktop, opener] = rig;
  auto claim = claim_single_instance(config, false, argv);
  ASSERT_TRUE(claim.server);
  {
    // The block ends the App while the claim and the facade, declared outside, live on.
    auto app = std::make_unique<App>(config, folders, std::nullopt, sink, *desktop, opener,
                                     std::vector<std::string>{});
    app->states().manage<Store>(std::make_shared<Store>(std::nullopt, Json{{"version", 1}}));
    app->states().manage<SystemState>(std::make_shared<SystemState>());
    // Declared after the App and so destroyed before it: the handlers are taken back while the App
    // they refer to is still there.
    DesktopHooks hooks(*desktop, claim.server.get());
    CoreStart start;
    start.system.shortcuts = {{"ptt", "Ctrl+Alt+KeyO"}};
    setup_system(*app, start, *desktop, claim.server.get());
    // One key stroke gives a press and a release. These two events are the count that the end of
    // the test compares with.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+o"), 0);
    ASSERT_EQ(sink->wait_for("orvanta://global_shortcut", 2).size(), 2u);
  }

  // A combination of the test's own, pressed after the program's: once it
  // arrives, the program's grab has had its press as well.
  std::mutex mu;
  std::condition_variable cv;
  bool marker = false;
  auto own = ps::X11Shortcuts::open("", [&](const ps::Combination&, bool) {
    std::lock_guard l(mu);
    marker = true;
    cv.notify_all();
  });
  ASSERT_TRUE(own);
  ASSERT_TRUE((*own)->grab(*ps::parse_combination("Ctrl+Alt+KeyJ")));
  // The order of the keys matters: the program's old combination goes first, so the marker's
  // arrival shows that its turn has passed.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+o key ctrl+alt+j"), 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return marker; }));
  }
  own->reset();

  auto second = ps::acquire_instance(ps::default_instance_dir(config.identifier),
                                     {"orvanta", "orvanta://join/host/CODE"});
  ASSERT_TRUE(second) << second.error();
  // Getting a server means that the socket was closed with the hooks, although the `claim.server`
  // object still exists.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ps::InstanceServer>>(*second))
      << "the second start was handed to a program that is gone";
  // The two events from before are still in the sink, so this returns at once; a press that got
  // through would raise the count above two.
  EXPECT_EQ(sink->wait_for("orvanta://global_shortcut", 2).size(), 2u) << "a press reached a gone App";

  desktop.reset();
  claim.server.reset();
}

TEST(DesktopIntegration, ProfilesRunSideBySide) {
  AppConfig config;
  // With a profile active no claim is made: there is no server to listen with, and nothing was
  // handed over that would end this start. It needs neither display nor bus, so this test does not
  // skip.
  auto claim = claim_single_instance(config, true, {"orvanta", "--profile", "x"});
  EXPECT_FALSE(claim.server);
  EXPECT_FALSE(claim.handed_over);
}
