// The share's frame handling without a display: pacing, keyframe requests,
// timestamps, the single end report, and the start and stop of a share over
// a stand-in capture.
#include "capture/share.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "capture/tests/bgra.hpp"

namespace orvanta::capture {
namespace {

using namespace std::chrono_literals;

// What the callbacks of a share record. mu guards the fields when a capture thread delivers, and
// cv wakes a test waiting for a frame or the end. Tests that drive the core on their own thread
// read the fields without locking. Setting refuse makes the frame callback turn deliveries down.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EncodedFrame> frames;
  bool refuse = false;
  int ends = 0;
};

// Builds a share's core by hand, with no capture and no thread, so a test can call the frame and
// repeat functions itself and choose the time they see. The callbacks hold sent by shared pointer,
// which keeps it alive as long as the core.
std::shared_ptr<ShareCore> make_core(std::shared_ptr<Sent> sent, std::uint32_t fps,
                                     std::uint32_t w = 64, std::uint32_t h = 64) {
  auto core = std::make_shared<ShareCore>();
  core->pipeline.encoder = std::make_unique<ScreenEncoder>(fps, 500'000);
  core->pipeline.on_frame = [sent](EncodedFrame&& f) {
    std::lock_guard lock(sent->mu);
    // Returning false is how a receiver refuses a frame, and the share has to end on it.
    if (sent->refuse) return false;
    sent->frames.push_back(std::move(f));
    sent->cv.notify_all();
    return true;
  };
  core->pipeline.start = Clock::now();
  // A bound to fit the picture into, not the exact output size.
  core->pipeline.target_width = w;
  core->pipeline.target_height = h;
  core->pipeline.fps = fps;
  core->on_end = [sent](const std::optional<CaptureError>&) {
    std::lock_guard lock(sent->mu);
    ++sent->ends;
    sent->cv.notify_all();
  };
  return core;
}

test::Bgra picture(std::uint32_t w = 64, std::uint32_t h = 64) {
  test::Bgra b(w, h);
  b.fill(200, 40, 40);
  return b;
}

TEST(ShareFrames, FramesCloserThanNineTenthsOfAnIntervalAreDropped) {
  auto sent = std::make_shared<Sent>();
  auto core = make_core(sent, 30);
  auto pic = picture();
  auto t0 = core->pipeline.start + 1s;
  struct Case {
    std::chrono::microseconds after_last;
    bool encoded;
  } cases[] = {
      {0us, true}, {29'000us, false}, {29'999us, false}, {30'000us, true}, {45'000us, true}};
  auto last = t0;
  for (const auto& c : cases) {
    auto now = last + c.after_last;
    std::size_t before = sent->frames.size();
    // A dropped frame still returns true: pacing does not end the share.
    EXPECT_TRUE(on_share_frame(*core, pic.frame(), now));
    EXPECT_EQ(sent->frames.size() > before, c.encoded) << c.after_last.count() << " us";
    // Only an encoded frame moves the reference, so the 29,999 us case is measured from the same
    // frame as the 29,000 us one.
    if (c.encoded) last = now;
  }
}

TEST(ShareFrames, AFrameCountsAsMadeWhenItsSourceSaysSoBelievably) {
  const Clock::time_point arrived = Clock::now();
  struct Case {
    const char* what;
    std::optional<Clock::duration> made_before;  // none: no stamp
    bool stamp_kept;
  };
  const Case cases[] = {
      {"no stamp", std::nullopt, false},
      {"made a frame before it arrived", 40ms, true},
      {"made as it arrived", 0ms, true},
      {"made as long before as is believed", kLatestStamp, true},
      {"made longer before than is believed", kLatestStamp + 1ms, false},
      {"made after it arrived", -1ms, false},
  };
  for (const Case& c : cases) {
    std::optional<Clock::time_point> made;
    // A negative made_before puts the stamp after the arrival.
    if (c.made_before) made = arrived - *c.made_before;
    // A stamp is kept when it lies from 0 to kLatestStamp before the arrival, both ends included;
    // otherwise the arrival time stands in. made is dereferenced only in cases that have a stamp.
    EXPECT_EQ(frame_time(made, arrived), c.stamp_kept ? *made : arrived) << c.what;
  }
}

TEST(ShareFrames, FirstFrameIsAKeyframeAndARequestIsTakenEvenByALostFrame) {
  auto sent = std::make_shared<Sent>();
  auto core = make_core(sent, 30);
  auto pic = picture();
  auto t = core->pipeline.start;
  ASSERT_TRUE(on_share_frame(*core, pic.frame(), t));
  ASSERT_EQ(sent->frames.size(), 1u);
  EXPECT_TRUE(sent->frames[0].keyframe);
  EXPECT_FALSE(core->keyframe_wanted.load());

  // A picture too short for its size is lost after the request was taken.
  core->keyframe_wanted.store(true);
  MemoryFrame broken = pic.frame();
  // Ten bytes cannot hold a 64x64 picture, so the frame is lost. The 100 ms gap rules out pacing
  // as the reason.
  broken.length = 10;
  // One lost frame does not end the share.
  EXPECT_TRUE(on_share_frame(*core, broken, t + 100ms));
  EXPECT_FALSE(core->keyframe_wanted.load());
  ASSERT_TRUE(on_share_frame(*core, pic.frame(), t + 200ms));
  // The request went with the lost frame, so the next good one is an ordinary frame.
  EXPECT_FALSE(sent->frames.back().keyframe);
}

TEST(ShareFrames, TimestampsCountNinetyKilohertzFromTheStartAndSaturate) {
  struct Case {
    Clock::duration since;
    std::uint32_t ticks;
  } cases[] = {
      {-5ms, 0},
      {0ms, 0},
      {1s, 90000},
      {std::chrono::nanoseconds(11112), 1},  // 1.00008 ticks
      {std::chrono::seconds(47721), 4294890000u},
      {std::chrono::seconds(47722), 0xFFFFFFFFu},
      {std::chrono::hours(24 * 365), 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(share_timestamp(c.since), c.ticks) << c.since.count();
}

TEST(ShareFrames, EncodedFramesAreStampedAndFitTheBound) {
  auto sent = std::make_shared<Sent>();
  auto core = make_core(sent, 30, 32, 32);
  auto pic = picture(64, 32);
  // Two seconds give 2 * 90000 = 180000 ticks, and 64x32 fitted into 32x32 keeps its shape as
  // 32x16.
  ASSERT_TRUE(on_share_frame(*core, pic.frame(), core->pipeline.start + 2s));
  ASSERT_EQ(sent->frames.size(), 1u);
  EXPECT_EQ(sent->frames[0].timestamp, 180000u);
  EXPECT_EQ(sent->frames[0].width, 32u);
  EXPECT_EQ(sent->frames[0].height, 16u);
}

TEST(ShareFrames, RefusedDeliveryEndsTheShareOnceWhoeverMeetsItFirst) {
  // A refusal can be met by the next captured frame or by the repeat of the held picture. Both
  // orders must lead to one end report, and frames arriving later are turned away.
  for (bool repeat_first : {false, true}) {
    SCOPED_TRACE(repeat_first ? "keyframe repeat first" : "frame first");
    auto sent = std::make_shared<Sent>();
    auto core = make_core(sent, 30);
    auto pic = picture();
    auto t = core->pipeline.start;
    ASSERT_TRUE(on_share_frame(*core, pic.frame(), t));
    sent->refuse = true;
    // Without a wanted keyframe the repeat tick would have nothing to send and would never meet
    // the refusal.
    core->keyframe_wanted.store(true);
    if (repeat_first) {
      keyframe_repeat_tick(*core, t + 1s);
      EXPECT_FALSE(on_share_frame(*core, pic.frame(), t + 2s));
    } else {
      EXPECT_FALSE(on_share_frame(*core, pic.frame(), t + 1s));
      keyframe_repeat_tick(*core, t + 2s);
    }
    EXPECT_FALSE(on_share_frame(*core, pic.frame(), t + 3s));
    // Counted after both paths and one more frame have run, so a second report by any of them
    // would show.
    EXPECT_EQ(sent->ends, 1);
  }
}

TEST(ShareFrames, KeyframeRepeatWaitsForAStillPicture) {
  auto sent = std::make_shared<Sent>();
  auto core = make_core(sent, 30);
  auto pic = picture();
  auto t = core->pipeline.start + 1s;
  // Nothing held yet: nothing to repeat.
  keyframe_repeat_tick(*core, t);
  EXPECT_TRUE(sent->frames.empty());
  ASSERT_TRUE(on_share_frame(*core, pic.frame(), t));
  core->keyframe_wanted.store(true);
  // The picture counts as still 150 ms after the last frame: one millisecond earlier the request
  // stays pending.
  keyframe_repeat_tick(*core, t + 149ms);
  EXPECT_EQ(sent->frames.size(), 1u);
  keyframe_repeat_tick(*core, t + 150ms);
  ASSERT_EQ(sent->frames.size(), 2u);
  EXPECT_TRUE(sent->frames[1].keyframe);
  // The repeat carries the time of the tick, 1 s + 150 ms after the start or 103500 ticks, not
  // that of the picture it repeats.
  EXPECT_EQ(sent->frames[1].timestamp, share_timestamp(1150ms));
  EXPECT_FALSE(core->keyframe_wanted.load());
  keyframe_repeat_tick(*core, t + 1s);  // no request: nothing
  EXPECT_EQ(sent->frames.size(), 2u);
}

TEST(ShareFrames, FrameRateIsClampedToOneToSixty) {
  struct Case {
    std::uint32_t in, out;
  } cases[] = {{0, 1}, {1, 1}, {30, 30}, {60, 60}, {61, 60}, {1000, 60}, {UINT32_MAX, 60}};
  // Zero becomes 1, so an interval can be derived from the result.
  for (auto c : cases) EXPECT_EQ(clamp_fps(c.in), c.out) << c.in;
}

// A capture stand-in: delivers a picture every interval on its own thread,
// and ends by itself when told.
struct FakeCapture {
  // Shared with the capture thread, which holds its own copy and does not touch this object. The
  // starter does write interval through this, so the object must outlive the call that starts the
  // capture.
  std::shared_ptr<std::atomic<bool>> end_now = std::make_shared<std::atomic<bool>>(false);
  std::chrono::nanoseconds interval{};
  CaptureStarter starter() {
    return [this](const SourceId& id, std::chrono::nanoseconds iv, FrameSink sink,
                  EndSink end) -> Result<CaptureHandle, CaptureError> {
      // Handle 0 plays a missing source. It fails before a thread exists, so neither sink nor end
      // can be called.
      if (id.handle == 0) return unexpected(CaptureError{CaptureError::Kind::source_not_found, {}});
      interval = iv;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::thread t([stop, end_now = end_now, iv, sink = std::move(sink), end = std::move(end)] {
        auto pic = picture();
        // The thread has three ways out: a stop request and a sink that returns false both leave
        // silently, while end_now reports an end without an error.
        while (!stop->load()) {
          if (end_now->load()) {
            end(std::nullopt);
            return;
          }
          if (!sink(pic.frame())) return;
          // Flags are looked at once per interval, so at 1 fps a stop or end can take about a
          // second to be noticed.
          std::this_thread::sleep_for(iv);
        }
      });
      // The handle takes over the thread together with the flag that stops it.
      return CaptureHandle(stop, std::move(t));
    };
  }
};

TEST(ShareLife, StartsAtTheClampedIntervalAndEndsByItselfOnce) {
  FakeCapture fake;
  auto sent = std::make_shared<Sent>();
  // The options ask for 0 fps, which is clamped to 1, hence the interval of 1 s checked below.
  auto share = start_share(
      {SourceKind::window, 7}, {64, 64, 0, 500'000}, std::make_unique<ScreenEncoder>(1, 500'000),
      [sent](EncodedFrame&& f) {
        std::lock_guard lock(sent->mu);
        sent->frames.push_back(std::move(f));
        sent->cv.notify_all();
        return true;
      },
      [sent](const std::optional<CaptureError>&) {
        std::lock_guard lock(sent->mu);
        ++sent->ends;
        sent->cv.notify_all();
      },
      fake.starter());
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(fake.interval, 1s);
  {
    std::unique_lock lock(sent->mu);
    // The predicate also covers a frame delivered before the wait began; the 10 s only bound a
    // failing run.
    ASSERT_TRUE(sent->cv.wait_for(lock, 10s, [&] { return !sent->frames.empty(); }));
    EXPECT_TRUE(sent->frames[0].keyframe);
  }
  fake.end_now->store(true);
  std::unique_lock lock(sent->mu);
  ASSERT_TRUE(sent->cv.wait_for(lock, 10s, [&] { return sent->ends > 0; }));
  // By the time the end callback has reported, the share must already count as ended.
  EXPECT_TRUE(share->ended());
  // The callbacks lock the same mutex, so stop runs without it; otherwise a callback could wait
  // for this thread while stop waits for the callback.
  lock.unlock();
  share->stop();
  // Leaves time for a wrong second report, from the capture or from stop, to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent->ends, 1);
}

TEST(ShareLife, StopSilencesTheEndAndAFailedStartCallsNothing) {
  FakeCapture fake;
  auto sent = std::make_shared<Sent>();
  auto on_frame = [sent](EncodedFrame&&) { return true; };
  auto on_end = [sent](const std::optional<CaptureError>&) { ++sent->ends; };
  auto failed =
      start_share({SourceKind::window, 0}, {64, 64, 30, 500'000},
                  std::make_unique<ScreenEncoder>(30, 500'000), on_frame, on_end, fake.starter());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CaptureError::Kind::source_not_found);

  auto share =
      start_share({SourceKind::window, 7}, {64, 64, 30, 500'000},
                  std::make_unique<ScreenEncoder>(30, 500'000), on_frame, on_end, fake.starter());
  ASSERT_TRUE(share.has_value());
  share->stop();
  // Set after the stop, so an end the capture might still report has to be swallowed. 200 ms spans
  // several intervals at 30 fps.
  fake.end_now->store(true);
  std::this_thread::sleep_for(200ms);
  // Covers both starts, since the failed one was given the same end callback.
  EXPECT_EQ(sent->ends, 0);
}

}  // namespace
}  // namespace orvanta::capture
