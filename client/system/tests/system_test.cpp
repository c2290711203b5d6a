/*
 * Sends system commands by name with JSON arguments through a SystemFixture, and calls the
 * shortcut, second-start and tray handlers directly. Fields of the fixture's shell decide how the
 * platform side behaves, and its `calls` list records what was asked of it as short texts, in
 * order. A test sets up shell or `system` state first, acts, then compares the answer with those
 * calls, the saved settings, the events or the log. Resolved answers are JSON text, so comparing
 * them whole also fixes key order, while rejections are compared as JSON values.
 */
#include <gtest/gtest.h>

#include "client/app/log.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/system/system.hpp"
#include "fixture.hpp"
#include "platform/system/shortcut.hpp"

using namespace orvanta::client;
using namespace orvanta::client::testing;

namespace {

// Builds the rejection the commands give. The "detail" key is present even without a detail, as
// null, so an expected value made with `{}` does not match an object that lacks the key.
Json error_of(const std::string& code, std::optional<std::string> detail) {
  return Json{{"code", code}, {"detail", detail ? Json(*detail) : Json(nullptr)}};
}

// The doubled braces make "system" an object with one key. With single braces the pair would be
// read as an array of two elements.
Json settings_with_shortcuts(Json shortcuts) {
  return Json{{"version", 1}, {"system", {{"shortcuts", std::move(shortcuts)}}}};
}

// Console lines logged while it lives.
struct LogLines {
  // The writer captures `this`, so the object has to stay where it was built while it is
  // installed. The lock covers lines that arrive from another thread while contains() reads.
  LogLines() {
    set_console_writer([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  // Takes the writer out before `lines` and `mu` are destroyed. It sets none instead of restoring
  // an earlier one, so only one LogLines can capture at a time.
  ~LogLines() { set_console_writer(nullptr); }
  bool contains(const std::string& s) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace

// `autostart` is null in two cases: when the system cannot be read, and when a profile is set,
// even though the shell would report true in the "work" row. A failed read does not make the whole
// command fail.
TEST(SystemStatus, ReportsInOrderWithAutostartFromTheSystem) {
  struct Case {
    std::optional<std::string> profile;
    bool autostart;
    bool read_fails;
    std::string failed;  // one failed id, or none
    std::string expected;
  };
  const Case cases[] = {
      {{}, true, false, "",
       R"({"autostart":true,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":false,"failedShortcuts":[],"failedShortcutsReason":null})"},
      {{}, false, true, "ptt",
       R"({"autostart":null,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":false,"failedShortcuts":["ptt"],"failedShortcutsReason":null})"},
      {"work", true, false, "",
       R"({"autostart":null,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":false,"failedShortcuts":[],"failedShortcutsReason":null})"},
  };
  for (const auto& c : cases) {
    SystemFixture f(c.profile);
    f.shell.autostart = c.autostart;
    if (c.read_fails) f.shell.autostart_read_error = "no folder";
    // Set to false so the answer shows two separate facts: acceleration stays supported while it
    // is not active.
    f.system->hardware_acceleration = false;
    if (!c.failed.empty()) f.system->failed.insert(c.failed);
    auto a = f.call("system_status");
    ASSERT_TRUE(a.resolved);
    EXPECT_EQ(*a.resolved, c.expected);
  }
}

// The answer is the state found after the change, not the value that was requested.
TEST(SystemSetAutostart, AnswersWhatTheSystemHolds) {
  SystemFixture f;
  EXPECT_EQ(f.call("system_set_autostart", {{"enabled", true}}).resolved, "true");
  EXPECT_EQ(f.call("system_set_autostart", {{"enabled", false}}).resolved, "false");
  // Enabling reports no error here, yet the answer is "false" because the registration did not
  // last.
  f.shell.autostart_keeps = false;  // the system did not keep the registration
  EXPECT_EQ(f.call("system_set_autostart", {{"enabled", true}}).resolved, "false");
  f.shell.autostart_error = "read-only folder";
  EXPECT_EQ(f.call("system_set_autostart", {{"enabled", true}}).rejected,
            error_of("internal", "read-only folder"));
  f.shell.autostart_error = "";
  EXPECT_EQ(f.call("system_set_autostart", {{"enabled", true}}).rejected, error_of("internal", {}));
}

// Turning autostart off is refused just like turning it on, and the refusal comes before the shell
// is involved.
TEST(SystemSetAutostart, RefusedWithAProfileEitherWay) {
  SystemFixture f("work");
  for (bool enabled : {true, false}) {
    EXPECT_EQ(f.call("system_set_autostart", {{"enabled", enabled}}).rejected,
              error_of("internal", "kein Autostart im Entwicklungsbuild"));
  }
  EXPECT_TRUE(f.shell.calls.empty());
}

// The answer tells whether a notification was attempted: "false" only when a window exists and is
// known to be in front.
TEST(SystemNotify, ShowsUnlessTheUserLooksAtTheWindow) {
  struct Case {
    bool window;
    // No value means the shell cannot tell, which counts as not looking: the notification is
    // shown.
    std::optional<bool> foreground;
    std::optional<std::string> notify_error;
    std::string result;
    std::vector<std::string> calls;
  };
  // Without a window neither the foreground query nor the attention request is made, so the fourth
  // row records only the notify call although `foreground` is true. In the last row the
  // notification fails and the answer is still "true". The markup in the body reaches the shell
  // unchanged.
  const std::vector<Case> cases = {
      {true, true, {}, "false", {"foreground?"}},
      {true, false, {}, "true", {"foreground?", "attention", "notify T|<b>B</b>"}},
      {true, std::nullopt, {}, "true", {"foreground?", "attention", "notify T|<b>B</b>"}},
      {false, true, {}, "true", {"notify T|<b>B</b>"}},
      {true, false, "daemon gone", "true", {"foreground?", "attention", "notify T|<b>B</b>"}},
  };
  for (const auto& c : cases) {
    SystemFixture f;
    f.shell.window = c.window;
    f.shell.foreground = c.foreground;
    f.shell.notify_error = c.notify_error;
    auto a = f.call("system_notify", {{"title", "T"}, {"body", "<b>B</b>"}});
    EXPECT_EQ(a.resolved, c.result);
    EXPECT_EQ(f.shell.calls, c.calls);
  }
}

TEST(SystemWindowCommands, ShowAndLabels) {
  SystemFixture f;
  EXPECT_EQ(f.call("system_show").resolved, "null");
  EXPECT_EQ(f.call("system_set_labels", {{"show", ""}, {"quit", ""}}).resolved, "null");
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"show", "labels |"}));
  // A missing argument is refused with a plain string, not with the code and detail object that
  // failed operations give. The recorded calls were compared before this point.
  auto missing = f.call("system_set_labels", {{"show", "Open"}});
  EXPECT_TRUE(missing.rejected && missing.rejected->is_string());
}

