// A 24-bit colour and its text form "#rrggbb".
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace orvanta {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Color&) const = default;
};

// The text that was refused, kept whole.
struct ColorError {
  std::string text;
};

// Exactly "#" and six hexadecimal digits (either case): r, g, b.
Result<Color, ColorError> parse_color(std::string text);
// "#" and six lower-case hexadecimal digits.
std::string color_to_string(Color c);
// The decoding failure text of a refused colour:
// "ungültige Farbe {}, erwartet #rrggbb".
std::string color_error(const ColorError& e);

}  // namespace orvanta
