/*
 * Splits H.264 byte streams into NAL units and replaces the colour description in each SPS.
 * rewrite_access_unit passes every SPS to rewrite_sps, which removes the escaping, walks the
 * fields with a BitReader, copies the bits around the colour block into a BitWriter and escapes
 * the result again. An SPS that cannot be rewritten is passed on with its own bytes. The units
 * from split_nal_units are views into the caller's data, which must outlive them.
 */
#include "capture/annexb.hpp"

#include <algorithm>

namespace orvanta::capture {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

bool has_type(ByteView data, std::uint8_t type) {
  for (ByteView u : split_nal_units(data)) {
    // The low five bits of the header byte are the unit type: 0x67 gives 7, an SPS. Reading u[0]
    // relies on split_nal_units dropping empty units.
    if ((u[0] & 0x1F) == type) return true;
  }
  return false;
}

// Copies the half-open range [from, to) without moving the reader. bit_at checks no bounds, so
// `to` must not exceed r.size().
void copy_bits(BitWriter& w, const BitReader& r, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) w.put_bit(r.bit_at(i));
}

// 1, video format 5, limited range, colour description (1, 13, 1): 30 bits.
void write_video_signal_type(BitWriter& w) {
  w.put_bit(true);
  w.put_bits(5, 3);
  w.put_bit(false);
  w.put_bit(true);
  w.put_bits(1, 8);
  w.put_bits(13, 8);
  w.put_bits(1, 8);
}

// Profiles whose SPS has extra chroma, bit depth and scaling fields after its id. A wrong answer
// here would shift every later read.
bool is_high_profile(std::uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

void BitWriter::put_bit(bool bit) {
  // Each new byte starts as zero, so unused low bits of the last one are already valid padding.
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
  ++bits_;
}

void BitWriter::put_bits(std::uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) put_bit((value >> i) & 1);
}

std::optional<std::uint32_t> BitReader::bits(int count) {
  // Checked before anything is read, so a failed read leaves the position alone. A count of 0
  // succeeds with 0, which exp_golomb needs for the one-bit code.
  if (pos_ + count > size()) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 1) | (bit_at(pos_++) ? 1 : 0);
  return v;
}

std::optional<std::uint32_t> BitReader::exp_golomb() {
  int zeros = 0;
  for (;;) {
    auto b = bits(1);
    if (!b) return std::nullopt;
    if (*b) break;
    // At most 31 leading zeros keep the shift below valid and the result within 32 bits.
    if (++zeros >= 32) return std::nullopt;
  }
  auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  // For 00101 there are two zeros and the rest is 1, so the value is 3 + 1 = 4.
  return ((std::uint32_t{1} << zeros) - 1) + *rest;
}

std::vector<ByteView> split_nal_units(ByteView data) {
  std::vector<ByteView> units;
  const std::size_t n = data.size();
  if (n < 3) return units;
  std::vector<std::size_t> starts;  // positions of the 00 00 01 of each start code
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k] + 3;
    // A unit runs to the next 00 00 01. The extra zero of a four-byte start code thus lands at its
    // end and is trimmed by the loop below: 67 AA 00 | 00 00 01 gives 67 AA.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
  }
  return units;
}

