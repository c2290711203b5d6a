// Mapping of a high-dynamic-range desktop picture to SDR: linear light in
// half floats (1.0 at 80 nits) divided by the user's SDR white, clipped, and
// encoded with the sRGB curve into BGRA bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::capture {

// The SDR white as a multiple of 80 nits from the display's white level
// (thousandths of 80 nits); nothing when the level is unknown (0).
std::optional<float> white_level(std::uint32_t sdr_white_level);

// The divisor in force: the white level, at least 0.1.
float effective_white(float white_level);

// The divisor written with four decimals ("2.5000").
std::string white_define(float white_level);

// IEEE half float to float.
float half_to_float(std::uint16_t half);

// The sRGB curve of one linear value in 0..1.
float srgb_encode(float linear);

// Converts `width` x `height` pixels of RGBA half floats (strides in bytes)
// into BGRA bytes with alpha 255.
void hdr_to_sdr(const std::uint16_t* rgba_half, std::size_t source_stride, std::uint32_t width,
                std::uint32_t height, float white_level, std::uint8_t* bgra,
                std::size_t target_stride);

}  // namespace orvanta::capture