// A restart that works gives no answer at all, so a caller must not wait for one. The error is
// cleared between the two calls to take both paths with one fixture.
TEST(SystemRestart, AnswersOnlyWhenTheRestartFailed) {
  SystemFixture f;
  f.shell.restart_error = "exec failed";
  EXPECT_EQ(f.call("system_restart").rejected, error_of("internal", "exec failed"));
  f.shell.restart_error.reset();
  auto a = f.call("system_restart");  // the stand-in "restarts" and comes back
  EXPECT_FALSE(a.answered());
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"restart", "restart"}));
}

// One successful binding has to update four places together: the saved settings, the `registered`
// map, the `failed` set and the returned section. "b" starts out as failed to show that success
// removes it, and "a" has to survive untouched.
TEST(SystemSetShortcut, BindsTrimmedKeysAndAnswersTheSection) {
  SystemFixture f({}, {}, settings_with_shortcuts({{"a", "Ctrl+KeyA"}}));
  f.system->registered["a"] = "Ctrl+KeyA";
  f.system->failed.insert("b");
  auto a = f.call("system_set_shortcut", {{"id", "b"}, {"keys", "  Ctrl+Shift+KeyM \t"}});
  ASSERT_TRUE(a.resolved) << a.rejected->dump();
  // The answer holds the whole section, with the other actions' bindings too, not just the one
  // that changed.
  Json section = Json::parse(*a.resolved);
  EXPECT_EQ(section["shortcuts"], (Json{{"a", "Ctrl+KeyA"}, {"b", "Ctrl+Shift+KeyM"}}));
  EXPECT_EQ(f.saved_settings()["system"]["shortcuts"]["b"], "Ctrl+Shift+KeyM");
  EXPECT_EQ(f.system->registered["b"], "Ctrl+Shift+KeyM");
  EXPECT_FALSE(f.system->failed.count("b"));
  auto ev = f.events();
  ASSERT_FALSE(ev.empty());
  // Only the last event is checked, so others may come before it.
  EXPECT_EQ(ev.back().first, "orvanta://settings_changed");
}