Bytes unescape_rbsp(ByteView payload) {
  Bytes out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::uint8_t b : payload) {
    // Only a 3 after two zeros is dropped: 00 00 03 01 becomes 00 00 01.
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes escape_rbsp(ByteView rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // Resetting before b is counted lets b itself start a new run: four zeros become 00 00 03 00
    // 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<Bytes> rewrite_sps(ByteView unit) {
  if (unit.size() <= 1) return std::nullopt;
  const Bytes rbsp = unescape_rbsp(unit.subspan(1));
  if (rbsp.size() < 4) return std::nullopt;
  BitReader r(rbsp);
  auto profile = r.bits(8);
  // These tests ask whether a field could be read, not what it holds; a field of value 0 passes.
  // Most fields are read only to reach the right position.
  if (!profile || !r.bits(8) || !r.bits(8) || !r.exp_golomb()) return std::nullopt;
  if (is_high_profile(*profile)) {
    auto chroma_format = r.exp_golomb();
    if (!chroma_format) return std::nullopt;
    if (*chroma_format == 3 && !r.bits(1)) return std::nullopt;
    if (!r.exp_golomb() || !r.exp_golomb() || !r.bits(1)) return std::nullopt;
    auto scaling = r.bits(1);
    // Scaling lists are not walked, so the position after them would be unknown.
    if (!scaling || *scaling) return std::nullopt;
  }
  if (!r.exp_golomb()) return std::nullopt;
  auto poc_type = r.exp_golomb();
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!r.exp_golomb()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.bits(1) || !r.exp_golomb() || !r.exp_golomb()) return std::nullopt;
    auto cycle = r.exp_golomb();
    if (!cycle) return std::nullopt;
    // The count comes from the stream and may be huge, but each pass consumes at least one bit, so
    // the loop ends with the data.
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!r.exp_golomb()) return std::nullopt;
    }
  }
  if (!r.exp_golomb() || !r.bits(1) || !r.exp_golomb() || !r.exp_golomb()) return std::nullopt;
  auto frame_mbs_only = r.bits(1);
  if (!frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !r.bits(1)) return std::nullopt;
  if (!r.bits(1)) return std::nullopt;
  auto cropping = r.bits(1);
  if (!cropping) return std::nullopt;
  if (*cropping) {
    for (int i = 0; i < 4; ++i) {
      if (!r.exp_golomb()) return std::nullopt;
    }
  }
  // p is the position of the VUI flag. Everything before it is copied unchanged and the flag
  // itself is always written as 1, which is why copying resumes at p + 1.
  const std::size_t p = r.position();
  auto vui = r.bits(1);
  if (!vui) return std::nullopt;

  BitWriter w;
  copy_bits(w, r, 0, p);
  w.put_bit(true);
  if (!*vui) {
    w.put_bit(false);  // aspect_ratio_info_present_flag
    w.put_bit(false);  // overscan_info_present_flag
    write_video_signal_type(w);
    w.put_bits(0, 6);  // chroma location, timing, both HRDs, pic_struct, restriction
  } else {
    auto aspect = r.bits(1);
    if (!aspect) return std::nullopt;
    if (*aspect) {
      auto idc = r.bits(8);
      if (!idc) return std::nullopt;
      if (*idc == 255 && (!r.bits(16) || !r.bits(16))) return std::nullopt;
    }
    auto overscan = r.bits(1);
    if (!overscan) return std::nullopt;
    if (*overscan && !r.bits(1)) return std::nullopt;
    // The old colour block lies between q and rpos and is left out of the copy, whatever its
    // length.
    const std::size_t q = r.position();
    auto signal = r.bits(1);
    if (!signal) return std::nullopt;
    if (*signal) {
      if (!r.bits(3) || !r.bits(1)) return std::nullopt;
      auto colour = r.bits(1);
      if (!colour) return std::nullopt;
      if (*colour && !r.bits(24)) return std::nullopt;
    }
    const std::size_t rpos = r.position();
    // Finds the last 1 bit, the stop bit, by skipping the zero padding. It is not copied, because
    // the new block can change the alignment; a fresh one is written at the end.
    std::size_t s = r.size();
    while (s > 0 && !r.bit_at(s - 1)) --s;
    if (s == 0) return std::nullopt;
    --s;  // the stop bit itself
    // The last 1 bit lies within fields already parsed, so the SPS has no stop bit of its own.
    if (s < rpos) return std::nullopt;
    copy_bits(w, r, p + 1, q);
    write_video_signal_type(w);
    copy_bits(w, r, rpos, s);
  }
  w.put_bit(true);  // stop bit; the rest of its byte stays zero

  Bytes out;
  Bytes escaped = escape_rbsp(w.bytes());
  out.reserve(escaped.size() + 1);
  // The header byte was set aside before unescaping and goes back as it was.
  out.push_back(unit[0]);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

Bytes rewrite_access_unit(ByteView data) {
  auto units = split_nal_units(data);
  bool any_sps = std::any_of(units.begin(), units.end(),
                             [](ByteView u) { return (u[0] & 0x1F) == nal_sps; });
  if (!any_sps) return Bytes(data.begin(), data.end());
  Bytes out;
  out.reserve(data.size() + 16 * units.size());
  for (ByteView u : units) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    std::optional<Bytes> sps;
    if ((u[0] & 0x1F) == nal_sps) sps = rewrite_sps(u);
    // Without a rewritten SPS the unit's original bytes are used, still escaped, so they need no
    // further treatment.
    if (sps) {
      out.insert(out.end(), sps->begin(), sps->end());
    } else {
      out.insert(out.end(), u.begin(), u.end());
    }
  }
  return out;
}

// Takes both sets wherever they stand in the data and copies them without rewriting the SPS.
std::optional<Bytes> extract_parameter_sets(ByteView data) {
  auto units = split_nal_units(data);
  auto sps = std::find_if(units.begin(), units.end(),
                          [](ByteView u) { return (u[0] & 0x1F) == nal_sps; });
  if (sps == units.end()) return std::nullopt;
  auto pps = std::find_if(units.begin(), units.end(),
                          [](ByteView u) { return (u[0] & 0x1F) == nal_pps; });
  if (pps == units.end()) return std::nullopt;
  Bytes out;
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), sps->begin(), sps->end());
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), pps->begin(), pps->end());
  return out;
}

bool has_sps_nal(ByteView data) { return has_type(data, nal_sps); }
bool has_idr_nal(ByteView data) { return has_type(data, nal_idr); }

}  // namespace orvanta::capture
