// The whole program on a desktop: tray icon and close-to-tray, second starts
// with links, profiles side by side, URL scheme, autostart, global shortcuts
// and notifications. Each test runs orvanta-desktop-probe (the program with
// its events on standard output and commands from standard input) in a home
// of its own, on the X display of the test command and a private session bus
// (desktop_fixture.hpp). Skipped without an X display, a session bus or the
// tools.
#include "client/shell/tests/desktop_fixture.hpp"

namespace {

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
