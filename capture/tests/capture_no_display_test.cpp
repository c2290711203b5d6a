// Source ids, pacing, names and the pointer: what the capture does that
// needs no display.
#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "capture/sources.hpp"
#include "capture/x11/connection.hpp"
#include "capture/x11/monitors.hpp"

namespace orvanta::capture {
namespace {

using namespace std::chrono_literals;

// The largest 64-bit value still parses, and one more must give nullopt instead of wrapping to 0.
// A single leading plus is accepted, so w:+42 is 42, but a sign with no digit behind it, a second
// sign, a minus or a space is refused.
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
  // The next cycle is due one period after the last due time, or now if that has passed. Waking at
  // 350 ms with a 100 ms period must not leave the slots at 200 and 300 ms to be made up.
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
  // The wide spaces take several bytes in UTF-8, so the check has to work on characters and not on
  // bytes. A lone 0xFF is no valid UTF-8 and counts as text.
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
  EXPECT_EQ(monitor_name("", 3), "3");
  EXPECT_EQ(monitor_name(" \u3000", 1), "1");
  EXPECT_EQ(monitor_name("DELL U2720Q", 2), "DELL U2720Q");
}

// Only the tag and the text are filled in; the rest of the block stays zero. Descriptor 1 starts
// at byte 72, its tag is at 75 and its text at 77. The index must be 0 to 3, since a fourth step
// would run past the 128 bytes.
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
  // Thirteen characters fill the field and leave no room for a newline, so the reader must also
  // stop at the field's end.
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
  // Row 2 at 16 bytes a row plus one pixel of 4 bytes is offset 36; p[4] starts the second cursor
  // pixel.
  const std::uint8_t* p = pixels.data() + 2 * 16 + 1 * 4;
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[4], 50);   // 100 * (1 - 128/255), rounded
  EXPECT_EQ(p[3], 100);  // the fourth byte is left alone

  std::vector<std::uint8_t> untouched(4 * 4 * 4, 100);
  cursor.pointer_x = 14;  // one right of the area: not drawn, though the picture would overlap
  // The picture now covers columns 12 and 13, both inside the area, which ends before 14. Only the
  // pointer position can keep it from being drawn.
  cursor.x = 12;
  x11::draw_cursor(cursor, area, untouched.data(), 16, 4, 4);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4 * 4 * 4, 100));
}

}  // namespace
}  // namespace orvanta::capture
