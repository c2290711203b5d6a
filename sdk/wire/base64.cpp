/*
 * Decodes base64 in two passes and encodes it three bytes at a time. The first decoding pass
 * checks and counts the characters before output is allocated, so the second can index the table
 * without checks while it shifts six-bit values through an accumulator. The alphabet is written
 * out twice, for the reverse table and for encoding, and both copies must keep the same order.
 */
#include "sdk/wire/base64.hpp"

namespace orvanta::wire {

namespace {

// Filled at compile time. Bytes outside the alphabet map to -1, "=" among them, so padding has to
// be handled before the lookup.
struct DecodeTable {
  std::int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kTable;
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string symbol_text(const char* what, unsigned byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c == '=') {
      if (pads == 0) {
        // Padding may only stand in the last two places of a quad.
        if (i % 4 < 2) return unexpected(symbol_text("Invalid symbol ", c, i));
        first_pad = i;
      }
      ++pads;
      continue;
    }
    if (kTable.v[c] < 0) return unexpected(symbol_text("Invalid symbol ", c, i));
    // A symbol after padding is blamed on the first "=": "QQ==QQ==" reports byte 61 at offset 2.
    if (pads > 0) return unexpected(symbol_text("Invalid symbol ", '=', first_pad));
    ++symbols;
  }
  if (symbols % 4 == 1) return unexpected("Invalid input length: " + std::to_string(symbols));
  // The sum alone would let two symbols with six pads through, hence the separate limit.
  if ((symbols + pads) % 4 != 0 || pads > 2) return unexpected(std::string("Invalid padding"));
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Padding comes after the symbols, so the first `symbols` characters are all data. "QUI=" holds
  // 16, 20, 8: the second symbol yields byte 65 and leaves 4 in four bits, the third yields 66 and
  // leaves 0 in two.
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable.v[s[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "QR==" yields byte 65 but leaves 1 in the four spare bits, so it is refused at offset 1.
  if (bits > 0 && acc != 0) return unexpected(symbol_text("Invalid last symbol ", s[symbols - 1], symbols - 1));
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    // The missing bytes count as zero, which keeps the spare bits zero as the decoder demands:
    // byte 65 gives "QQ==".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace orvanta::wire
