/*
 * Converts between raw bytes and their percent-encoded form in one pass each way, with no state
 * between calls. Decoding never looks again at a byte it has produced.
 */
#include "core/percent.hpp"

#include "core/hex.hpp"

namespace orvanta {

std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Too few bytes after the "%" count as a bad digit: in "a%2", i + 2 is 3 and the size is 3.
    // The second digit is read only when the first was valid.
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo < 0) {
      if (stray == StrayPercent::Fail) return std::nullopt;
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // As unsigned, 0xFF gives the indexes 15 and 15 below; a signed char would give a negative
    // one.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace orvanta
