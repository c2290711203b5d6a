/*
 * Tests the H.264 byte stream helpers: splitting into NAL units, emulation prevention, Exp-Golomb
 * codes, and the SPS rewrite that puts one fixed video signal type into the VUI. Inputs are built
 * bit by bit: sps_head or sps_with_vui writes the fields, nal escapes them behind a header byte,
 * and annexb joins units with start codes. read_vui reads a rewritten SPS back, starting from the
 * bit position of the VUI flag that the test noted while building. Builders and reader use the
 * same bit and escape helpers that are under test, so the literal byte tables are what pins those
 * down independently.
 */
#include "capture/annexb.hpp"

#include <gtest/gtest.h>

namespace orvanta::capture {
namespace {

using B = std::vector<std::uint8_t>;

// Writes an unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its
// first. For 7, x is 8 and len is 3, giving 000 1000. v must stay below UINT32_MAX, where v + 1
// would wrap to 0.
void ue(BitWriter& w, std::uint32_t v) {
  std::uint32_t x = v + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  w.put_bits(0, len);
  w.put_bits(x, len + 1);
}

// The defaults describe a Baseline profile stream at level 3.1, and a test overrides only the
// fields it is about. Designated initializers must follow the order of declaration here.
struct SpsHead {
  std::uint32_t profile = 66;
  std::uint32_t constraints = 0xC0;
  std::uint32_t level = 31;
  std::uint32_t sps_id = 0;
  bool scaling_matrix = false;
  std::uint32_t poc_type = 2;
};

// The SPS fields up to (not including) vui_parameters_present_flag.
BitWriter sps_head(const SpsHead& h) {
  // The writer is returned without a stop bit. Callers take bit_count() as the position of the VUI
  // flag, then append that flag and the rest themselves.
  BitWriter w;
  w.put_bits(h.profile, 8);
  w.put_bits(h.constraints, 8);
  w.put_bits(h.level, 8);
  ue(w, h.sps_id);
  // High profile has extra fields here that Baseline does not carry: chroma format, the two bit
  // depths stored minus 8, a bypass flag and the scaling matrix flag.
  if (h.profile == 100) {
    ue(w, 1);  // chroma_format_idc 4:2:0
    ue(w, 0);
    ue(w, 0);
    w.put_bit(false);
    w.put_bit(h.scaling_matrix);
    if (h.scaling_matrix) w.put_bits(0, 8);  // list flags, all absent
  }
  ue(w, 0);  // log2_max_frame_num_minus4
  ue(w, h.poc_type);
  if (h.poc_type == 0) ue(w, 2);
  if (h.poc_type == 1) {
    w.put_bit(false);
    ue(w, 1);
    ue(w, 2);
    // This 2 is the length of the offset cycle, so exactly two offsets have to follow it.
    ue(w, 2);
    ue(w, 3);
    ue(w, 4);
  }
  ue(w, 1);   // max_num_ref_frames
  w.put_bit(false);
  // Sizes are stored in macroblocks of 16, minus one: (79 + 1) * 16 = 1280 and (44 + 1) * 16 =
  // 720.
  ue(w, 79);  // 1280 wide
  ue(w, 44);  // 720 high
  w.put_bit(true);   // frame_mbs_only
  w.put_bit(true);   // direct_8x8_inference
  w.put_bit(false);  // no cropping
  return w;
}

// The NAL unit (header 0x67) with emulation prevention.
B nal(const BitWriter& w) {
  B out{0x67};
  // The header byte stays outside the escaping; as it is not zero, it cannot be part of a run of
  // zeros.
  B esc = escape_rbsp(w.bytes());
  out.insert(out.end(), esc.begin(), esc.end());
  return out;
}

// The default is the four-byte code that rewritten output carries. Tests pass the three-byte code
// for input where they want to see it replaced.
B annexb(std::initializer_list<B> units, B start = {0, 0, 0, 1}) {
  B out;
  for (const auto& u : units) {
    out.insert(out.end(), start.begin(), start.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// What read_vui found. A field whose presence flag was clear keeps its zero, so a zero means
// something only together with its flag.
struct Vui {
  bool present = false;
  std::uint32_t aspect_idc = 0, sar_w = 0, sar_h = 0;
  bool overscan = false, overscan_appropriate = false;
  bool signal = false;
  std::uint32_t format = 0, full_range = 0, primaries = 0, transfer = 0, matrix = 0;
  bool colour = false;
  bool chroma_loc = false;
  std::uint32_t loc_top = 0, loc_bottom = 0;
  bool timing = false;
  std::uint32_t units = 0, scale = 0, fixed = 0;
  bool nal_hrd = false, vcl_hrd = false, pic_struct = false, restriction = false;
  std::uint32_t restriction_fields[7] = {};
  std::size_t stop = 0;  // bit position of the stop bit
};

// Reads a rewritten SPS back from the bit position of its VUI flag.
Vui read_vui(const B& unit, std::size_t vui_pos) {
  B rbsp = unescape_rbsp(ByteView(unit).subspan(1));
  BitReader r(rbsp);
  // Skips to the flag in reads of at most 32 bits, remainder first: position 70 takes 6 bits, then
  // 32 twice. The expectation is that the bits exist, not that they are set.
  EXPECT_TRUE(r.bits(static_cast<int>(vui_pos % 32)));
  for (std::size_t i = 0; i < vui_pos / 32; ++i) EXPECT_TRUE(r.bits(32));
  Vui v;
  v.present = *r.bits(1);
  if (!v.present) return v;
  if (*r.bits(1)) {
    v.aspect_idc = *r.bits(8);
    // 255 means that the aspect ratio follows as an explicit width and height.
    if (v.aspect_idc == 255) {
      v.sar_w = *r.bits(16);
      v.sar_h = *r.bits(16);
    }
  }
  v.overscan = *r.bits(1);
  if (v.overscan) v.overscan_appropriate = *r.bits(1);
  v.signal = *r.bits(1);
  if (v.signal) {
    v.format = *r.bits(3);
    v.full_range = *r.bits(1);
    v.colour = *r.bits(1);
    if (v.colour) {
      v.primaries = *r.bits(8);
      v.transfer = *r.bits(8);
      v.matrix = *r.bits(8);
    }
  }
  v.chroma_loc = *r.bits(1);
  if (v.chroma_loc) {
    v.loc_top = *r.exp_golomb();
    v.loc_bottom = *r.exp_golomb();
  }
  v.timing = *r.bits(1);
  if (v.timing) {
    v.units = *r.bits(32);
    v.scale = *r.bits(32);
    v.fixed = *r.bits(1);
  }
  // HRD parameters would follow a set flag and are not parsed here, so this reader suits only
  // streams with both flags clear.
  v.nal_hrd = *r.bits(1);
  v.vcl_hrd = *r.bits(1);
  v.pic_struct = *r.bits(1);
  v.restriction = *r.bits(1);
  if (v.restriction) {
    v.restriction_fields[0] = *r.bits(1);
    for (int i = 1; i < 7; ++i) v.restriction_fields[i] = *r.exp_golomb();
  }
  v.stop = r.position();
  // The end is checked strictly: one stop bit, zeros up to the byte boundary, then nothing. Bits
  // left over from the old SPS would show up here.
  EXPECT_EQ(*r.bits(1), 1u) << "stop bit";
  while (r.position() % 8) EXPECT_EQ(*r.bits(1), 0u);
  EXPECT_EQ(r.position(), r.size()) << "nothing after the stop byte";
  return v;
}

// The values the rewrite must write whatever was there before: format unspecified, limited range,
// BT.709 primaries and matrix, and the sRGB transfer curve.
void expect_fixed_signal(const Vui& v) {
  EXPECT_TRUE(v.signal);
  EXPECT_EQ(v.format, 5u);
  EXPECT_EQ(v.full_range, 0u);
  EXPECT_TRUE(v.colour);
  EXPECT_EQ(v.primaries, 1u);
  EXPECT_EQ(v.transfer, 13u);
  EXPECT_EQ(v.matrix, 1u);
}

TEST(SplitNalUnits, EdgeCases) {
  struct Case {
    const char* name;
    B data;
    std::vector<B> units;
  };
  // Zeros in front of a start code or at the end belong to the framing and not to the unit, and
  // empty units are dropped. 0 0 2 inside a unit is no start code, so it stays.
  const Case cases[] = {
      {"empty", {}, {}},
      {"too short", {0, 0}, {}},
      {"start code alone", {0, 0, 1}, {}},
      {"one unit", {0, 0, 1, 0x65, 0x88}, {{0x65, 0x88}}},
      {"garbage, four-byte codes, trailing zeros",
       {0xAA, 0xBB, 0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68, 0x22, 0, 0},
       {{0x67, 0x11}, {0x68, 0x22}}},
      {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"no start code", {1, 2, 3, 4}, {}},
      {"inner zeros kept", {0, 0, 1, 0x41, 0, 0, 2, 5}, {{0x41, 0, 0, 2, 5}}},
  };
  for (const auto& c : cases) {
    auto got = split_nal_units(c.data);
    std::vector<B> units;
    for (auto u : got) units.emplace_back(u.begin(), u.end());
    EXPECT_EQ(units, c.units) << c.name;
  }
}

TEST(EmulationPrevention, EscapeAndUnescape) {
  struct Case {
    B rbsp, escaped;
  };
  // A 3 goes in before any byte of 0 to 3 that follows two zeros, and the count of zeros then
  // starts anew, so five zeros gain two of them. Two zeros at the very end, as in the last row,
  // gain none.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 3, 0}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 2}, {0, 0, 3, 2}},
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{5, 0, 0, 1, 0, 0}, {5, 0, 0, 3, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_rbsp(c.rbsp), c.escaped);
    EXPECT_EQ(unescape_rbsp(c.escaped), c.rbsp);
  }
}

TEST(ExpGolomb, ValuesAndLimits) {
  BitWriter w;
  for (std::uint32_t v : {0u, 1u, 2u, 7u, 255u, 65535u}) ue(w, v);
  w.put_bit(true);
  BitReader r(w.bytes());
  for (std::uint32_t v : {0u, 1u, 2u, 7u, 255u, 65535u}) EXPECT_EQ(r.exp_golomb(), v);
  // 32 leading zeros are refused; a code cut by the end is refused.
  B zeros(5, 0);
  zeros.push_back(0xFF);
  EXPECT_FALSE(BitReader(zeros).exp_golomb().has_value());
  B cut{0x00, 0x01};  // 15 zeros, a one, then nothing
  EXPECT_FALSE(BitReader(cut).exp_golomb().has_value());
}

TEST(RewriteSps, WithoutVuiGainsSignalTypeBlock) {
  // Each order count type puts different fields in front of the VUI, and the rewrite has to walk
  // them correctly to find the flag.
  for (std::uint32_t poc : {0u, 1u, 2u}) {
    BitWriter head = sps_head({.poc_type = poc});
    const std::size_t p = head.bit_count();
    BitWriter w = head;
    w.put_bit(false);  // no VUI
    w.put_bit(true);   // stop bit
    B unit = nal(w);
    auto out = rewrite_sps(unit);
    ASSERT_TRUE(out.has_value()) << "poc " << poc;
    EXPECT_EQ((*out)[0], 0x67);
    Vui v = read_vui(*out, p);
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.aspect_idc, 0u);
    EXPECT_FALSE(v.overscan);
    expect_fixed_signal(v);
    EXPECT_FALSE(v.chroma_loc || v.timing || v.nal_hrd || v.vcl_hrd || v.pic_struct || v.restriction);
    // One VUI flag, two clear flags for aspect and overscan, 30 bits of signal type (1 + 3 + 1 + 1
    // + 24) and six clear flags after it.
    EXPECT_EQ(v.stop, p + 1 + 2 + 30 + 6);
    // The fields before the VUI are untouched.
    B rbsp = unescape_rbsp(ByteView(*out).subspan(1));
    // Only the first p bits are compared, because the last byte of head may be filled up with
    // padding.
    BitReader a(rbsp), b(head.bytes());
    for (std::size_t i = 0; i < p; ++i) ASSERT_EQ(a.bit_at(i), b.bit_at(i)) << "bit " << i;
  }
}

// A VUI with everything the encoder may have written around the signal type.
B sps_with_vui(bool colour, std::size_t* vui_pos) {
  BitWriter w = sps_head({});
  *vui_pos = w.bit_count();
  w.put_bit(true);
  w.put_bit(true);  // aspect ratio
  w.put_bits(255, 8);
  w.put_bits(4, 16);
  w.put_bits(3, 16);
  w.put_bit(true);  // overscan
  w.put_bit(true);
  w.put_bit(true);  // video signal type
  // Format 2, full range and the colour codes of 6 all differ from what expect_fixed_signal wants,
  // so a block copied through unchanged is caught.
  w.put_bits(2, 3);
  w.put_bit(true);
  w.put_bit(colour);
  if (colour) w.put_bits(0x060606, 24);
  w.put_bit(true);  // chroma location
  ue(w, 1);
  ue(w, 2);
  w.put_bit(true);  // timing
  w.put_bits(1001, 32);
  w.put_bits(60000, 32);
  w.put_bit(true);
  w.put_bit(false);  // nal hrd
  w.put_bit(false);  // vcl hrd
  w.put_bit(false);  // pic struct
  w.put_bit(true);   // bitstream restriction
  w.put_bit(true);
  for (std::uint32_t v : {0u, 0u, 16u, 16u, 0u, 1u}) ue(w, v);
  w.put_bit(true);  // stop bit
  return nal(w);
}

TEST(RewriteSps, ExistingVuiKeepsEverythingButTheSignalType) {
  // Without colour the old signal block is 24 bits shorter. The fields behind it read back
  // correctly only if the rewrite skips exactly the bits that were there.
  for (bool colour : {true, false}) {
    std::size_t p = 0;
    B unit = sps_with_vui(colour, &p);
    auto out = rewrite_sps(unit);
    ASSERT_TRUE(out.has_value()) << colour;
    Vui v = read_vui(*out, p);
    EXPECT_EQ(v.aspect_idc, 255u);
    EXPECT_EQ(v.sar_w, 4u);
    EXPECT_EQ(v.sar_h, 3u);
    EXPECT_TRUE(v.overscan && v.overscan_appropriate);
    expect_fixed_signal(v);
    EXPECT_TRUE(v.chroma_loc);
    EXPECT_EQ(v.loc_top, 1u);
    EXPECT_EQ(v.loc_bottom, 2u);
    EXPECT_TRUE(v.timing);
    EXPECT_EQ(v.units, 1001u);
    EXPECT_EQ(v.scale, 60000u);
    EXPECT_EQ(v.fixed, 1u);
    EXPECT_TRUE(v.restriction);
    // First the flag, then the six codes 0, 0, 16, 16, 0, 1 that sps_with_vui wrote.
    const std::uint32_t want[7] = {1, 0, 0, 16, 16, 0, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v.restriction_fields[i], want[i]) << i;
  }
}

TEST(RewriteSps, RefusedUnitsStayUnchanged) {
  // This unit is complete. It differs from the accepted one in the High profile test only by the
  // matrix flag and its eight list flags, so those must cause the refusal.
  BitWriter scaling = sps_head({.profile = 100, .scaling_matrix = true});
  scaling.put_bit(false);
  scaling.put_bit(true);
  std::size_t p = 0;
  B truncated = sps_with_vui(true, &p);
  // p is 60, so ten bytes keep the header and 72 bits, which ends two bits into the aspect width.
  // Zeros at the end must go too, since splitting the access unit would strip them and the
  // comparison below would fail.
  truncated.resize(p / 8 + 3);
  while (truncated.back() == 0) truncated.pop_back();
  struct Case {
    const char* name;
    B unit;
  };
  const Case cases[] = {
      {"header byte only", {0x67}},
      {"rbsp under four bytes", {0x67, 0x42, 0xC0, 0x1F}},
      {"scaling matrices", nal(scaling)},
      {"truncated inside the VUI", truncated},
      {"exp-Golomb code of 32 zeros", {0x67, 0x42, 0, 0x1F, 0, 0, 3, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rewrite_sps(c.unit).has_value()) << c.name;
    // In an access unit the unit is kept as it was, behind a four-byte code.
    B au = annexb({c.unit, {0x68, 0xCE}}, {0, 0, 1});
    EXPECT_EQ(rewrite_access_unit(au), annexb({c.unit, {0x68, 0xCE}})) << c.name;
  }
}

TEST(RewriteSps, HighProfileWithoutScalingMatricesIsRewritten) {
  BitWriter w = sps_head({.profile = 100});
  const std::size_t p = w.bit_count();
  w.put_bit(false);
  w.put_bit(true);
  auto out = rewrite_sps(nal(w));
  ASSERT_TRUE(out.has_value());
  expect_fixed_signal(read_vui(*out, p));
}

TEST(RewriteSps, EscapedInputIsParsedAndOutputEscaped) {
  // Level 0 and a long sps id put 00 00 02 into the RBSP: the unit carries
  // 00 00 03 02 and the rewrite must read through it and escape again.
  BitWriter w = sps_head({.constraints = 0, .level = 0, .sps_id = 63});
  const std::size_t p = w.bit_count();
  w.put_bit(false);
  w.put_bit(true);
  B unit = nal(w);
  ASSERT_EQ(B(unit.begin(), unit.begin() + 6), (B{0x67, 0x42, 0, 0, 3, 2}));
  auto out = rewrite_sps(unit);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(B(out->begin(), out->begin() + 6), (B{0x67, 0x42, 0, 0, 3, 2}));
  expect_fixed_signal(read_vui(*out, p));
}

TEST(RewriteAccessUnit, SpsPpsIdrGetFourByteCodes) {
  BitWriter w = sps_head({});
  w.put_bit(false);
  w.put_bit(true);
  B sps = nal(w);
  B pps{0x68, 0xCE, 0x3C, 0x80};
  B idr{0x65, 0x88, 0x84, 0x00, 0x21};
  B au = annexb({sps, pps, idr}, {0, 0, 1});
  au.insert(au.begin(), {0x99, 0x98});  // garbage before the first code
  au.insert(au.end(), {0, 0});          // trailing zeros
  B out = rewrite_access_unit(au);
  auto units = split_nal_units(out);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(B(units[1].begin(), units[1].end()), pps);
  EXPECT_EQ(B(units[2].begin(), units[2].end()), idr);
  EXPECT_EQ(B(units[0].begin(), units[0].end()), *rewrite_sps(sps));
  // Comparing the whole output also shows that the garbage and the trailing zeros are gone.
  EXPECT_EQ(out, annexb({*rewrite_sps(sps), pps, idr}));
  EXPECT_TRUE(has_sps_nal(out));
  EXPECT_TRUE(has_idr_nal(out));
}

TEST(RewriteAccessUnit, WithoutSpsIsAnExactCopy) {
  // Garbage, mixed start code lengths and trailing zeros all survive here; they are tidied only
  // when there is an SPS to rewrite.
  B au{0x99, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B, 0, 0};
  EXPECT_EQ(rewrite_access_unit(au), au);
  EXPECT_FALSE(has_sps_nal(au));
  EXPECT_FALSE(has_idr_nal(au));
}

TEST(RewriteAccessUnit, EverySpsIsRewritten) {
  BitWriter a = sps_head({.sps_id = 0});
  BitWriter b = sps_head({.sps_id = 1});
  // Pointers, because a list of the writers themselves would hold copies and the bits would never
  // reach a and b.
  for (BitWriter* w : {&a, &b}) {
    w->put_bit(false);
    w->put_bit(true);
  }
  B out = rewrite_access_unit(annexb({nal(a), nal(b)}));
  EXPECT_EQ(out, annexb({*rewrite_sps(nal(a)), *rewrite_sps(nal(b))}));
  // The comparison above would also hold if the rewrite changed nothing, so this rules that out.
  EXPECT_NE(*rewrite_sps(nal(a)), nal(a));
}

TEST(ExtractParameterSets, FirstSpsAndFirstPpsAnywhere) {
  B sps1{0x67, 1}, sps2{0x67, 2}, pps1{0x68, 1}, pps2{0x68, 2}, idr{0x65, 9};
  // The PPS comes first in the input, yet the SPS must lead the result. The payloads are single
  // bytes and no valid sets, so the choice can rest only on the unit type in the header byte.
  EXPECT_EQ(extract_parameter_sets(annexb({pps1, idr, sps1, sps2, pps2}, {0, 0, 1})),
            annexb({sps1, pps1}));
  // Both kinds are required; one alone gives nothing.
  EXPECT_FALSE(extract_parameter_sets(annexb({sps1, idr})).has_value());
  EXPECT_FALSE(extract_parameter_sets(annexb({pps1, idr})).has_value());
  EXPECT_FALSE(extract_parameter_sets({}).has_value());
}

}  // namespace
}  // namespace orvanta::capture
