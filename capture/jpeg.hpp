// JPEG thumbnails of captured pictures for the source picker.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frame.hpp"

namespace orvanta::capture {

// Scales the frame to fit the bound and encodes it as a baseline JPEG of
// quality 75 without chroma subsampling; nothing for an unusable frame.
std::optional<std::vector<std::uint8_t>> encode_jpeg_thumbnail(const MemoryFrame& frame,
                                                               std::uint32_t bound_width,
                                                               std::uint32_t bound_height);

}  // namespace orvanta::capture
