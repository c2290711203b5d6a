/*
 * Tests global shortcuts from the text form to the key events. The parsing tests need no display;
 * they feed parse_combination and compare modifiers, key or error text. The X11 tests open real
 * grabs, press keys with xdotool and collect the callbacks in a Recorder, which the test thread
 * waits on. The last test sets the session type for the whole process and expects registration to
 * be refused.
 */
#include "platform/system/shortcut.hpp"

#include "core/desktop_session.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/system/linux_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace orvanta::platform::system;

// Modifiers may come in any order, case or number, and a repeated one counts once; the key comes
// back in its canonical spelling, so "control+keym" yields KeyM.
TEST(CombinationParsing, AcceptsWhatTheFrontEndWrites) {
  struct Case {
    const char* text;
    std::uint8_t mods;
    const char* key;
  };
  const Case cases[] = {
      {"Ctrl+Shift+KeyM", kCtrl | kShift, "KeyM"},
      {"Shift+Ctrl+KeyM", kCtrl | kShift, "KeyM"},
      {"Ctrl+Alt+Shift+Super+F5", kCtrl | kAlt | kShift | kSuper, "F5"},
      {"Digit1", 0, "Digit1"},
      {"control+keym", kCtrl, "KeyM"},
      {"Meta+Space", kSuper, "Space"},
      {"Alt+Numpad7", kAlt, "Numpad7"},
      {"Ctrl+Ctrl+F24", kCtrl, "F24"},
  };
  for (const auto& c : cases) {
    auto r = parse_combination(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->modifiers, c.mods) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
}

// Each refusal is matched by a fragment of its message, so the wording around the fragment may
// change freely.
TEST(CombinationParsing, RefusesWithAMessageSayingWhy) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"", "leerer Teil"},
      {"Ctrl++KeyM", "leerer Teil"},
      {"Ctrl+KeyM+", "leerer Teil"},
      {" Ctrl+KeyM", "unbekannte Taste"},  // not trimmed here
      {"Ctrl+Hyper+KeyM", "unbekannte Taste"},
      {"Ctrl+Shift", "ohne Haupttaste"},
      {"KeyA+KeyB", "mehr als eine Haupttaste"},
      {"KeyA+Ctrl", "nach der Haupttaste"},
  };
  for (const auto& c : cases) {
    auto r = parse_combination(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.text << ": " << r.error();
  }
}

// Equality rests on the parsed value, not the text, and combination_text writes the modifiers in
// one fixed order whatever order was read.
TEST(CombinationParsing, SameCombinationWhateverTheSpelling) {
  EXPECT_EQ(*parse_combination("Shift+Ctrl+KeyM"), *parse_combination("ctrl+SHIFT+keym"));
  EXPECT_NE(*parse_combination("Ctrl+KeyM"), *parse_combination("Ctrl+Shift+KeyM"));
  EXPECT_EQ(combination_text(*parse_combination("super+shift+alt+ctrl+digit3")),
            "Ctrl+Alt+Shift+Super+Digit3");
}

namespace {

// Collects callbacks for the test thread; mu guards events, since the callbacks may come from
// another thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> events;
  void on(const Combination& c, bool pressed) {
    std::lock_guard l(mu);
    events.emplace_back(combination_text(c), pressed);
    cv.notify_all();
  }
  // Returns false after 10 s without n events. More than n also passes, so a test for an exact
  // number must compare the list afterwards.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

// The X11 tests need both a display and the xdotool program, which plays the part of the keyboard.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d && std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

}  // namespace

TEST(X11Shortcuts, HeldKeyGivesOnePressAndOneRelease) {
  if (!have_display()) GTEST_SKIP() << "no X display or xdotool";
  Recorder rec;
  // The callback refers to rec, which is declared first and so is destroyed after the grabs.
  auto grabs = X11Shortcuts::open("", [&](const Combination& c, bool p) { rec.on(c, p); });
  ASSERT_TRUE(grabs) << grabs.error();
  auto combo = *parse_combination("Ctrl+Alt+KeyJ");
  ASSERT_TRUE((*grabs)->grab(combo));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+j"), 0);
  // Both events of the short tap must be in before the long hold starts, or the order in the final
  // list would prove nothing.
  ASSERT_TRUE(rec.wait_for(2));
  // Held down long enough for the server's auto-repeat to fire.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+j sleep 0.8 keyup ctrl+alt+j"), 0);
  ASSERT_TRUE(rec.wait_for(4));
  std::vector<std::pair<std::string, bool>> want = {
      {"Ctrl+Alt+KeyJ", true}, {"Ctrl+Alt+KeyJ", false}, {"Ctrl+Alt+KeyJ", true}, {"Ctrl+Alt+KeyJ", false}};
  // The whole list is compared, so a press passed on from auto-repeat would show up as an extra
  // entry and fail the test.
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.events, want);
}

// Two separate openings act as two clients: the second gets kTakenText while the first holds the
// combination, and succeeds once it has been let go.
TEST(X11Shortcuts, CombinationHeldByAnotherClientIsTaken) {
  if (!have_display()) GTEST_SKIP() << "no X display or xdotool";
  auto other = X11Shortcuts::open("", [](const Combination&, bool) {});
  auto ours = X11Shortcuts::open("", [](const Combination&, bool) {});
  ASSERT_TRUE(other && ours);
  auto combo = *parse_combination("Ctrl+Alt+Shift+KeyK");
  ASSERT_TRUE((*other)->grab(combo));
  auto r = (*ours)->grab(combo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTakenText);
  // Once the other lets go, the combination is free; ungrabbing twice fails.
  ASSERT_TRUE((*other)->ungrab(combo));
  EXPECT_FALSE((*other)->ungrab(combo));
  EXPECT_TRUE((*ours)->grab(combo));
}

TEST(X11Shortcuts, NoDisplayFailsToOpen) {
  auto r = X11Shortcuts::open(":987", [](const Combination&, bool) {});
  EXPECT_FALSE(r);
}

// In a Wayland session the compatibility X server sees keys only while one
// of its own windows has the focus: the shortcuts are refused, with a text
// that names the cause, and the page lists them as failed.
TEST(WaylandSession, GlobalShortcutsAreRefusedBecauseTheyNeedX11) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);  // read once, at the first look
  // Asserted first, because a session type already looked up in this process would make the setenv
  // above come too late.
  ASSERT_EQ(orvanta::desktop_session(), orvanta::DesktopSession::wayland);
  auto shell = orvanta::platform::make_headless_shell();
  LinuxDesktop desktop(*shell, {});
  for (const char* keys : {"Ctrl+Alt+KeyQ", "Shift+F9"}) {
    auto r = desktop.register_shortcut(keys);
    ASSERT_FALSE(r) << keys;
    EXPECT_EQ(r.error(), kNeedsX11Text) << keys;
  }
}
