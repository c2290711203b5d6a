/*
 * Turns an encoded frame into a preview message: to_video_frame takes over the payload and narrows
 * the sides to 16 bits, then send_preview_frame writes a 19-byte big-endian header, the codec name
 * and the payload into one buffer.
 */
#include "capture/video_message.hpp"

#include <algorithm>
#include <cstring>

namespace orvanta::capture {

VideoFrame to_video_frame(EncodedFrame&& frame) {
  VideoFrame f;
  f.codec = frame.codec;
  f.payload = std::move(frame.payload);
  f.timestamp = frame.timestamp;
  f.width = static_cast<std::uint16_t>(frame.width);
  f.height = static_cast<std::uint16_t>(frame.height);
  f.keyframe = frame.keyframe;
  return f;
}

std::vector<std::uint8_t> send_preview_frame(std::uint64_t user, VideoSource source,
                                             const VideoFrame& frame) {
  // The length has a single byte in the header, so longer names are cut at 255. The same n sizes
  // the buffer and places the payload, which keeps the two in step.
  const std::size_t n = std::min<std::size_t>(frame.codec.size(), 255);
  std::vector<std::uint8_t> out(19 + n + frame.payload.size());
  std::uint8_t* p = out.data();
  for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(user >> (8 * i));
  *p++ = static_cast<std::uint8_t>(static_cast<std::uint8_t>(source) + 1);
  *p++ = frame.keyframe ? 1 : 0;
  for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(frame.timestamp >> (8 * i));
  *p++ = static_cast<std::uint8_t>(frame.width >> 8);
  *p++ = static_cast<std::uint8_t>(frame.width);
  *p++ = static_cast<std::uint8_t>(frame.height >> 8);
  *p++ = static_cast<std::uint8_t>(frame.height);
  *p++ = static_cast<std::uint8_t>(n);
  if (n) std::memcpy(p, frame.codec.data(), n);
  p += n;
  if (!frame.payload.empty()) std::memcpy(p, frame.payload.data(), frame.payload.size());
  return out;
}

}  // namespace orvanta::capture
