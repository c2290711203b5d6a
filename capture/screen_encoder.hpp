// The encoder of one screen share: hardware H.264 while it serves, OpenH264
// for the rest of the encoder's life once it has failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "capture/capture_error.hpp"
#include "capture/frame.hpp"
#include "capture/hardware_encoder.hpp"
#include "core/result.hpp"

class ISVCEncoder;

namespace orvanta::capture {

// A picture still on the graphics card: opaque handles of the platform.
struct TextureFrame {
  const void* device = nullptr;
  const void* context = nullptr;
  const void* texture = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Scales and converts BGRA textures of one device into NV12 textures of one
// output size, on the graphics card.
class VideoConverter {
 public:
  virtual ~VideoConverter() = default;
  // The NV12 texture now holding the converted picture.
  virtual Result<const void*, CaptureError> convert(const void* source_texture) = 0;
};

// The graphics side of the texture path.
class TextureEncoding {
 public:
  virtual ~TextureEncoding() = default;
  // A device manager reset to the device, through which an encoder reads its textures.
  virtual Result<const void*, CaptureError> create_device_manager(const void* device) = 0;
  virtual void release_device_manager(const void* manager) = 0;
  virtual Result<std::unique_ptr<VideoConverter>, CaptureError> create_converter(
      const TextureFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
      std::uint32_t fps) = 0;
};

// This system's: without a graphics interface for it, nothing is available.
TextureEncoding& system_texture_encoding();

// The frame handling must read the texture back and use encode_cpu_frame.
struct NotHandled {};

class ScreenEncoder {
 public:
  ScreenEncoder(std::uint32_t fps, std::uint32_t bitrate,
                HardwareEncoders& hardware = system_hardware_encoders(),
                TextureEncoding& textures = system_texture_encoding());
  ~ScreenEncoder();
  ScreenEncoder(const ScreenEncoder&) = delete;
  ScreenEncoder& operator=(const ScreenEncoder&) = delete;

  // Zero, one or several access units; an error only from the software path.
  Result<EncodedFrames, CaptureError> encode_cpu_frame(const I420Frame& frame, bool keyframe,
                                                       FrameTime time);
  std::variant<EncodedFrames, NotHandled> encode_gpu_frame(const TextureFrame& frame,
                                                           std::uint32_t out_width,
                                                           std::uint32_t out_height, bool keyframe,
                                                           FrameTime time);

  // What the encoders are given: OpenH264 refuses bitrates of 0 and beyond
  // its highest level.
  std::uint32_t bitrate() const { return software_bitrate_; }
  static constexpr std::uint32_t kMinBitrate = 1000;
  static constexpr std::uint32_t kMaxBitrate = 240'000'000;
  // OpenH264 encodes no picture under 16 pixels on a side; smaller ones are
  // padded by repeating their last row and column.
  static constexpr std::uint32_t kMinSide = 16;

 private:
  enum class Slot { empty, ready, disabled };
  struct HardwareSlot {
    Slot state = Slot::empty;
    std::unique_ptr<MfEncoder> encoder;
  };
  void disable(HardwareSlot& slot);
  Result<EncodedFrames, CaptureError> encode_hardware(const I420Frame& frame, bool keyframe,
                                                      FrameTime time);
  Result<EncodedFrames, CaptureError> encode_software(const I420Frame& frame, bool keyframe,
                                                      FrameTime time);
  Result<void, CaptureError> configure_software(std::uint32_t width, std::uint32_t height);
  void drop_texture_path();

  HardwareEncoders& hardware_;
  TextureEncoding& textures_;

  HardwareSlot texture_encoder_;
  std::unique_ptr<VideoConverter> converter_;
  const void* converter_device_ = nullptr;
  Size converter_source_size_;
  Size converter_output_size_;
  const void* device_manager_ = nullptr;
  const void* manager_device_ = nullptr;
  std::uint32_t texture_fps_;
  std::uint32_t texture_bitrate_;

  HardwareSlot memory_encoder_;
  std::uint32_t memory_fps_;
  std::uint32_t memory_bitrate_;

  ISVCEncoder* software_encoder_ = nullptr;
  std::optional<Size> software_size_;
  std::uint32_t software_fps_;
  std::uint32_t software_bitrate_;
  std::optional<I420Frame> padded_;
  bool error_logged_ = false;
};

}  // namespace orvanta::capture
