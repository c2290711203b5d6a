/*
 * Turns the percent-encoded name of an upload into UTF-8 text: decode_file_name undoes the
 * encoding and hands the raw bytes to utf8_lossy, which walks them once and puts a replacement
 * character where no valid sequence stands.
 */
#include "sdk/files/percent.hpp"

namespace orvanta::files {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_file_name(std::string_view text) {
  return utf8_lossy(percent_decode(text, StrayPercent::Keep).value_or(std::string()));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Resumes at the byte that did not fit, since it may begin a character: E2 82 41 gives one
    // replacement for two bytes, then "A".
    i += k;
  }
  return out;
}

}  // namespace orvanta::files
