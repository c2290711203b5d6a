/*
 * Runs a screen share from captured frame to encoded output. The capture calls on_share_frame,
 * which limits the rate, converts into pipeline.held and encodes; a second thread calls
 * keyframe_repeat_tick to encode the held picture again when a keyframe is wanted but the screen
 * stands still. Both encode under pipeline.mu, while ended and keyframe_wanted are atomics. ended
 * goes to true once and never back, which stops both paths.
 */
#include "capture/share.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace orvanta::capture {

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 60); }

// One frame of 16'666'667 ns gives 166 * 9 + 66667 * 9 / 100000 = 1494 + 6 = 1500 ticks. After
// about 13 hours the value stays at the 32-bit maximum instead of wrapping round.
std::uint32_t share_timestamp(Clock::duration since_start) {
  if (since_start <= Clock::duration::zero()) return 0;
  auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count());
  // 90 kHz ticks: ns * 90000 / 10^9, without overflow for any run time.
  std::uint64_t ticks = ns / 100000 * 9 + (ns % 100000) * 9 / 100000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, UINT32_MAX));
}

// The exchange lets one caller win, so on_end runs at most once and is not started after stop has
// set the flag.
void end_share_once(ShareCore& core, const std::optional<CaptureError>& cause) {
  if (!core.ended.exchange(true) && core.on_end) core.on_end(cause);
}

// Needs pipeline.mu held, as both callers do. False means only that on_frame refused a frame,
// which ends the share.
bool encode_held_frame(SharePipeline& p, bool keyframe, Clock::time_point now) {
  if (!p.held || !p.encoder) return true;
  auto since = std::max(Clock::duration::zero(), now - p.start);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  FrameTime time{static_cast<std::uint64_t>(secs.count()),
                 static_cast<std::uint32_t>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  auto frames = p.encoder->encode_cpu_frame(*p.held, keyframe, time);
  // An encoder failure costs this frame only; the next one tries again.
  if (!frames) return true;
  std::uint32_t stamp = share_timestamp(since);
  for (auto& f : *frames) {
    f.timestamp = stamp;
    if (!p.on_frame(std::move(f))) return false;
  }
  return true;
}

Clock::time_point frame_time(std::optional<Clock::time_point> made, Clock::time_point arrived) {
  // A stamp from the future or too far in the past is not believed; the arrival time takes its
  // place.
  if (!made || *made > arrived || arrived - *made > kLatestStamp) return arrived;
  return *made;
}

bool on_share_frame(ShareCore& core, const CapturedFrame& frame, Clock::time_point now) {
  if (core.ended.load()) return false;
  bool delivered = true;
  {
    std::lock_guard lock(core.pipeline.mu);
    SharePipeline& p = core.pipeline;
    // Nine tenths of the frame interval: 30 ms at 30 fps instead of 33.3, so a frame that comes
    // slightly early is not dropped.
    auto gap = std::chrono::nanoseconds(900'000'000) / std::max<std::uint32_t>(p.fps, 1);
    if (p.last_frame) {
      auto since = std::max(Clock::duration::zero(), now - *p.last_frame);
      if (since < gap) return true;
    }
    // Taken before the conversion: a frame lost further on does not give
    // the request back.
    bool keyframe = core.keyframe_wanted.exchange(false);
    if (!convert_bgra_to_i420(p.held, p.target_width, p.target_height, frame)) return true;
    p.last_frame = now;
    delivered = encode_held_frame(p, keyframe, now);
  }
  if (delivered) return true;
  end_share_once(core);
  return false;
}

void keyframe_repeat_tick(ShareCore& core, Clock::time_point now) {
  if (!core.keyframe_wanted.load()) return;
  bool delivered = true;
  {
    std::lock_guard lock(core.pipeline.mu);
    SharePipeline& p = core.pipeline;
    // Asked again under the lock, because a new frame may have served the request meanwhile;
    // without last_frame there is no picture to repeat.
    if (!core.keyframe_wanted.load() || !p.last_frame) return;
    if (std::max(Clock::duration::zero(), now - *p.last_frame) < kKeyframeStill) return;
    delivered = encode_held_frame(p, true, now);
    if (delivered) core.keyframe_wanted.store(false);
  }
  if (!delivered) end_share_once(core);
}

// ended is set under wake_mu so that the repeater cannot miss the wake-up between its check and
// its wait. on_frame and on_end can run on the repeater thread, which must not call this: it would
// join itself.
void ScreenShare::stop() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->wake_mu);
    core_->ended.store(true);
  }
  core_->wake.notify_all();
  capture_.stop();
  if (repeater_.joinable()) repeater_.join();
  core_.reset();
}

void ScreenShare::update(const ScreenOptions& options, std::unique_ptr<ScreenEncoder> encoder) {
  if (!core_) return;
  {
    std::lock_guard lock(core_->pipeline.mu);
    SharePipeline& p = core_->pipeline;
    p.target_width = options.width;
    p.target_height = options.height;
    p.fps = clamp_fps(options.fps);
    p.encoder = std::move(encoder);
  }
  core_->keyframe_wanted.store(true);
}

void ScreenShare::want_keyframe() {
  if (core_) core_->keyframe_wanted.store(true);
}

Result<ScreenShare, CaptureError> start_share(const SourceId& source, const ScreenOptions& options,
                                              std::unique_ptr<ScreenEncoder> encoder,
                                              EncodedFrameCallback on_frame, EndCallback on_end,
                                              const CaptureStarter& starter) {
  auto core = std::make_shared<ShareCore>();
  SharePipeline& p = core->pipeline;
  p.encoder = std::move(encoder);
  p.on_frame = std::move(on_frame);
  p.start = Clock::now();
  p.target_width = options.width;
  p.target_height = options.height;
  p.fps = clamp_fps(options.fps);
  core->on_end = std::move(on_end);

  auto interval = std::chrono::nanoseconds(1'000'000'000) / p.fps;
  // The sinks hold the core weakly: once the share is stopped and its
  // threads are gone, a late frame finds nothing.
  std::weak_ptr<ShareCore> weak = core;
  FrameSink frame_sink = [weak](const CapturedFrame& frame) {
    auto c = weak.lock();
    return c && on_share_frame(*c, frame, frame_time(frame.made, Clock::now()));
  };
  EndSink end_sink = [weak](const std::optional<CaptureError>& cause) {
    if (auto c = weak.lock()) end_share_once(*c, cause);
  };
  auto capture = starter(source, interval, std::move(frame_sink), std::move(end_sink));
  if (!capture) {
    // Nothing ran: the callbacks go without being called.
    core->ended.store(true);
    return unexpected(std::move(capture.error()));
  }
  std::thread repeater;
  try {
    repeater = std::thread([core] {
      std::unique_lock lock(core->wake_mu);
      while (!core->wake.wait_for(lock, kKeyframeRepeatTick, [&] { return core->ended.load(); })) {
        // Released during the tick, so that stop can set ended without waiting for an encode.
        lock.unlock();
        keyframe_repeat_tick(*core, Clock::now());
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    // The capture is already running here, so further frames are refused and it is stopped before
    // the error goes out.
    core->ended.store(true);
    capture->stop();
    return unexpected(CaptureError::capture(e.what()));
  }
  return ScreenShare(std::move(*capture), std::move(core), std::move(repeater));
}

}  // namespace orvanta::capture
