// Hardware H.264 encoders of the graphics card, reached as asynchronous
// transforms: the transform asks for input and announces output by events,
// and this side never blocks on it beyond a short bounded poll.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/annexb.hpp"
#include "capture/capture_error.hpp"
#include "capture/frame.hpp"
#include "capture/video_message.hpp"
#include "core/result.hpp"

namespace orvanta::capture {

// Time of a frame since the start of the share.
struct FrameTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

inline constexpr const char* kCodecBaseline = "avc1.42e033";
inline constexpr const char* kCodecMain = "avc1.4d0033";

enum class TransformEvent { need_input, have_output, other };

struct TransformOutput {
  enum class Status { sample, no_sample, stream_change, need_more_input };
  Status status = Status::no_sample;
  Bytes bytes;
  // The sample's clean-point attribute, when it carries one.
  std::optional<std::uint32_t> clean_point;
};

// The picture handed to a transform: NV12 bytes from memory, or a texture
// of the graphics device (an opaque handle of the platform).
struct TransformInput {
  const Bytes* nv12 = nullptr;
  const void* texture = nullptr;
};

struct TransformSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t gop = 0;  // pictures between keyframes
};

// One activated hardware transform.
class H264Transform {
 public:
  virtual ~H264Transform() = default;
  // Nothing when the system does not tell the name.
  virtual std::optional<std::string> friendly_name() = 0;
  virtual bool is_async() = 0;
  virtual bool texture_aware() = 0;
  // Constant bitrate, low latency, no B pictures, the GOP; refusals are ignored.
  virtual void apply_settings(const TransformSettings& s, const void* device_manager) = 0;
  // The H.264 output type with this profile (66 Baseline, 77 Main); false when refused.
  virtual bool set_output_type(const TransformSettings& s, std::uint32_t profile) = 0;
  virtual Result<void, CaptureError> set_input_type(const TransformSettings& s) = 0;
  virtual std::uint32_t minimum_output_size() = 0;
  virtual bool provides_samples() = 0;
  virtual std::optional<Bytes> sequence_header() = 0;
  virtual Result<void, CaptureError> begin_streaming() = 0;
  // The next event without waiting; nothing when none is queued.
  virtual Result<std::optional<TransformEvent>, CaptureError> next_event() = 0;
  virtual Result<void, CaptureError> force_keyframe() = 0;
  virtual Result<void, CaptureError> process_input(const TransformInput& input,
                                                   std::int64_t time_100ns,
                                                   std::int64_t duration_100ns) = 0;
  virtual Result<TransformOutput, CaptureError> process_output(std::uint32_t buffer_size) = 0;
  // Takes the first available output type after a stream change.
  virtual Result<void, CaptureError> accept_stream_change() = 0;
  // End of stream and end of streaming, then shut down; failures ignored.
  virtual void shutdown() = 0;
};

// The system's hardware encoders.
class HardwareEncoders {
 public:
  virtual ~HardwareEncoders() = default;
  // Runs the system start-up once for the process and keeps its outcome:
  // a failure is reported again, with the same text, on every later call.
  Result<void, CaptureError> start();
  // The first hardware H.264 encoder that reads NV12 and can be activated;
  // CaptureError::unsupported when there is none.
  virtual Result<std::unique_ptr<H264Transform>, CaptureError> activate() = 0;

 protected:
  // The error text of a failed start-up.
  virtual std::optional<std::string> startup() = 0;

 private:
  std::once_flag once_;
  std::optional<std::string> failure_;
};

// The encoders of this system: none on a system without such an interface.
HardwareEncoders& system_hardware_encoders();

// One hardware encoder, created for one picture size.
struct MfEncoder {
  Bytes header;  // the latest SPS and PPS, each behind 00 00 00 01
  std::unique_ptr<H264Transform> transform;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t input_requests = 0;
  std::uint32_t output_buffer_size = 0;
  bool keyframe_pending = true;
  bool provides_samples = false;
};

Result<std::unique_ptr<MfEncoder>, CaptureError> create_mf_encoder(
    HardwareEncoders& encoders, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate, const void* device_manager);

using EncodedFrames = std::vector<EncodedFrame>;

// Feeds one frame when the transform has asked for input (else the frame is
// skipped and a keyframe request stays pending) and returns what is ready.
Result<EncodedFrames, CaptureError> mf_encode_frame(MfEncoder& encoder, const TransformInput& input,
                                                    bool keyframe, FrameTime time);

// Appends every access unit that is ready, without waiting.
Result<void, CaptureError> drain_mf_events(MfEncoder& encoder, EncodedFrames& out);

void drop_mf_encoder(std::unique_ptr<MfEncoder>& encoder);

// Y plane, then U and V interleaved.
Bytes i420_to_nv12(const I420Frame& frame);

}  // namespace orvanta::capture
