// Keyframe requests for the own video: whoever asks (a viewer through the
// relay or the server, a new sender, a queue overflow), the encoder of a
// source is asked at most once every 500 ms. A burst yields one request at
// once and at most one more when the 500 ms are over; no request is lost.
// The screen's request goes to the native screen share while one runs, else
// the front end's encoder is told with "orvanta://video-keyframe".
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "client/app/app.hpp"
#include "client/app/events.hpp"
#include "client/video/video_types.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::client {

inline constexpr std::chrono::milliseconds kKeyframeEvery{500};

// "orvanta://video-keyframe" names the source whose keyframe is wanted.
template <>
struct PageEventPayload<PageEvent::VideoKeyframe> {
  using type = capture::VideoSource;
};

// One per voice session, shared by the session's keyframe callback and its
// delayed emissions (which keep it alive until they have run).
class KeyframeThrottle : public std::enable_shared_from_this<KeyframeThrottle> {
 public:
  // Asks the encoder of a source for a keyframe; runs with the throttle
  // locked.
  using Emit = std::function<void(capture::VideoSource source)>;
  // Calls `wake` with the instant it woke, once `delay` is over.
  using Schedule =
      std::function<void(std::chrono::steady_clock::duration delay, std::function<void(VideoInstant woke)> wake)>;

  static std::shared_ptr<KeyframeThrottle> make(Emit emit, Schedule schedule);

  void request(capture::VideoSource source, VideoInstant now);

 private:
  KeyframeThrottle(Emit emit, Schedule schedule) : emit_(std::move(emit)), schedule_(std::move(schedule)) {}
  void wake(capture::VideoSource source, VideoInstant woke);

  Emit emit_;
  Schedule schedule_;
  std::mutex mu_;
  std::map<capture::VideoSource, VideoInstant> last_;
  std::set<capture::VideoSource> pending_;
};

// Delayed emissions as timer tasks on `executor`.
KeyframeThrottle::Schedule timer_schedule(boost::asio::any_io_executor executor);

// The emission itself: the screen's request sets the running native share's
// keyframe flag and tells the front end nothing; otherwise the event with
// "screen" or "camera" (a failure to emit is ignored).
void emit_video_keyframe(App& app, capture::VideoSource source);

// The keyframe callback of one voice session (`request_video_keyframe`): a
// fresh throttle over `emit_video_keyframe`, its delayed emissions on
// `executor`.
KeyframeCallback video_keyframe_callback(App& app, boost::asio::any_io_executor executor);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct UnitEnum<capture::VideoSource> {
  static constexpr std::string_view name = "VideoSource";
  static constexpr std::array<std::string_view, 2> variants = {"screen", "camera"};
};

}  // namespace orvanta::wire
