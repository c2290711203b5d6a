/*
 * Checks how a percent-encoded file name is decoded and encoded again for sending, and how invalid
 * UTF-8 is replaced, with tables of inputs and exact results.
 */
#include <gtest/gtest.h>

#include "sdk/files/percent.hpp"

namespace orvanta::files {
namespace {

// An escape without two hex digits stays as text, so its percent sign is escaped on the way out:
// "a%2" is sent as "a%252". A plus sign is not read as a space.
TEST(PercentNames, DecodeThenEncodeAsTheUploadSendsThem) {
  struct Case {
    const char* header;
    const char* name;
    const char* sent;
  };
  const Case cases[] = {
      {"%E2%82%AC%20plan.txt", "\xE2\x82\xAC plan.txt", "%E2%82%AC%20plan.txt"},
      {"a%2", "a%2", "a%252"},
      {"%", "%", "%25"},
      {"%zz1", "%zz1", "%25zz1"},
      {"%ff", "\xEF\xBF\xBD", "%EF%BF%BD"},
      {"a+b", "a+b", "a%2Bb"},
      {"%c3%a4", "\xC3\xA4", "%C3%A4"},
      {"", "", ""},
      {"x/y\\z", "x/y\\z", "x%2Fy%5Cz"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_file_name(c.header), c.name) << c.header;
    // Encoding starts from the decoded name, not the header, so "%c3%a4" leaves with upper-case
    // hex.
    EXPECT_EQ(percent_encode(decode_file_name(c.header)), c.sent) << c.header;
  }
}

// E2 82 is a valid start that breaks off and gives one U+FFFD. In E0 80 80 the second byte cannot
// follow E0, so each byte gives its own.
TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", r},                                // lone continuation
      {"\xC0\xAF", r + r},                        // overlong lead
      {"\xE2\x82", r},                            // truncated three-byte sequence
      {"\xE2\x82" "A", r + "A"},                  // truncated, then ASCII
      {"\xE0\x80\x80", r + r + r},                // overlong: second byte out of range
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", r},                        // truncated four-byte sequence
      {"\xF0\x9F\x98" "\xC3\xA4", r + "\xC3\xA4"},
      {"\xFF" "a", r + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta::files
