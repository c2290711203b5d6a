/*
 * Tests two choices made from the stored settings and the state of the system: the page's
 * background colour and the document for the first screen. Both are table-driven, and both treat
 * settings of the wrong shape as if nothing were stored.
 */
#include "client/shell/detail/window_look.hpp"

#include <gtest/gtest.h>

namespace orvanta::client::shell {
namespace {

TEST(PageBackground, FollowsTheStoredThemeAndTheSystemForEverythingElse) {
  struct Case {
    const char* settings;
    bool system_dark;
    const char* expected;
  };
  // The first two rows set the system against the stored theme, so code that looked only at the
  // system would fail them.
  const Case cases[] = {
      {R"({"appearance":{"theme":"dark"}})", false, "#0b0a09"},
      {R"({"appearance":{"theme":"light"}})", true, "#cbc2b4"},
      {R"({"appearance":{"theme":"system"}})", true, "#0b0a09"},
      {R"({"appearance":{"theme":"system"}})", false, "#cbc2b4"},
      // Nothing stored yet, or unreadable: the system decides.
      {R"({})", true, "#0b0a09"},
      {R"({"appearance":{"density":"compact"}})", false, "#cbc2b4"},
      {R"({"appearance":{"theme":7}})", true, "#0b0a09"},
      {R"({"appearance":"dark"})", false, "#cbc2b4"},
      {R"({"appearance":{"theme":"sepia"}})", false, "#cbc2b4"},
      {R"([1,2])", true, "#0b0a09"},
  };
  // Each text has to be valid JSON, or parse throws before the check; the unreadable rows are
  // wrong in shape only.
  for (const auto& c : cases) {
    EXPECT_EQ(page_background(Json::parse(c.settings), c.system_dark), c.expected)
        << c.settings << " system dark " << c.system_dark;
  }
}

TEST(FirstScreenDocument, InTheLanguageThePageWillSpeakAndOnlyWithoutALogin) {
  struct Case {
    const char* what;
    const char* settings;
    bool has_logins;
    // In order of preference: with fr-FR, de, en the first has no screen, so de is taken before en
    // is looked at.
    std::vector<std::string> system;
    const char* expected;
  };
  // A login decides first, then the stored language, then the system's list, then English. System
  // tags are reduced to their language, DE_at to de, while a stored de-DE is used whole, finds no
  // screen and ends at English.
  const Case cases[] = {
      {"a login: the start page", R"({})", true, {"de-DE"}, ""},
      {"the system's language", R"({})", false, {"de-DE"}, "/first-screen/de.html"},
      {"the first system language there is a screen for", R"({})", false, {"fr-FR", "de", "en"},
       "/first-screen/de.html"},
      {"no system language: English", R"({})", false, {}, "/first-screen/en.html"},
      {"none with a screen: English", R"({})", false, {"fr-FR", "it"}, "/first-screen/en.html"},
      {"upper case and underscores in a system tag", R"({})", false, {"DE_at"}, "/first-screen/de.html"},
      {"the stored language over the system's", R"({"region":{"language":"de"}})", false, {"en-US"},
       "/first-screen/de.html"},
      {"a stored language without a screen: English", R"({"region":{"language":"fr"}})", false, {"de-DE"},
       "/first-screen/en.html"},
      {"a stored name is taken as it stands", R"({"region":{"language":"de-DE"}})", false, {"de"},
       "/first-screen/en.html"},
      {"stored null follows the system", R"({"region":{"language":null}})", false, {"de"},
       "/first-screen/de.html"},
      {"no path from a stored name", R"({"region":{"language":"../../index"}})", false, {"de"},
       "/first-screen/en.html"},
      {"unreadable settings follow the system", R"([1])", false, {"de"}, "/first-screen/de.html"},
  };
  // Knows exactly two paths, so a stored name like ../../index can match nothing and falls back to
  // English.
  auto exists = [](std::string_view path) {
    return path == "/first-screen/de.html" || path == "/first-screen/en.html";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_screen_document(Json::parse(c.settings), c.has_logins, c.system, exists), c.expected) << c.what;
  }
  // a front end without the drawn screens: always the start page
  EXPECT_EQ(first_screen_document(Json::object(), false, {"de"}, [](std::string_view) { return false; }), "");
}

}  // namespace
}  // namespace orvanta::client::shell
