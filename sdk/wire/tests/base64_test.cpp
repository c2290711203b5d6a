/*
 * Checks the base64 codec in two ways: a table compares strict decoding with either the decoded
 * bytes as hex or the exact failure text, and a loop sends byte strings of growing length through
 * encoder and decoder.
 */
#include "sdk/wire/base64.hpp"

#include <gtest/gtest.h>

namespace orvanta::wire {
namespace {

struct Case {
  const char* text;
  const char* expected;  // decoded bytes as hex, or the failure text
};

std::string hex(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(WireBase64, StrictDecoding) {
  // Spare bits of the last symbol must be zero. In `AAF=` three symbols carry 18 bits for 2 bytes,
  // and `F` (5, binary 000101) leaves 01 in the two spare bits, so offset 2 is refused.
  const Case cases[] = {
      {"", ""},
      {"AAE=", "0001"},
      {"AAEC", "000102"},
      {"/w==", "ff"},
      {"AAECAw==", "00010203"},
      {"AAE", "Invalid padding"},
      {"AA", "Invalid padding"},
      {"AAE==", "Invalid padding"},
      {"AAECA===", "Invalid symbol 61, offset 5."},
      {"A", "Invalid input length: 1"},
      {"AAECA", "Invalid input length: 5"},
      {"AA E=", "Invalid symbol 32, offset 2."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AA-A", "Invalid symbol 45, offset 2."},
      {"AAF=", "Invalid last symbol 70, offset 2."},
      {"/x==", "Invalid last symbol 120, offset 1."},
      {"AAE=\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    std::string got = r ? hex(*r) : r.error();
    EXPECT_EQ(got, c.expected) << "input: " << c.text;
  }
}

TEST(WireBase64, RoundTrip) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    auto text = base64_encode(data);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    // Growing only after the checks makes the lengths run from 0 to 39.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace orvanta::wire
