/*
 * Checks that colour text is read in either case and written in lower case, and that refused text
 * comes back unchanged in the error.
 */
#include "core/color.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(CoreColor, ParsesAndWritesBack) {
  auto c = parse_color("#00ff7F");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Color{0, 255, 127}));
  EXPECT_EQ(color_to_string(*c), "#00ff7f");
  EXPECT_EQ(color_to_string(*parse_color("#ABCDEF")), "#abcdef");
  EXPECT_EQ(color_to_string(Color{1, 2, 3}), "#010203");
}

TEST(CoreColor, RefusesOtherForms) {
  // Each entry misses the form narrowly; "#+0ff7f" has the right length but a sign for a digit.
  for (const char* bad : {"#fff", "00ff7f", "#00ff7f ", "#+0ff7f", "", "#", "0x00ff7f", "#00ff7f00", "#gg0000", " #00ff7f"}) {
    auto c = parse_color(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text, bad);
    EXPECT_EQ(color_error(c.error()), std::string("ungültige Farbe ") + bad + ", erwartet #rrggbb");
  }
}

}  // namespace
}  // namespace orvanta
