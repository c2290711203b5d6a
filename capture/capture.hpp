// Starting and stopping the capture of one monitor or window. A backend runs
// on a thread of its own, hands every picture to a frame sink and reports
// the end of a capture that ends by itself (the source is gone, the display
// failed, its pixels cannot be read) to an end sink.
//
// The sink contract every backend keeps:
// - the frame sink answers true for more frames; false stops the capture at
//   once, without an end report;
// - the end sink is called at most once, only when the capture ends by
//   itself: never after stop(), after the frame sink answered false, or when
//   the start fails;
// - neither sink is called again once stop() has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture_error.hpp"
#include "capture/frame.hpp"
#include "core/result.hpp"

namespace orvanta::capture {

enum class SourceKind { monitor, window };

// "m:<handle>" or "w:<handle>", the handle in unsigned decimal.
struct SourceId {
  SourceKind kind = SourceKind::monitor;
  std::uint64_t handle = 0;
  bool operator==(const SourceId&) const = default;
};

// One letter "m" or "w", a colon, an optional "+" and at least one decimal
// digit, the value below 2^64. Nothing for anything else.
std::optional<SourceId> parse_source_id(std::string_view text);
std::string format_source_id(const SourceId& id);

// The picture lent to the frame sink for the duration of the call.
using CapturedFrame = MemoryFrame;
using FrameSink = std::function<bool(const CapturedFrame& frame)>;
// The end report; `cause` is the failure that ended the capture when the
// user should read about it, none when the source went away.
using EndSink = std::function<void(const std::optional<CaptureError>& cause)>;

// Owns a running capture's thread. Destroying it stops the capture.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }

  // Sets the stop flag and waits for the thread; a handle without a capture
  // is skipped. Must not run on the capture's own thread.
  void stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
    stop_.reset();
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts capturing. On an X display: a window on the thread
// "orvanta-printwi(ndow)", which keeps reading it while it is covered, a
// monitor on "orvanta-duplica(tion)" (thread names are cut to the system's
// 15 characters). In a Wayland session the desktop portal's dialog lets the
// user choose a monitor or a window (the id's kind; its handle is not used)
// and its PipeWire stream is read on "orvanta-pipewir(e)". Blocking: it
// talks to the display, or waits for the user's choice, before it returns. A
// source that does not exist is SourceNotFound, a dismissed dialog
// Cancelled; no display, or one without the needed extensions, is
// Unsupported or Capture.
Result<CaptureHandle, CaptureError> start_capture(const SourceId& source,
                                                  std::chrono::nanoseconds interval,
                                                  FrameSink frame_sink, EndSink end_sink);

// The names the capture threads carry.
inline constexpr const char* kWindowThreadName = "orvanta-printwindow";
inline constexpr const char* kMonitorThreadName = "orvanta-duplication";

// Next due time after a cycle that was due at `next`: one interval later,
// but never in the past, so a late cycle causes no burst of catch-up cycles.
inline std::chrono::steady_clock::time_point next_due(std::chrono::steady_clock::time_point next,
                                                      std::chrono::nanoseconds interval,
                                                      std::chrono::steady_clock::time_point now) {
  next += interval;
  return next < now ? now : next;
}

}  // namespace orvanta::capture
