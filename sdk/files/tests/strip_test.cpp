/*
 * Checks the removal of metadata from JPEG, PNG and WebP bytes, and that other or broken input
 * comes back unchanged. Small builders put pictures together from segments or chunks, and the
 * tables pair each input with the exact bytes expected. strip() runs the whole removal, while
 * outcome() asks plan_strip alone how the input was judged. The last test reads one plan through
 * PlanReader in small blocks and compares the result with assemble().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/files/strip.hpp"

namespace orvanta::files {
namespace {

using namespace std::string_literals;

using Bytes = std::string;

std::vector<std::uint8_t> v(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes s(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

Bytes strip(const Bytes& in) { return s(strip_metadata(v(in))); }
StripOutcome outcome(const Bytes& in) {
  auto bytes = v(in);
  return plan_strip(bytes).outcome;
}

// Expects n to fit in 16 bits, as higher bits are lost in the casts; the 32-bit builders therefore
// split their value into halves first.
Bytes be16(unsigned n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
Bytes le16(unsigned n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }
Bytes le32(std::uint32_t n) { return le16(n & 0xFFFF) + le16(n >> 16); }
Bytes be32(std::uint32_t n) { return be16(n >> 16) + be16(n & 0xFFFF); }

// A JPEG segment with marker `m` and `payload`.
Bytes seg(unsigned char m, const Bytes& payload) {
  // The length field counts its own two bytes but not the marker: the 65-byte payload of kDqt
  // gives 67. A payload can thus hold at most 65533 bytes.
  return Bytes("\xFF", 1) + static_cast<char>(m) + be16(static_cast<unsigned>(payload.size() + 2)) + payload;
}

// An Exif APP1 payload whose IFD0 holds `entries` tags, the one at
// `orientation_at` being Orientation with `value`; the rest are other tags.
Bytes exif(bool little, unsigned value, unsigned entries = 1, unsigned orientation_at = 0,
           unsigned claimed = 0) {
  auto u16 = [&](unsigned n) { return little ? le16(n) : be16(n); };
  auto u32 = [&](std::uint32_t n) { return little ? le32(n) : be32(n); };
  Bytes t = little ? "II" : "MM";
  // Offsets count from the byte-order mark, and the header is 2 + 2 + 4 bytes long, so IFD0 starts
  // at 8. A nonzero `claimed` lets the entry count promise more entries than follow.
  t += u16(42) + u32(8) + u16(claimed ? claimed : entries);
  for (unsigned k = 0; k < entries; ++k) {
    unsigned tag = k == orientation_at ? 0x0112 : 0x010F;
    // One 12-byte entry: tag, type 3 (SHORT), count 1 and a four-byte value field. A SHORT sits in
    // the first two bytes of that field in either byte order, so the padding comes last.
    t += u16(tag) + u16(3) + u32(1) + u16(k == orientation_at ? value : 7) + Bytes(2, '\0');
  }
  // A zero offset says that no further IFD follows.
  t += u32(0);
  return Bytes("Exif\0\0", 6) + t;
}

// Lengths are passed explicitly here and below because a plain C string would end at its first
// zero byte, as in the payload of kApp0.
const Bytes kSoi("\xFF\xD8", 2);
const Bytes kEoi("\xFF\xD9", 2);
const Bytes kApp0 = seg(0xE0, Bytes("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
const Bytes kDqt = seg(0xDB, Bytes(65, '\x01'));
const Bytes kSof = seg(0xC0, Bytes("\x08\0\x10\0\x10\x01\x01\x11\0", 9));
const Bytes kDht = seg(0xC4, Bytes(20, '\x02'));
// The scan data holds a stuffed FF 00 and the restart marker FF D0. Neither ends the scan, so a
// walker has to pass over both.
const Bytes kSos = seg(0xDA, Bytes("\x01\x01\0\0\x3F\0", 6)) + Bytes("\x12\xFF\x00\x34\xFF\xD0\x56", 7);

Bytes orientation_segment(unsigned char o) {
  // The length 0x22 is 34, which with the two marker bytes makes 36. After the 28 fixed bytes come
  // the orientation, the other byte of its SHORT, two bytes of padding and the four-byte zero
  // offset of the next IFD.
  return Bytes("\xFF\xE1\x00\x22" "Exif\0\0" "II\x2A\0" "\x08\0\0\0" "\x01\0" "\x12\x01" "\x03\0" "\x01\0\0\0", 28) +
         static_cast<char>(o) + Bytes(7, '\0');
}

TEST(OrientationSegment, IsTheFixedLittleEndianExif) {
  EXPECT_EQ(orientation_exif_segment(6), orientation_segment(6));
  EXPECT_EQ(orientation_exif_segment(6).size(), 36u);
}

// The PNG and WebP tables use this type as well; `what` names the case when a check fails.
struct JpegCase {
  const char* what;
  Bytes in;
  Bytes out;
};

// Only orientations 2 to 8 are worth a new segment, since 1 is the upright default and 0 and 9 are
// out of range. The new segment goes behind a leading APP0, or else directly behind SOI, wherever
// the old Exif stood.
TEST(StripJpeg, Table) {
  // With a single little-endian entry this equals orientation_segment(6) byte for byte. That the
  // segment is written anew shows in the cases with big-endian data or with 256 entries.
  const Bytes app1_6 = seg(0xE1, exif(true, 6));
  const Bytes app2 = seg(0xE2, Bytes("ICC_PROFILE\0\1\1abc", 17));
  // XMP shares the APP1 marker but lacks the Exif prefix, so it is removed without yielding an
  // orientation.
  const Bytes xmp = seg(0xE1, Bytes("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  const Bytes body = kDqt + kSof + kDht + kSos + kEoi;
  // The two long IFDs pin the search limit: the entry at index 255 is still read, while the one at
  // index 299 is not, although the count claims 1000. The EOI cases show that a picture may end
  // without SOS, but then no orientation is added.
  const std::vector<JpegCase> cases = {
      {"exif II orientation 6 goes after APP0", kSoi + kApp0 + app1_6 + body,
       kSoi + kApp0 + orientation_segment(6) + body},
      {"exif MM orientation 8 is written little-endian", kSoi + kApp0 + seg(0xE1, exif(false, 8)) + body,
       kSoi + kApp0 + orientation_segment(8) + body},
      {"orientation 1 removes APP1 and adds nothing", kSoi + kApp0 + seg(0xE1, exif(true, 1)) + body,
       kSoi + kApp0 + body},
      {"orientation 0 and 9 add nothing", kSoi + seg(0xE1, exif(true, 0)) + seg(0xE1, exif(true, 9)) + body,
       kSoi + body},
      {"without APP0 the segment follows SOI", kSoi + app1_6 + body, kSoi + orientation_segment(6) + body},
      {"APP0 after a removed APP1 still leads", kSoi + app1_6 + kApp0 + body,
       kSoi + kApp0 + orientation_segment(6) + body},
      {"APP0 after a kept segment does not lead", kSoi + kDqt + kApp0 + app1_6 + kSof + kDht + kSos + kEoi,
       kSoi + orientation_segment(6) + kDqt + kApp0 + kSof + kDht + kSos + kEoi},
      {"APP2 kept, APP13 and COM removed",
       kSoi + app2 + seg(0xED, "Photoshop 3.0") + seg(0xFE, "hello") + body, kSoi + app2 + body},
      {"XMP then Exif 3: both removed, one segment 3", kSoi + xmp + seg(0xE1, exif(true, 3)) + body,
       kSoi + orientation_segment(3) + body},
      {"first orientation wins", kSoi + app1_6 + seg(0xE1, exif(true, 8)) + body,
       kSoi + orientation_segment(6) + body},
      {"orientation as 300th of 1000 entries is not seen", kSoi + seg(0xE1, exif(true, 6, 300, 299, 1000)) + body,
       kSoi + body},
      {"orientation as 256th entry is seen", kSoi + seg(0xE1, exif(true, 6, 256, 255)) + body,
       kSoi + orientation_segment(6) + body},
      {"IFD0 offset past the data yields nothing",
       kSoi + seg(0xE1, Bytes("Exif\0\0II\x2A\0\xFF\xFF\xFF\xFF\0\0", 16)) + body, kSoi + body},
      {"fill bytes are dropped, RST and TEM copied",
       kSoi + Bytes("\xFF\xFF\xFF", 3) + kDqt + Bytes("\xFF\x01\xFF\xD3", 4) + kSof + kDht + kSos + kEoi,
       kSoi + kDqt + Bytes("\xFF\x01\xFF\xD3", 4) + kSof + kDht + kSos + kEoi},
      {"bytes after EOI before SOS are dropped", kSoi + kDqt + kEoi + "trailer", kSoi + kDqt + kEoi},
      {"bytes after SOS are always kept", kSoi + kDqt + kSos + kEoi + "trailer" + app1_6,
       kSoi + kDqt + kSos + kEoi + "trailer" + app1_6},
      {"pending orientation is not written at EOI", kSoi + app1_6 + kDqt + kEoi, kSoi + kDqt + kEoi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.what;
    EXPECT_EQ(outcome(c.in), StripOutcome::Stripped) << c.what;
  }
}

TEST(StripJpeg, AppendedPicturesKeepTheirPlaceAndLoseTheirMetadata) {
  const Bytes app1 = seg(0xE1, exif(true, 6));
  const Bytes com = seg(0xFE, "camera");
  // In an appended picture, metadata is overwritten with as many FF bytes instead of being cut
  // out, so lengths and offsets within the appended data stay valid. FF may precede any JPEG
  // marker as fill, so the picture remains readable.
  const Bytes fill_app1(app1.size(), '\xFF');
  const Bytes fill_com(com.size(), '\xFF');
  // Entropy data with stuffed zeros, RST and fill bytes, then a second
  // scan after a table segment whose payload holds FF D9.
  const Bytes scans = kSos + Bytes("\xFF\xFF\x01", 3) + seg(0xC4, Bytes("\xFF\xD9\x00", 3)) + kSos;
  const Bytes preview = kSoi + app1 + kDqt + com + kSof + kSos + kEoi;
  const Bytes preview_out = kSoi + fill_app1 + kDqt + fill_com + kSof + kSos + kEoi;
  // The search for pictures stops at the first bytes that do not start one, so the preview behind
  // "tail" keeps its segments. Dropping the first two bytes of `preview` removes its SOI, which
  // makes the rest part of the main picture after SOS, where everything is copied.
  const std::vector<JpegCase> cases = {
      {"one appended picture", kSoi + app1 + kDqt + scans + kEoi + preview,
       kSoi + orientation_segment(6) + kDqt + scans + kEoi + preview_out},
      {"two appended pictures", kSoi + kDqt + kSos + kEoi + preview + preview,
       kSoi + kDqt + kSos + kEoi + preview_out + preview_out},
      {"data after the last picture stays", kSoi + kDqt + kSos + kEoi + preview + "tail" + preview,
       kSoi + kDqt + kSos + kEoi + preview_out + "tail" + preview},
      {"an appended picture cut short is kept as it is", kSoi + kDqt + kSos + kEoi + kSoi + app1 + kDqt,
       kSoi + kDqt + kSos + kEoi + kSoi + fill_app1 + kDqt},
      {"a main picture without EOI is copied to its end", kSoi + kDqt + kSos + preview.substr(2),
       kSoi + kDqt + kSos + preview.substr(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.what;
    // The appended bytes keep their offsets from the end.
    EXPECT_EQ(strip(c.in).size() - c.out.size(), 0u) << c.what;
  }
}

// Each input ends or breaks before SOS or EOI is reached. Nothing is removed then, not even an
// APP1 that was already passed. A length of 1 is impossible because the field counts itself, and
// 0x40 promises 62 payload bytes where two follow.
TEST(StripJpeg, BrokenStructureComesBackUnchanged) {
  const Bytes app1_6 = seg(0xE1, exif(true, 6));
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"SOI alone", kSoi},
      {"ends after the last segment", kSoi + kApp0 + app1_6 + kDqt},
      {"no FF after SOI", kSoi + "\x00\x10JFIF"s},
      {"segment length below 2", kSoi + Bytes("\xFF\xDB\x00\x01", 4) + kSos},
      {"segment runs past the end", kSoi + Bytes("\xFF\xDB\x00\x40\x01\x02", 6)},
      {"ends inside a marker", kSoi + kDqt + "\xFF"},
      {"ends after RST", kSoi + kDqt + Bytes("\xFF\xD0", 2)},
      {"fewer than 4 bytes for a segment", kSoi + kDqt + Bytes("\xFF\xDB\x00", 3)},
  };
  for (const auto& [what, in] : cases) {
    EXPECT_EQ(strip(in), in) << what;
    EXPECT_EQ(outcome(in), StripOutcome::Unwalkable) << what;
  }
}

Bytes png_chunk(const char* type, const Bytes& data) {
  // The length counts the data alone, without type and CRC. The last four bytes are the same for
  // every chunk and no real CRC, so kept chunks match only if theirs is copied and neither
  // verified nor recomputed.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + Bytes("\xDE\xAD\xBE\xEF", 4);
}

const Bytes kPngSig("\x89PNG\r\n\x1A\n", 8);

TEST(StripPng, Table) {
  const Bytes ihdr = png_chunk("IHDR", Bytes(13, '\x01'));
  const Bytes idat = png_chunk("IDAT", "pixels");
  const Bytes iend = png_chunk("IEND", "");
  // eXIf holds the bare TIFF data, so the six-byte Exif prefix is cut off. Its orientation 6 is
  // dropped too: unlike JPEG, the expected PNG gets no replacement.
  const Bytes meta = png_chunk("tEXt", "Comment\0hi"s) + png_chunk("zTXt", "z") + png_chunk("iTXt", "i") +
                     png_chunk("tIME", "1234567") + png_chunk("eXIf", exif(false, 6).substr(6));
  const Bytes kept = png_chunk("iCCP", "icc") + png_chunk("pHYs", "123456789");
  const std::vector<JpegCase> cases = {
      {"metadata chunks go, others keep their CRC", kPngSig + ihdr + meta + kept + idat + iend + "after",
       kPngSig + ihdr + kept + idat + iend},
      {"ends on a chunk boundary without IEND", kPngSig + ihdr + meta + idat, kPngSig + ihdr + idat},
      {"signature alone", kPngSig, kPngSig},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.what;
    EXPECT_EQ(outcome(c.in), StripOutcome::Stripped) << c.what;
  }
  // The first input promises 64 data bytes but has two; the second ends inside a length field.
  for (const Bytes& broken : {kPngSig + ihdr + Bytes("\0\0\0\x40IDATab", 10), kPngSig + ihdr + "\0\0\0"s}) {
    EXPECT_EQ(strip(broken), broken);
    EXPECT_EQ(outcome(broken), StripOutcome::Unwalkable);
  }
}

Bytes webp_chunk(const char* fourcc, const Bytes& data) {
  Bytes out = fourcc + le32(static_cast<std::uint32_t>(data.size())) + data;
  // Chunks are padded to an even length, and the size field leaves the padding out: "icc" is
  // stored with size 3 but takes 8 + 3 + 1 = 12 bytes.
  if (data.size() % 2) out.push_back('\0');
  return out;
}

// The size is a parameter so that inputs can carry a wrong one, such as 999 or 0, and show that it
// is recomputed.
Bytes riff(std::uint32_t size_field, const Bytes& chunks) { return "RIFF" + le32(size_field) + "WEBP" + chunks; }

TEST(StripWebp, Table) {
  // In the flags byte 0x08 announces EXIF and 0x04 XMP. Both must be cleared along with their
  // chunks, which leaves 0x20 for the ICC profile.
  const Bytes vp8x_in = webp_chunk("VP8X", Bytes("\x2C\0\0\0\x0F\0\0\x0F\0\0", 10));
  const Bytes vp8x_out = webp_chunk("VP8X", Bytes("\x20\0\0\0\x0F\0\0\x0F\0\0", 10));
  const Bytes iccp = webp_chunk("ICCP", "icc");
  const Bytes anim = webp_chunk("ANIM", Bytes(6, '\0'));
  const Bytes rest = webp_chunk("EXIF", exif(true, 6).substr(6)) + webp_chunk("XMP ", "<x:xmpmeta/>");
  const Bytes kept = vp8x_out + iccp + anim;
  // The RIFF size covers "WEBP" and the chunks: 4 + 18 + 12 + 14 = 48 in the first case. A cut-off
  // last chunk keeps its own size field and gets no padding, so the third case ends with the odd
  // size 4 + 12 + 11 = 27.
  const std::vector<JpegCase> cases = {
      {"flags 0x2C become 0x20, EXIF and XMP go, size is fixed",
       riff(999, vp8x_in + iccp + anim + rest), riff(static_cast<std::uint32_t>(4 + kept.size()), kept)},
      {"exactly 12 bytes get size 4", riff(0, ""), riff(4, "")},
      {"a last chunk past the end is copied as far as it goes",
       riff(0, iccp + Bytes("VP8 \x20\0\0\0abc", 11)),
       riff(static_cast<std::uint32_t>(4 + iccp.size() + 11), iccp + Bytes("VP8 \x20\0\0\0abc", 11))},
      {"VP8X with only its header keeps it", riff(0, Bytes("VP8X\x0A\0\0\0", 8)),
       riff(12, Bytes("VP8X\x0A\0\0\0", 8))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.what;
    EXPECT_EQ(outcome(c.in), StripOutcome::Stripped) << c.what;
  }
  // Three bytes are too few for an eight-byte chunk header, so even the wrong RIFF size is left as
  // it was.
  const Bytes leftover = riff(0, iccp + "abc");
  EXPECT_EQ(strip(leftover), leftover);
  EXPECT_EQ(outcome(leftover), StripOutcome::Unwalkable);
}

// A signature must be complete to count: six of the eight PNG bytes or "WEB" without its last
// letter are NotAnImage. SOI alone is recognised as JPEG but cannot be walked.
TEST(StripOther, IsReturnedUnchanged) {
  const std::vector<std::pair<Bytes, StripOutcome>> cases = {
      {"", StripOutcome::NotAnImage},
      {"\xFF", StripOutcome::NotAnImage},
      {"GIF89a\x01\0\x01\0\0\0\0;"s, StripOutcome::NotAnImage},
      {"%PDF-1.7\n%\xE2\xE3", StripOutcome::NotAnImage},
      {"just some text", StripOutcome::NotAnImage},
      {"\x89PNG\r\n", StripOutcome::NotAnImage},
      {"RIFF\0\0\0\0WAVEfmt "s, StripOutcome::NotAnImage},
      {"RIFF\0\0\0\0WEB"s, StripOutcome::NotAnImage},
      {kSoi, StripOutcome::Unwalkable},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(strip(in), in);
    EXPECT_EQ(outcome(in), expected) << in;
  }
}

TEST(PlanReader, SmallBlocksGiveTheSameBytesAsAWholeRead) {
  const Bytes in = kSoi + kApp0 + seg(0xE1, exif(true, 6)) + kDqt + kSof + kDht + kSos + kEoi;
  auto bytes = v(in);
  StripPlan plan = plan_strip(bytes);
  const Bytes whole = s(assemble(plan, bytes));
  // The picture has 181 bytes, so no block takes it in one read, and the small ones also split the
  // inserted 36-byte segment.
  for (std::size_t block : {1u, 3u, 7u, 64u}) {
    PlanReader reader(plan, bytes);
    Bytes got;
    // The buffer is reused, so only the first n bytes of each read count; a result of zero ends
    // the loop.
    std::vector<std::uint8_t> buf(block);
    while (std::size_t n = reader.read(buf)) got.append(buf.begin(), buf.begin() + static_cast<long>(n));
    EXPECT_EQ(got, whole) << block;
  }
  // The size is known from the plan before any byte is read, and it must match what the reader
  // delivers.
  EXPECT_EQ(plan.size, whole.size());
}

}  // namespace
}  // namespace orvanta::files
