// Source ids, pacing, names, the pointer and the HDR mapping: what
// the capture does that needs no display.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/capture.hpp"
#include "capture/hdr.hpp"
#include "capture/sources.hpp"
#include "capture/x11/connection.hpp"
#include "capture/x11/monitors.hpp"

namespace orvanta::capture {
namespace {

using namespace std::chrono_literals;

TEST(SourceIds, ParseTheLetterAndAnUnsigned64BitHandle) {
  struct Case {
    const char* text;
    std::optional<SourceId> id;
  } cases[] = {
      {"m:0", SourceId{SourceKind::monitor, 0}},
      {"w:123", SourceId{SourceKind::window, 123}},
      {"w:+42", SourceId{SourceKind::window, 42}},
      {"m:18446744073709551615", SourceId{SourceKind::monitor, UINT64_MAX}},
      {"m:18446744073709551616", std::nullopt},
      {"x:1", std::nullopt},
      {"mm:1", std::nullopt},
      {"m1", std::nullopt},
      {"m:", std::nullopt},
      {"m:+", std::nullopt},
      {"m:++1", std::nullopt},
      {"m:-1", std::nullopt},
      {"m: 1", std::nullopt},
      {"m:1:2", std::nullopt},
      {":1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source_id(c.text), c.id) << c.text;
  EXPECT_EQ(format_source_id({SourceKind::window, UINT64_MAX}), "w:18446744073709551615");
  EXPECT_EQ(format_source_id({SourceKind::monitor, 7}), "m:7");
}

TEST(CapturePacing, LateCyclesCauseNoBurst) {
  auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(next_due(t0, 100ms, t0 + 10ms), t0 + 100ms);   // on time
  EXPECT_EQ(next_due(t0, 100ms, t0 + 350ms), t0 + 350ms);  // late: from now on
}

TEST(SourceNames, BlankTitlesAndMonitorFallbackNames) {
  struct Case {
    const char* text;
    bool blank;
  } cases[] = {{"", true},     {"   ", true},     {"\t\n", true}, {"\u00a0\u3000\u2028", true},
               {" a ", false}, {"\u200b", false},  // zero width space is not white space
               {"\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
  EXPECT_EQ(monitor_name("", 3), "3");
  EXPECT_EQ(monitor_name(" \u3000", 1), "1");
  EXPECT_EQ(monitor_name("DELL U2720Q", 2), "DELL U2720Q");
}

std::vector<std::uint8_t> edid_with(std::size_t descriptor, std::uint8_t tag, const char* text) {
  std::vector<std::uint8_t> e(128, 0);
  std::size_t d = 54 + 18 * descriptor;
  e[d + 3] = tag;
  for (std::size_t i = 0; text[i] != 0 && i < 13; ++i)
    e[d + 5 + i] = static_cast<std::uint8_t>(text[i]);
  return e;
}

TEST(SourceNames, EdidProductNameDescriptor) {
  EXPECT_EQ(x11::edid_product_name(edid_with(1, 0xFC, "DELL U2720Q\n  ")), "DELL U2720Q");
  EXPECT_EQ(x11::edid_product_name(edid_with(3, 0xFC, "ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");
  EXPECT_EQ(x11::edid_product_name(edid_with(0, 0xFF, "SERIAL123\n")), "");  // serial, not a name
  EXPECT_EQ(x11::edid_product_name(std::vector<std::uint8_t>(100, 0)), "");  // too short
}

TEST(CapturePointer, BlendsOnlyWhenThePointerIsInsideTheArea) {
  x11::Cursor cursor;
  cursor.width = 2;
  cursor.height = 1;
  cursor.argb = {0xFFFFFFFFu, 0x80000000u};  // opaque white, half-covering black
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 100);
  const x11::Rect area{10, 20, 4, 4};
  // Hotspot at the picture's left edge, pointer at area (1, 2).
  cursor.pointer_x = 11;
  cursor.pointer_y = 22;
  cursor.x = 11;
  cursor.y = 22;
  x11::draw_cursor(cursor, area, pixels.data(), 16, 4, 4);
  const std::uint8_t* p = pixels.data() + 2 * 16 + 1 * 4;
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[4], 50);   // 100 * (1 - 128/255), rounded
  EXPECT_EQ(p[3], 100);  // the fourth byte is left alone

  std::vector<std::uint8_t> untouched(4 * 4 * 4, 100);
  cursor.pointer_x = 14;  // one right of the area: not drawn, though the picture would overlap
  cursor.x = 12;
  x11::draw_cursor(cursor, area, untouched.data(), 16, 4, 4);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4 * 4 * 4, 100));
}

std::uint16_t to_half(float f) {
  // Exact for the values used here (powers of two and small multiples).
  if (f == 0.0f) return 0;
  if (f < 0) return static_cast<std::uint16_t>(0x8000 | to_half(-f));
  int e = 0;
  float m = std::frexp(f, &e);  // f = m * 2^e, m in [0.5, 1)
  auto mant = static_cast<std::uint16_t>(std::lround((m * 2 - 1) * 1024));
  return static_cast<std::uint16_t>(((e - 1 + 15) << 10) | mant);
}

TEST(HdrToSdr, WhiteLevelDefinesAndTheCurve) {
  struct Level {
    std::uint32_t sdr_white_level;
    const char* define;
  } levels[] = {{1000, "1.0000"}, {3000, "3.0000"}, {2500, "2.5000"}, {50, "0.1000"}};
  for (auto l : levels) {
    auto w = white_level(l.sdr_white_level);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(white_define(*w), l.define) << l.sdr_white_level;
  }
  EXPECT_FALSE(white_level(0).has_value());
  EXPECT_FLOAT_EQ(*white_level(50), 0.05f);

  EXPECT_FLOAT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_FLOAT_EQ(half_to_float(0xC000), -2.0f);
  EXPECT_FLOAT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));

  // white 2: linear 2 and above is white, 0 black, 2 * 0.0031308 on the linear segment.
  struct Px {
    float linear;
    std::uint8_t out;
  } px[] = {{2.0f, 255}, {8.0f, 255}, {0.0f, 0}, {-1.0f, 0}, {0.5f, 137}};
  for (auto p : px) {
    std::uint16_t in[4] = {to_half(p.linear), to_half(p.linear), to_half(p.linear), 0};
    std::uint8_t out[4] = {};
    hdr_to_sdr(in, 8, 1, 1, 2.0f, out, 4);
    EXPECT_EQ(out[0], p.out) << p.linear;
    EXPECT_EQ(out[1], p.out) << p.linear;
    EXPECT_EQ(out[2], p.out) << p.linear;
    EXPECT_EQ(out[3], 255);
  }
  EXPECT_NEAR(srgb_encode(0.0031308f), 12.92f * 0.0031308f, 1e-6);
  EXPECT_NEAR(srgb_encode(0.0031308f), 1.055f * std::pow(0.0031308f, 1 / 2.4f) - 0.055f, 1e-4);

  // Channels land in blue, green, red order.
  std::uint16_t red[4] = {to_half(1.0f), 0, 0, 0};
  std::uint8_t out[4] = {};
  hdr_to_sdr(red, 8, 1, 1, 1.0f, out, 4);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 255);
}

}  // namespace
}  // namespace orvanta::capture