// An action does not conflict with its own current combination. The old registration is released
// before the new one is requested; the other way round, the combination would still be held when
// it is asked for again.
TEST(SystemSetShortcut, RebindingTheSameCombinationRegistersItAgain) {
  SystemFixture f({}, {}, settings_with_shortcuts({{"a", "Ctrl+KeyA"}}));
  f.system->registered["a"] = "Ctrl+KeyA";
  auto a = f.call("system_set_shortcut", {{"id", "a"}, {"keys", "Ctrl+KeyA"}});
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"unregister Ctrl+KeyA", "register Ctrl+KeyA"}));
}

// Each row asks to bind "b" and is refused for a different reason. A conflict with another action
// names that action in the detail, while one with another program has a null detail because there
// is no id to give.
TEST(SystemSetShortcut, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    Json shortcuts;
    Json keys;
    // Combinations the shell reports as held by another program.
    std::set<std::string> taken;
    Json error;
  };
  // Combinations are compared by meaning, not by text: "Shift+Ctrl+KeyM" and "Ctrl+Shift+KeyM" are
  // the same one, so the first row conflicts with "a". The second row shows that letter case does
  // not count either.
  const std::vector<Case> cases = {
      {"same combination spelt differently", {{"a", "Shift+Ctrl+KeyM"}}, "Ctrl+Shift+KeyM", {},
       error_of("conflict", "a")},
      {"held by an action with an empty id", {{"", "Ctrl+KeyQ"}}, "ctrl+keyq", {},
       error_of("conflict", {})},
      {"empty keys", Json::object(), "", {}, error_of("invalid_input", "leerer Teil im Tastenkürzel „“")},
      {"unknown key", Json::object(), "Ctrl+Foo", {}, error_of("invalid_input", "unbekannte Taste „Foo“")},
      {"another program holds it", {{"b", "Ctrl+KeyB"}}, "Ctrl+KeyZ", {"Ctrl+KeyZ"},
       error_of("conflict", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json settings = settings_with_shortcuts(c.shortcuts);
    SystemFixture f({}, {}, settings);
    f.shell.taken = c.taken;
    // Only the last row has an earlier binding for "b", which makes it the one that checks the
    // fallback after a failed registration.
    if (c.shortcuts.contains("b")) f.system->registered["b"] = "Ctrl+KeyB";
    auto a = f.call("system_set_shortcut", {{"id", "b"}, {"keys", c.keys}});
    EXPECT_EQ(a.rejected, c.error);
    // Null although the fixture was given settings at the start, so it stands for the absence of a
    // write, not for empty settings.
    EXPECT_TRUE(f.saved_settings().is_null());  // nothing written
    if (c.shortcuts.contains("b")) {
      // The action keeps working with its previous combination.
      EXPECT_EQ(f.system->registered["b"], "Ctrl+KeyB");
      // The list holds the old combination alone: the refused Ctrl+KeyZ must not remain in it.
      EXPECT_EQ(f.shell.grabbed, (std::vector<std::string>{"Ctrl+KeyB"}));
    }
  }
}

TEST(SystemSetShortcut, TakenWarningNamesIdAndReason) {
  // Declared before the fixture so that it is destroyed after it and captures whatever the fixture
  // logs over its whole life.
  LogLines log;
  SystemFixture f;
  f.shell.taken = {"Ctrl+KeyZ"};
  (void)f.call("system_set_shortcut", {{"id", "mute"}, {"keys", "Ctrl+KeyZ"}});
  EXPECT_TRUE(log.contains("Globales Kürzel für „mute“ ist belegt: held by another program"));
}

// "Ctrl+Nonsense" cannot be compared with a new combination, and it must not stop "b" from being
// bound. The saved bindings then go from a, b, c to b, c and finally to b alone as "a" and "c" are
// cleared.
TEST(SystemSetShortcut, UnparsableSavedBindingBlocksNothingAndClearingWorks) {
  SystemFixture f({}, {}, settings_with_shortcuts({{"a", "Ctrl+Nonsense"}, {"c", "F5"}}));
  // Seeded by hand so that clearing "a" has a failure entry to remove.
  f.system->failed.insert("a");
  auto a = f.call("system_set_shortcut", {{"id", "b"}, {"keys", "Ctrl+KeyN"}});
  ASSERT_TRUE(a.resolved);
  // Clearing an action without registration: removed from settings and failed.
  auto cleared = f.call("system_set_shortcut", {{"id", "a"}, {"keys", nullptr}});
  ASSERT_TRUE(cleared.resolved);
  EXPECT_EQ(Json::parse(*cleared.resolved)["shortcuts"], (Json{{"b", "Ctrl+KeyN"}, {"c", "F5"}}));
  EXPECT_TRUE(f.system->failed.empty());
  // Leaving `keys` out clears the binding just as null does.
  auto absent = f.call("system_set_shortcut", {{"id", "c"}});
  ASSERT_TRUE(absent.resolved);
  EXPECT_EQ(Json::parse(*absent.resolved)["shortcuts"], (Json{{"b", "Ctrl+KeyN"}}));
}

// One failure does not stop the rest: "b" fails and "c" is still tried. Saved keys are not trimmed
// here, unlike those given to system_set_shortcut, so the leading space makes " Ctrl+KeyB" fail.
TEST(RegisterShortcuts, FailuresAreLoggedAndListed) {
  LogLines log;
  SystemFixture f;
  f.shell.taken = {"Ctrl+KeyT"};
  SystemSettings s;
  s.shortcuts = {{"a", "Ctrl+KeyA"}, {"b", " Ctrl+KeyB"}, {"c", "Ctrl+KeyT"}};
  register_shortcuts(*f.app, s);
  EXPECT_EQ(f.system->registered, (std::map<std::string, std::string>{{"a", "Ctrl+KeyA"}}));
  EXPECT_EQ(f.system->failed, (std::set<std::string>{"b", "c"}));
  // The two spaces after "Kürzel" are intended: the second belongs to the saved keys, which are
  // logged as they stand.
  EXPECT_TRUE(log.contains("Globales Kürzel  Ctrl+KeyB für „b“ ließ sich nicht registrieren"));
  EXPECT_TRUE(log.contains("Globales Kürzel Ctrl+KeyT für „c“ ließ sich nicht registrieren"));
  EXPECT_EQ(f.call("system_status").resolved->find(R"("failedShortcuts":["b","c"])") != std::string::npos,
            true);
}

// A session without global shortcuts (Wayland) refuses every combination:
// the log, the refused binding and the status the page reads all give that
// reason, never another program holding the keys.
TEST(ShortcutsInAWaylandSession, TheRefusalCarriesTheSessionsReason) {
  const std::string reason = orvanta::platform::system::kNeedsX11Text;
  // The same object is expected as the rejection of a new binding and as `failedShortcutsReason`
  // in the status, so the page can treat both alike.
  const Json refused = error_of("shortcuts_need_x11", reason);
  struct Case {
    const char* name;
    bool at_start;  // the saved binding at start, or a new one from the page
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"at start", true, "Globales Kürzel Ctrl+KeyM für „mute“ ließ sich nicht registrieren: " + reason},
      {"from the page", false, "Globales Kürzel für „mute“ ließ sich nicht registrieren: " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    SystemFixture f;
    // Unlike `taken`, which lists single combinations, this makes the shell refuse whatever is
    // asked, with this text as the reason.
    f.shell.refusal = reason;
    if (c.at_start) {
      SystemSettings s;
      s.shortcuts = {{"mute", "Ctrl+KeyM"}};
      register_shortcuts(*f.app, s);
    } else {
      EXPECT_EQ(f.call("system_set_shortcut", {{"id", "mute"}, {"keys", "Ctrl+KeyM"}}).rejected, refused);
      EXPECT_TRUE(f.saved_settings().is_null());
    }
    EXPECT_TRUE(log.contains(c.logged));
    // "belegt" is the word the warning uses when another program holds the keys, so it must not
    // appear for a refusal by the session.
    EXPECT_FALSE(log.contains("belegt"));
    const Json status = Json::parse(*f.call("system_status").resolved);
    EXPECT_EQ(status["failedShortcutsReason"], refused);
  }
  // Another program holding the keys is no reason of the session's.
  SystemFixture f;
  // A fresh fixture without a refusal: "c" still fails, but the status reason stays null.
  f.shell.taken = {"Ctrl+KeyT"};
  SystemSettings s;
  s.shortcuts = {{"c", "Ctrl+KeyT"}};
  register_shortcuts(*f.app, s);
  EXPECT_TRUE(Json::parse(*f.call("system_status").resolved)["failedShortcutsReason"].is_null());
}

// The keymap page is tested with this answer (ui/tests/captured/
// system_status.json): a saved binding refused by a session without global
// shortcuts.
TEST(SystemStatus, AnswerIsTheOnePageTestsRead) {
  SystemFixture f;
  f.shell.refusal = orvanta::platform::system::kNeedsX11Text;
  SystemSettings s;
  s.shortcuts = {{"voice-leave", "Ctrl+Shift+KeyL"}};
  register_shortcuts(*f.app, s);
  const auto answer = f.call("system_status");
  ASSERT_TRUE(answer.resolved);
  // Captured answers carry an "ok:" prefix when resolved. The whole text is compared, so a new
  // field, another value or a different key order in system_status fails here until the captured
  // file matches again.
  EXPECT_EQ("ok:" + *answer.resolved, captured_answer("system_status.json"))
      << "ui/tests/captured/system_status.json no longer holds what system_status answers";
}

// `registered` is a map sorted by id, so "a" comes before "b" although it is listed second. Both
// are bound to the same combination in different spelling, and only the first match gets the
// events. The unbound F6 adds none, which leaves exactly two.
TEST(GlobalShortcutEvent, FirstBoundActionGetsPressAndRelease) {
  SystemFixture f;
  f.system->registered = {{"b", "Shift+Ctrl+KeyM"}, {"a", "Ctrl+Shift+KeyM"}, {"c", "F5"}};
  on_global_shortcut(*f.app, "Ctrl+Shift+KeyM", true);
  on_global_shortcut(*f.app, "Ctrl+Shift+KeyM", false);
  on_global_shortcut(*f.app, "F6", true);  // not bound
  auto ev = f.events();
  std::vector<std::pair<std::string, std::string>> want = {
      {"orvanta://global_shortcut", R"({"id":"a","pressed":true})"},
      {"orvanta://global_shortcut", R"({"id":"a","pressed":false})"},
  };
  EXPECT_EQ(ev, want);
}

TEST(SecondStartLinks, SecondStartHandsOverOnlyASingleLinkOfOurScheme) {
  const std::vector<std::string> schemes = {"orvanta"};
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  };
  // A link counts only as the sole argument after the program name, so "--autostart" before it
  // yields nothing. The scheme must open the argument, matches in any letter case and comes back
  // in lower case. A bare "orvanta:" and a link with a space are refused.
  const std::vector<Case> cases = {
      {{"orvanta", "orvanta://join/host/CODE"}, "orvanta://join/host/CODE"},
      {{"orvanta", "ORVANTA://join/host/CODE"}, "orvanta://join/host/CODE"},
      {{"orvanta", "https://host/invite/CODE"}, std::nullopt},
      {{"orvanta", "--autostart", "orvanta://join/host/CODE"}, std::nullopt},
      {{"orvanta"}, std::nullopt},
      {{"orvanta", "orvanta:"}, std::nullopt},
      {{"orvanta", "orvanta://join/host/CO DE"}, std::nullopt},
      {{"orvanta", "/home/user/orvanta:x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(second_start_link(c.argv, schemes), c.link) << c.argv.back();
  // start_links is more lenient: it takes the links out from among other arguments and keeps their
  // order.
  EXPECT_EQ(start_links({"--autostart", "orvanta://join/a/1", "x", "orvanta://join/b/2"}, schemes),
            (std::vector<std::string>{"orvanta://join/a/1", "orvanta://join/b/2"}));
}

// The event payload is a JSON array in text form, even for one link. The second call has no link
// and sends no event, but still brings the window forward, hence two "show" calls and one payload.
TEST(SecondStartLinks, SecondStartAnnouncesTheLinkAndBringsTheWindowForward) {
  SystemFixture f;
  std::vector<std::string> heard;
  f.app->events().listen(std::string(kNewUrlEvent),
                         [&](std::string_view p) { heard.emplace_back(p); });
  on_second_instance(*f.app, {"orvanta", "orvanta://join/host/CODE"});
  on_second_instance(*f.app, {"orvanta", "--autostart"});
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["orvanta://join/host/CODE"])"}));
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"show", "show"}));
}

