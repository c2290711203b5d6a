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
  for (const auto& c : cases) {
    EXPECT_EQ(page_background(Json::parse(c.settings), c.system_dark), c.expected)
        << c.settings << " system dark " << c.system_dark;
  }
}

}  // namespace
}  // namespace orvanta::client::shell
