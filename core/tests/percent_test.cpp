/*
 * Checks decoding under both treatments of a stray "%", then encoding, and finally that the two
 * undo each other for each byte value.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvanta {
namespace {

TEST(PercentDecode, EscapesAndStrayPercents) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;  // StrayPercent::Fail
    std::string lenient;                // StrayPercent::Keep
  };
  const Case cases[] = {
      {"", "", ""},
      {"a%20b", "a b", "a b"},
      {"%c3%A4", "\xC3\xA4", "\xC3\xA4"},
      {"a+b", "a+b", "a+b"},
      {"%2525", "%25", "%25"},  // decoded once, not twice
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%ff", "\xFF", "\xFF"},  // bytes, not checked as UTF-8
      {"%", std::nullopt, "%"},
      {"a%2", std::nullopt, "a%2"},
      {"%zz1", std::nullopt, "%zz1"},
      {"%7g", std::nullopt, "%7g"},
      {"%%41", std::nullopt, "%A"},  // the second "%" still starts an escape
      {"%4", std::nullopt, "%4"},
  };
  for (const auto& c : cases) {
    // The call without a second argument also pins the default, StrayPercent::Fail.
    EXPECT_EQ(percent_decode(c.text), c.strict) << c.text;
    EXPECT_EQ(percent_decode(c.text, StrayPercent::Keep), c.lenient) << c.text;
  }
}

TEST(PercentEncode, UnreservedStayEverythingElseUpperHex) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(" /?#%+:\x7f\xff"), "%20%2F%3F%23%25%2B%3A%7F%FF");
  // The explicit length keeps the zero byte; a view made from the literal alone would end before
  // it and be empty.
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
  const std::string every_byte = [] {
    std::string s;
    // The counter is an int because a char could not reach 256 and end the loop.
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  // Covers the bytes from 0x80 up, which are negative where char is signed.
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

}  // namespace
}  // namespace orvanta
