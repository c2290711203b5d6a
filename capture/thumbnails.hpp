// Small pictures of the sources for the picker: every source is captured at
// the same time, its first picture scaled into 400 x 225 and encoded as a
// JPEG data URL; one deadline bounds the whole wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture/share.hpp"

namespace orvanta::capture {

inline constexpr std::uint32_t kThumbnailWidth = 400;
inline constexpr std::uint32_t kThumbnailHeight = 225;
inline constexpr std::chrono::milliseconds kThumbnailDeadline{1500};

// One entry per id, in order: "data:image/jpeg;base64,..." or nothing (an id
// that does not parse, a source that cannot start, no picture in time).
std::vector<std::optional<std::string>> capture_thumbnails(
    const std::vector<std::string>& ids, const CaptureStarter& starter = start_capture,
    std::chrono::milliseconds deadline = kThumbnailDeadline);

}  // namespace orvanta::capture
