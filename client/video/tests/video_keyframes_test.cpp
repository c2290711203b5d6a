// Keyframe requests for the own video on a fake clock and scheduler: one
// emission at once per burst, at most one more when 500 ms are over, the two
// sources apart; the emission as an event; the timer schedule.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/app/tests/test_support.hpp"
#include "client/video/video_keyframes.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;
using capture::VideoSource;

// Delayed emissions wait here until the fake clock reaches them.
struct FakeTimers {
  VideoInstant now = VideoInstant{} + 1h;
  std::vector<std::pair<VideoInstant, std::function<void(VideoInstant)>>> waiting;
  KeyframeThrottle::Schedule schedule() {
    return [this](std::chrono::steady_clock::duration delay, std::function<void(VideoInstant)> wake) {
      waiting.emplace_back(now + delay, std::move(wake));
    };
  }
  void advance_to(VideoInstant t) {
    for (bool fired = true; fired;) {
      fired = false;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].first > t) continue;
        auto [at, wake] = std::move(waiting[i]);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        now = at;
        wake(at);
        fired = true;
        break;
      }
    }
    now = t;
  }
};

TEST(KeyframeThrottle, OneEmissionPerSourceEvery500ms) {
  FakeTimers timers;
  const VideoInstant t0 = timers.now;
  std::vector<std::pair<VideoSource, std::chrono::milliseconds>> emitted;
  auto throttle = KeyframeThrottle::make(
      [&](VideoSource s) {
        emitted.emplace_back(s, std::chrono::duration_cast<std::chrono::milliseconds>(timers.now - t0));
      },
      timers.schedule());
  auto request_at = [&](VideoSource s, std::chrono::milliseconds at) {
    timers.advance_to(t0 + at);
    throttle->request(s, timers.now);
  };
  const auto cam = VideoSource::camera;
  const auto scr = VideoSource::screen;
  request_at(cam, 0ms);
  request_at(cam, 100ms);
  request_at(scr, 200ms);  // the screen is throttled on its own
  request_at(scr, 250ms);
  request_at(cam, 300ms);
  request_at(cam, 600ms);
  request_at(cam, 1600ms);
  timers.advance_to(t0 + 5s);
  EXPECT_EQ(emitted, (std::vector<std::pair<VideoSource, std::chrono::milliseconds>>{
                         {cam, 0ms}, {scr, 200ms}, {cam, 500ms}, {scr, 700ms}, {cam, 1000ms}, {cam, 1600ms}}));
  EXPECT_EQ(timers.waiting.size(), 0u);

  // The delayed emission keeps the throttle alive after its owner let go.
  emitted.clear();
  request_at(scr, 5100ms);
  request_at(scr, 5200ms);
  throttle.reset();
  timers.advance_to(t0 + 6s);
  EXPECT_EQ(emitted, (std::vector<std::pair<VideoSource, std::chrono::milliseconds>>{{scr, 5100ms}, {scr, 5600ms}}));
}

TEST(KeyframeThrottle, EmissionWithoutANativeShareTellsTheFrontEnd) {
  TestApp t;
  emit_video_keyframe(*t.app, VideoSource::screen);
  emit_video_keyframe(*t.app, VideoSource::camera);
  EXPECT_EQ(t.sink->take(), (std::vector<std::pair<std::string, std::string>>{
                                {"orvanta://video-keyframe", "\"screen\""}, {"orvanta://video-keyframe", "\"camera\""}}));
}

TEST(KeyframeThrottle, TimerScheduleWakesAfterTheDelayOnItsExecutor) {
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  std::optional<VideoInstant> woke;
  timer_schedule(io.get_executor())(20ms, [&](VideoInstant at) { woke = at; });
  EXPECT_FALSE(woke);  // never inside the call
  io.run();
  ASSERT_TRUE(woke);
  EXPECT_GE(*woke - start, 20ms);
}

}  // namespace
}  // namespace orvanta::client::testing
