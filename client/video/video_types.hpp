// What the video parts of a voice session share: the instant type (every
// component takes the time as an argument, so tests drive a fake clock),
// one datagram, the source byte of the binary formats and the two callbacks
// a session is given for video.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "capture/video_message.hpp"

namespace orvanta::client {

using VideoInstant = std::chrono::steady_clock::time_point;
using Datagram = std::vector<std::uint8_t>;

// 1 screen, 2 camera: in every byte format and as the media context of the
// frame encryption.
constexpr std::uint8_t video_source_byte(capture::VideoSource source) {
  return source == capture::VideoSource::screen ? 1 : 2;
}
constexpr std::optional<capture::VideoSource> video_source_from_byte(std::uint8_t byte) {
  if (byte == 1) return capture::VideoSource::screen;
  if (byte == 2) return capture::VideoSource::camera;
  return std::nullopt;
}
constexpr const char* video_source_name(capture::VideoSource source) {
  return source == capture::VideoSource::screen ? "screen" : "camera";
}

// Someone wants a keyframe of the own video of `source` (a viewer through
// the relay, a new sender, a queue overflow).
using KeyframeCallback = std::function<void(capture::VideoSource source)>;

// A whole remote frame, decrypted, for the front end.
using VideoSink = std::function<void(std::uint64_t user, capture::VideoSource source, capture::VideoFrame&& frame)>;

}  // namespace orvanta::client
