// One running screen share: its capture, the pacing and encoding of every
// captured picture, the repetition of the last picture as a keyframe on
// request, and the single report of a share that ends by itself.
//
// Threads: the capture backend's thread delivers, converts, encodes and hands
// on each frame under the pipeline's lock; a keyframe repeat thread takes the
// same lock. Stopping the share joins both, so that once it returns no
// callback of the share runs any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/capture.hpp"
#include "capture/frame.hpp"
#include "capture/screen_encoder.hpp"
#include "capture/video_message.hpp"

namespace orvanta::capture {

using Clock = std::chrono::steady_clock;

struct ScreenOptions {
  std::uint32_t width = 0;  // largest picture size; frames are scaled down to fit
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
};

// 0 counts as 1, anything above 60 as 60.
std::uint32_t clamp_fps(std::uint32_t fps);

// Takes one encoded frame; false when its receiver is gone, which ends the share.
using EncodedFrameCallback = std::function<bool(EncodedFrame&& frame)>;
// The share's end report, with the capture's cause when it named one.
using EndCallback = std::function<void(const std::optional<CaptureError>& cause)>;
// Starts a capture; start_capture, or a stand-in in tests.
using CaptureStarter = std::function<Result<CaptureHandle, CaptureError>(
    const SourceId&, std::chrono::nanoseconds, FrameSink, EndSink)>;

// The state the capture thread, the keyframe repeat thread and the commands
// share; `mu` guards every field.
struct SharePipeline {
  std::mutex mu;
  std::unique_ptr<ScreenEncoder> encoder;
  EncodedFrameCallback on_frame;
  Clock::time_point start;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t fps = 1;
  std::optional<Clock::time_point> last_frame;
  std::optional<I420Frame> held;  // the last picture, converted
};

struct ShareCore {
  SharePipeline pipeline;
  // The next encoded frame must be a keyframe. True at start, so the first
  // frame is one.
  std::atomic<bool> keyframe_wanted{true};
  // Set by the first of the enders; whoever flips it reports (or, for a
  // stop, silences) the end.
  std::atomic<bool> ended{false};
  EndCallback on_end;
  // Wakes the keyframe repeat thread early when the share stops.
  std::mutex wake_mu;
  std::condition_variable wake;
};

// 90 kHz ticks since the share started, saturating at 2^32 - 1.
std::uint32_t share_timestamp(Clock::duration since_start);

// Reports the end once, unless a stop or another ender came first.
void end_share_once(ShareCore& core, const std::optional<CaptureError>& cause = std::nullopt);

// A source's stamp older than this on arrival is not believed.
inline constexpr std::chrono::milliseconds kLatestStamp{500};

// The time a frame is paced and stamped by: when the source made it, where
// the source says so believably (not after its arrival, not more than
// kLatestStamp before it), else its arrival. A busy compositor hands two
// pictures made a frame apart over in one burst; by their arrival the
// second would look too soon.
Clock::time_point frame_time(std::optional<Clock::time_point> made, Clock::time_point arrived);

// The frame sink of a share: drops frames that come sooner than 0.9 frame
// intervals after the last encoded one, converts, encodes and hands on.
// False ends the capture.
bool on_share_frame(ShareCore& core, const CapturedFrame& frame, Clock::time_point now);

// Encodes the held picture again; false only when the receiver refused a
// frame. Called with the pipeline's lock held.
bool encode_held_frame(SharePipeline& pipeline, bool keyframe, Clock::time_point now);

// One tick of the keyframe repeat thread: when a keyframe is wanted and the
// picture has been still for 150 ms, the held picture goes out again as one.
void keyframe_repeat_tick(ShareCore& core, Clock::time_point now);

inline constexpr std::chrono::milliseconds kKeyframeRepeatTick{50};
inline constexpr std::chrono::milliseconds kKeyframeStill{150};

class ScreenShare {
 public:
  ScreenShare() = default;
  ScreenShare(CaptureHandle capture, std::shared_ptr<ShareCore> core, std::thread repeater)
      : capture_(std::move(capture)), core_(std::move(core)), repeater_(std::move(repeater)) {}
  ScreenShare(ScreenShare&&) noexcept = default;
  // The share assigned over is stopped first, silently.
  ScreenShare& operator=(ScreenShare&& other) noexcept {
    if (this != &other) {
      stop();
      capture_ = std::move(other.capture_);
      core_ = std::move(other.core_);
      repeater_ = std::move(other.repeater_);
    }
    return *this;
  }
  // A share that is dropped without stop() is stopped here, silently.
  ~ScreenShare() { stop(); }

  // Ends the share without an end report and waits for the capture thread
  // (its current cycle) and the keyframe repeat thread to end. Must not run
  // on either of them.
  void stop();

  // New picture bound, rate and encoder; the next frame is a keyframe. The
  // capture keeps the interval it was started with.
  void update(const ScreenOptions& options, std::unique_ptr<ScreenEncoder> encoder);
  void want_keyframe();
  bool ended() const { return !core_ || core_->ended.load(); }
  const std::shared_ptr<ShareCore>& core() const { return core_; }

 private:
  CaptureHandle capture_;
  std::shared_ptr<ShareCore> core_;
  std::thread repeater_;
};

// Builds the pipeline, starts the capture at the options' (clamped) rate and
// the keyframe repeat thread. A failed start releases everything and calls
// neither callback.
Result<ScreenShare, CaptureError> start_share(const SourceId& source, const ScreenOptions& options,
                                              std::unique_ptr<ScreenEncoder> encoder,
                                              EncodedFrameCallback on_frame, EndCallback on_end,
                                              const CaptureStarter& starter = start_capture);

}  // namespace orvanta::capture
