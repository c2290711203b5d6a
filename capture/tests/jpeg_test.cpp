/*
 * Checks the JPEG thumbnail encoder by taking its output apart marker by marker and then decoding
 * it with TurboJPEG. One solid-colour picture is encoded, the headers are split into marker and
 * body, and their bytes are compared with the standard tables and the expected frame layout.
 * Segments are picked by position, so the marker order is compared before the bodies are read. A
 * second test hands over a frame that is too short and expects no result.
 */
#include "capture/jpeg.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <map>

#include "capture/tests/bgra.hpp"

namespace orvanta::capture {
namespace {

using test::Bgra;

// The tables of ITU-T T.81 Annex K in natural (row-major) order.
constexpr std::array<int, 64> kLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Maps a position in a quantisation segment to its row-major index: entry 2 has index 8, the start
// of the second row, so its luma base is 12.
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Code counts per length of the four standard Huffman tables (Annex K.3).
const std::map<int, std::array<int, 16>> kHuffmanCounts = {
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
};

// marker is the byte after 0xFF; body leaves out both the marker and the two length bytes.
struct Segment {
  int marker;
  std::vector<std::uint8_t> body;
};

// The marker segments up to the scan.
std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg) {
  std::vector<Segment> out;
  // Skips the two-byte start-of-image marker, which carries no length.
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    int marker = jpeg[p + 1];
    std::size_t len = std::size_t{jpeg[p + 2]} << 8 | jpeg[p + 3];
    // The length counts its own two bytes but not the marker's: a length of 67 gives a 65-byte
    // body, and the next marker sits at p + 2 + len.
    out.push_back({marker, {jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len}});
    // Entropy-coded data follows the scan header and has no length to step over.
    if (marker == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

TEST(JpegThumbnail, BaselineWithScaledAnnexKTablesAndNoSubsampling) {
  Bgra src(3840, 2160);
  src.fill(200, 100, 50);
  auto jpeg = encode_jpeg_thumbnail(src.frame(), 400, 225);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  auto segs = segments(*jpeg);
  std::vector<int> order;
  for (const auto& s : segs) order.push_back(s.marker);
  // JFIF, two quantisation tables, the frame, four Huffman tables, one scan.
  EXPECT_EQ(order, (std::vector<int>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));

  const auto& app0 = segs[0].body;
  ASSERT_EQ(app0.size(), 14u);
  // The explicit length keeps the terminating zero, where a plain literal would be cut off.
  EXPECT_EQ(std::string(app0.begin(), app0.begin() + 5), std::string("JFIF\0", 5));
  EXPECT_EQ(app0[7], 0);                                // no unit
  EXPECT_EQ(app0[8] << 8 | app0[9], 1);                 // x density
  EXPECT_EQ(app0[10] << 8 | app0[11], 1);               // y density

  for (int t = 0; t < 2; ++t) {
    const auto& dqt = segs[1 + t].body;
    ASSERT_EQ(dqt.size(), 65u);
    EXPECT_EQ(dqt[0], t);  // 8-bit entries, table t
    const auto& base = t == 0 ? kLuma : kChroma;
    for (int i = 0; i < 64; ++i) {
      // Half the Annex K value, rounded half up: 16 gives 850 / 100 = 8, and 11 gives 600 / 100 =
      // 6.
      int want = std::max(1, (base[kZigzag[i]] * 50 + 50) / 100);
      EXPECT_EQ(dqt[1 + i], want) << "table " << t << " entry " << i;
    }
  }

  const auto& sof = segs[3].body;
  ASSERT_EQ(sof.size(), 15u);
  EXPECT_EQ(sof[0], 8);
  // 3840x2160 scales to exactly 400x225, and the odd height goes up to 226.
  EXPECT_EQ(sof[1] << 8 | sof[2], 226);
  EXPECT_EQ(sof[3] << 8 | sof[4], 400);
  EXPECT_EQ(sof[5], 3);
  // Id, sampling factors and quantisation table per component; 0x11 is 1x1, so chroma keeps the
  // full resolution.
  const int want_components[3][3] = {{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sof[6 + 3 * c + k], want_components[c][k]) << c << "," << k;
  }

  for (int h = 0; h < 4; ++h) {
    const auto& dht = segs[4 + h].body;
    ASSERT_FALSE(dht.empty());
    // The first byte holds the table class in its high half and the id in its low half; the lookup
    // accepts the four tables in any order.
    auto it = kHuffmanCounts.find(dht[0]);
    ASSERT_NE(it, kHuffmanCounts.end()) << "class/id " << int(dht[0]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dht[1 + i], it->second[i]) << "table " << int(dht[0]);
  }

  const auto& sos = segs[8].body;
  ASSERT_EQ(sos.size(), 10u);
  EXPECT_EQ(sos[0], 3);
  EXPECT_EQ(sos[2], 0x00);  // Y: DC 0, AC 0
  EXPECT_EQ(sos[4], 0x11);  // Cb: table 1
  EXPECT_EQ(sos[6], 0x11);  // Cr: table 1

  // It decodes to the fitted size and close to the source colour.
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> rgb(400 * 226 * 3);
  // Pitch 0 means tightly packed rows of 400 * 3 bytes, which is how rgb is sized.
  ASSERT_EQ(tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), 400, 0, 226, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // Colour conversion and quantisation both round, hence the tolerance.
  EXPECT_NEAR(rgb[0], 200, 3);
  EXPECT_NEAR(rgb[1], 100, 3);
  EXPECT_NEAR(rgb[2], 50, 3);
}

TEST(JpegThumbnail, UnusableFrameGivesNothing) {
  Bgra src(16, 16);
  MemoryFrame f = src.frame();
  f.length -= 1;
  EXPECT_FALSE(encode_jpeg_thumbnail(f, 400, 225).has_value());
}

}  // namespace
}  // namespace orvanta::capture
