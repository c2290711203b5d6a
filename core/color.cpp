/*
 * Converts between a colour and its text. Parsing takes digits of either case but writing gives
 * lower case, so "#FF0000" comes back as "#ff0000".
 */
#include "core/color.hpp"

#include "core/hex.hpp"

namespace orvanta {

Result<Color, ColorError> parse_color(std::string text) {
  if (text.size() != 7 || text[0] != '#') return unexpected(ColorError{std::move(text)});
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = hex_digit(text[static_cast<std::size_t>(i) + 1]);
    if (d[i] < 0) return unexpected(ColorError{std::move(text)});
  }
  // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
  return Color{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
               static_cast<std::uint8_t>(d[4] * 16 + d[5])};
}

std::string color_to_string(Color c) {
  static const char* digits = "0123456789abcdef";
  std::string s = "#";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::string color_error(const ColorError& e) { return "ungültige Farbe " + e.text + ", erwartet #rrggbb"; }

}  // namespace orvanta
