// Encoded frames and the binary message that carries one video frame to the
// front end (the local preview and the video of other participants alike).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::capture {

// One access unit as an encoder returns it; the timestamp is stamped later.
struct EncodedFrame {
  std::vector<std::uint8_t> payload;
  std::string codec;
  std::uint32_t timestamp = 0;  // 90 kHz ticks since the share started
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
};

enum class VideoSource : std::uint8_t { screen = 0, camera = 1 };

// The frame as it travels to the voice session and the front end: sides cut
// to their low 16 bits.
struct VideoFrame {
  std::string codec;
  std::vector<std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;
};

// Takes over the payload; copies the codec text.
VideoFrame to_video_frame(EncodedFrame&& frame);

// Big-endian: user (8), source + 1 (1), keyframe (1), timestamp (4),
// width (2), height (2), codec length n <= 255 (1), codec (n), payload.
std::vector<std::uint8_t> send_preview_frame(std::uint64_t user, VideoSource source,
                                             const VideoFrame& frame);

}  // namespace orvanta::capture
