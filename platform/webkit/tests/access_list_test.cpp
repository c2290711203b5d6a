/*
 * Pins down the shell's access rules from the outside: which page calls the standard list admits,
 * which addresses the opener accepts, and how window patterns match labels. The tests are tables
 * of inputs with the expected verdict, and the refused rows matter as much as the admitted ones,
 * since a rule that became too generous would otherwise go unnoticed. A failing row prints its
 * input and the loop goes on to the next.
 */
#include <gtest/gtest.h>

#include "platform/webkit/access_list.hpp"

namespace orvanta::platform::webkit {
namespace {

TEST(AccessList, GrantsExactlyTheCapabilityOfWindowMain) {
  AccessList list = AccessList::standard();
  // Fixes the size of the whole list, so an entry added or lost shows up even when no row below
  // names it.
  EXPECT_EQ(list.size(), 103u);
  // Granted through the default set and through an explicit permission.
  ASSERT_NE(list.entries("plugin:window|is_maximized"), nullptr);
  // The assertion above ends the test on a null result, so this dereference is reached only when
  // the key has entries.
  EXPECT_EQ(list.entries("plugin:window|is_maximized")->size(), 2u);
  EXPECT_EQ(list.entries("plugin:window|internal_toggle_maximize")->size(), 2u);
  EXPECT_EQ(list.entries("plugin:window|minimize")->size(), 1u);

  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool admitted;
  };
  // A call needs a granted key, the right window label and local content, all at once. The near
  // misses show that keys are compared exactly: a capital letter, a trailing space, a missing
  // "plugin:" or an added "core:" is enough for a refusal, and so is "Main" for "main".
  const Case cases[] = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_fullscreen", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      // outside the grants
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:core:window|minimize", "main", true, false},
      {"plugin:Window|minimize", "main", true, false},
      {"plugin:window|minimize ", "main", true, false},
      {"window|minimize", "main", true, false},
      // remote content and other windows get nothing
      {"plugin:window|minimize", "main", false, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:window|minimize", "other", true, false},
      {"plugin:window|minimize", "Main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.admits(c.key, c.window, c.local), c.admitted)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

TEST(AccessList, OpenerScopeAdmitsWebAndMailLinksOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"mailto:someone@example.org", true},
      {"tel:+49301234", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"orvanta://join/abc", false},
      {"ftp://example.org", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {" https://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(AccessList, WindowPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star stands for any run of characters, even none, and a question mark for exactly one, so
  // "ma?n" fails on "man". With "*a*n" the first star takes "m" and the second "i". An empty
  // pattern matches just the empty label.
  const Case cases[] = {
      {"main", "main", true},   {"main", "mainx", false}, {"main", "mai", false},
      {"m*", "main", true},     {"*", "", true},          {"*n", "main", true},
      {"ma?n", "main", true},   {"ma?n", "man", false},   {"*a*n", "main", true},
      {"", "", true},           {"", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace orvanta::platform::webkit
