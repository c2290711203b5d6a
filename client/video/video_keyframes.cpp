/*
 * Limits how often each source is asked for a keyframe and routes the request to the encoder in
 * charge. A request emits at once, joins a pending wake or schedules one. These paths share the
 * last emission times and the pending set under one mutex, held while the callbacks run, so
 * neither callback may re-enter the throttle.
 */
#include "client/video/video_keyframes.hpp"

#include <boost/asio/steady_timer.hpp>

#include "client/screen/screen.hpp"

namespace orvanta::client {

std::shared_ptr<KeyframeThrottle> KeyframeThrottle::make(Emit emit, Schedule schedule) {
  return std::shared_ptr<KeyframeThrottle>(new KeyframeThrottle(std::move(emit), std::move(schedule)));
}

void KeyframeThrottle::request(capture::VideoSource source, VideoInstant now) {
  std::lock_guard lock(mu_);
  if (pending_.contains(source)) return;  // the scheduled emission covers this request
  auto last = last_.find(source);
  if (last != last_.end() && now - last->second < kKeyframeEvery) {
    pending_.insert(source);
    // With the last emission at 0 ms and a request at 120 ms, 380 ms remain.
    const auto remaining = kKeyframeEvery - (now - last->second);
    schedule_(remaining, [self = shared_from_this(), source](VideoInstant woke) { self->wake(source, woke); });
    return;
  }
  last_[source] = now;
  emit_(source);
}

void KeyframeThrottle::wake(capture::VideoSource source, VideoInstant woke) {
  std::lock_guard lock(mu_);
  pending_.erase(source);
  // Counting from the actual wake keeps the full interval even after a late timer.
  last_[source] = woke;
  emit_(source);
}

KeyframeThrottle::Schedule timer_schedule(boost::asio::any_io_executor executor) {
  return [executor](std::chrono::steady_clock::duration delay, std::function<void(VideoInstant)> wake) {
    // The completion never runs inside this call, which holds the throttle's
    // lock.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    // The handler holds the timer, whose destruction would cancel the wait. It wakes even on an
    // error, since otherwise the source would stay pending and swallow later requests.
    timer->async_wait([timer, wake = std::move(wake)](const boost::system::error_code&) {
      wake(std::chrono::steady_clock::now());
    });
  };
}

void emit_video_keyframe(App& app, capture::VideoSource source) {
  if (source == capture::VideoSource::screen && request_screen_keyframe(app)) return;
  app.events().send<PageEvent::VideoKeyframe>(source);
}

KeyframeCallback video_keyframe_callback(App& app, boost::asio::any_io_executor executor) {
  // app is captured by reference, so it must outlive the throttle and its pending timers.
  auto throttle = KeyframeThrottle::make([&app](capture::VideoSource source) { emit_video_keyframe(app, source); },
                                         timer_schedule(std::move(executor)));
  return [throttle](capture::VideoSource source) { throttle->request(source, std::chrono::steady_clock::now()); };
}

}  // namespace orvanta::client
