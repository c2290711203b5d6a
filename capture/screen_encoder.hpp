// The encoder of one screen share: H.264 Constrained Baseline from OpenH264
// on the processor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/frame.hpp"
#include "capture/video_message.hpp"
#include "core/result.hpp"

class ISVCEncoder;

namespace orvanta::capture {

// Time of a frame since the start of the share.
struct FrameTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

inline constexpr const char* kCodecBaseline = "avc1.42e033";

using EncodedFrames = std::vector<EncodedFrame>;

class ScreenEncoder {
 public:
  ScreenEncoder(std::uint32_t fps, std::uint32_t bitrate);
  ~ScreenEncoder();
  ScreenEncoder(const ScreenEncoder&) = delete;
  ScreenEncoder& operator=(const ScreenEncoder&) = delete;

  // Zero or one access unit.
  Result<EncodedFrames, CaptureError> encode_cpu_frame(const I420Frame& frame, bool keyframe,
                                                       FrameTime time);

  // What the encoder is given: OpenH264 refuses bitrates of 0 and beyond
  // its highest level.
  std::uint32_t bitrate() const { return software_bitrate_; }
  static constexpr std::uint32_t kMinBitrate = 1000;
  static constexpr std::uint32_t kMaxBitrate = 240'000'000;
  // OpenH264 encodes no picture under 16 pixels on a side; smaller ones are
  // padded by repeating their last row and column.
  static constexpr std::uint32_t kMinSide = 16;

 private:
  Result<EncodedFrames, CaptureError> encode_software(const I420Frame& frame, bool keyframe,
                                                      FrameTime time);
  Result<void, CaptureError> configure_software(std::uint32_t width, std::uint32_t height);

  ISVCEncoder* software_encoder_ = nullptr;
  std::optional<Size> software_size_;
  std::uint32_t software_fps_;
  std::uint32_t software_bitrate_;
  std::optional<I420Frame> padded_;
  bool error_logged_ = false;
};

}  // namespace orvanta::capture
