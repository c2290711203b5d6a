// H.264 Annex-B byte streams: NAL unit splitting, parameter sets, and the
// rewrite that gives every SPS the colour description of our conversion
// (BT.709 primaries and matrix, sRGB transfer, limited range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::capture {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum NalType : std::uint8_t { nal_idr = 5, nal_sps = 7, nal_pps = 8 };

// NAL units in order, each from its header byte to before the next start
// code, trailing zero bytes removed; empty units are dropped.
std::vector<ByteView> split_nal_units(ByteView data);

// Without an SPS: an exact copy. With one: every unit behind a four-byte
// start code, each SPS with the fixed video signal type block.
Bytes rewrite_access_unit(ByteView data);

// 00 00 00 01, the first SPS, 00 00 00 01, the first PPS; or nothing.
std::optional<Bytes> extract_parameter_sets(ByteView data);

bool has_sps_nal(ByteView data);
bool has_idr_nal(ByteView data);

// Bits written most significant first.
class BitWriter {
 public:
  void put_bit(bool bit);
  void put_bits(std::uint32_t value, int count);
  std::size_t bit_count() const { return bits_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// Reads bits of an RBSP; every read checks the bounds.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}
  std::optional<std::uint32_t> bits(int count);
  std::optional<std::uint32_t> exp_golomb();
  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size() * 8; }
  bool bit_at(std::size_t pos) const { return (data_[pos / 8] >> (7 - pos % 8)) & 1; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Emulation prevention: removed from NAL payloads and inserted back.
Bytes unescape_rbsp(ByteView payload);
Bytes escape_rbsp(ByteView rbsp);

// The SPS unit (with its header byte) with the colour description replaced,
// or nothing when it cannot be parsed or uses scaling matrices.
std::optional<Bytes> rewrite_sps(ByteView unit);

}  // namespace orvanta::capture