TEST(TrayRules, LeftReleaseShowsMenuQuitEnds) {
  SystemFixture f;
  // Every other kind of click has to do nothing, including the press that comes before a left
  // release; otherwise one click would act twice.
  for (auto click : {TrayClick::LeftDown, TrayClick::RightUp, TrayClick::RightDown,
                     TrayClick::Middle, TrayClick::Double, TrayClick::Hover}) {
    on_tray_click(*f.app, click);
  }
  EXPECT_TRUE(f.shell.calls.empty());
  on_tray_click(*f.app, TrayClick::LeftUp);
  // The return value tells the caller whether to end the program, so it is false for "show" and
  // for an unknown item.
  EXPECT_FALSE(on_tray_menu(*f.app, "show"));
  EXPECT_FALSE(on_tray_menu(*f.app, "other"));
  // One "show" comes from the left release and one from the menu item; "other" adds nothing.
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"show", "show"}));
  EXPECT_TRUE(on_tray_menu(*f.app, "quit"));
}

// Covers all four combinations. Hiding without an icon on show would leave the user no tray icon
// to bring the window back with.
TEST(TrayRules, CloseHidesOnlyWithTheSettingOnAndAnIconOnShow) {
  SystemFixture f;
  const std::tuple<bool, bool, bool> cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (auto [setting, shown, hides] : cases) {
    f.system->tray = setting;
    EXPECT_EQ(close_hides_window(*f.app, shown), hides) << setting << shown;
  }
}
