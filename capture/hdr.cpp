/*
 * Converts half-float RGBA pictures to 8-bit BGRA. hdr_to_sdr divides each channel by the white
 * level, clips it to 0..1, applies the sRGB curve and rounds to a byte. white_define prints the
 * same floored white level as text, so both work from one value.
 */
#include "capture/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvanta::capture {

// 1000 gives 1.0 and 2500 gives 2.5; zero counts as no level known.
std::optional<float> white_level(std::uint32_t sdr_white_level) {
  if (sdr_white_level == 0) return std::nullopt;
  return static_cast<float>(sdr_white_level) / 1000.0f;
}

// The floor keeps the division in hdr_to_sdr away from zero and negative levels.
float effective_white(float white_level) { return std::max(white_level, 0.1f); }

std::string white_define(float white_level) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(effective_white(white_level)));
  return buf;
}

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts until the implicit leading bit appears, lowering the exponent each time: 0x0200
      // needs one shift and gives 2^-15.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127, so the
    // result is 1.0.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float srgb_encode(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

void hdr_to_sdr(const std::uint16_t* rgba_half, std::size_t source_stride, std::uint32_t width,
                std::uint32_t height, float white_level, std::uint8_t* bgra,
                std::size_t target_stride) {
  float white = effective_white(white_level);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Strides count bytes, hence the step through a byte pointer.
    const auto* src = reinterpret_cast<const std::uint16_t*>(
        reinterpret_cast<const std::uint8_t*>(rgba_half) + y * source_stride);
    std::uint8_t* dst = bgra + y * target_stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t out[3];
      for (int ch = 0; ch < 3; ++ch) {
        float v = half_to_float(src[4 * x + ch]) / white;
        // NaN clips to black like the saturate of a shader.
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        // With white 2.0, an input of 1.0 becomes 0.5, encodes to about 0.735 and is stored as
        // 188.
        out[ch] = static_cast<std::uint8_t>(std::lround(srgb_encode(v) * 255.0f));
      }
      dst[4 * x + 0] = out[2];
      dst[4 * x + 1] = out[1];
      dst[4 * x + 2] = out[0];
      dst[4 * x + 3] = 255;
    }
  }
}

}  // namespace orvanta::capture
