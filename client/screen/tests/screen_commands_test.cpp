// The screen commands through the dispatcher, over a stand-in capture (a
// thread that delivers coloured pictures) and a stand-in voice side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/tests/bgra.hpp"
#include "client/screen/tests/screen_fakes.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;

// Delivers pictures of the current size every interval until stopped, or
// ends by itself when told. `still` delivers one picture and then nothing.
struct FakeCapture {
  std::atomic<std::uint32_t> width{640}, height{360};
  // Stays set once set, so captures started later end before their first picture too.
  std::atomic<bool> end_now{false};
  std::atomic<bool> still{false};
  std::atomic<bool> fail{false};
  std::atomic<int> started{0};
  // While set, a start waits until it is cleared.
  std::atomic<bool> hold{false};
  // Set by a waiting start, so a test knows that the start has got as far as the capture.
  std::atomic<bool> holding{false};
  std::atomic<int> live{0};  // capture threads still running

  // The returned function and its threads use this object through a plain pointer, so captures
  // must be stopped before the object goes. The wait comes before the failure check and the count,
  // so started leaves out starts that are still held or have failed.
  capture::CaptureStarter starter() {
    return [this](const capture::SourceId&, std::chrono::nanoseconds iv, capture::FrameSink sink,
                  capture::EndSink end) -> Result<capture::CaptureHandle, capture::CaptureError> {
      while (hold.load()) {
        holding.store(true);
        std::this_thread::sleep_for(5ms);
      }
      if (fail.load()) return unexpected(capture::CaptureError::capture("Testfehler"));
      ++started;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // Counted before the thread exists, so the count is already right when the starter returns;
      // Leave takes it back on each way out of the loop.
      ++live;
      std::thread th([this, stop, iv, sink = std::move(sink), end = std::move(end)] {
        struct Leave {
          std::atomic<int>& live;
          ~Leave() { --live; }
        } leave{live};
        bool sent_one = false;
        while (!stop->load()) {
          if (end_now.load()) {
            end(std::nullopt);
            return;
          }
          if (!still.load() || !sent_one) {
            capture::test::Bgra pic(width.load(), height.load());
            pic.fill(30, 160, 220);
            // A sink that answers false wants no more pictures; the thread leaves without calling
            // end, so the report has to come from the share.
            if (!sink(pic.frame())) return;
            sent_one = true;
          }
          // At most 20 ms, so a stop or an end is noticed quickly even at long intervals. An
          // interval of 33 ms is cut to 20 ms, so pictures then come faster than asked for.
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(iv, 20ms));
        }
      });
      return capture::CaptureHandle(stop, std::move(th));
    };
  }
};

class ScreenCommands : public ScreenFixture {
 protected:
  // The member fake is already constructed when this body runs, so the starter can point to it.
  // The hooks go in before the first command, since screen_start looks them up.
  ScreenCommands() {
    t.app->states().manage<ScreenCaptureHooks>(
        std::make_shared<ScreenCaptureHooks>(ScreenCaptureHooks{fake.starter()}));
  }
  ~ScreenCommands() override {
    // Stopping joins the capture thread, which uses the stand-in.
    stop_screen_share(*t.app);
  }
  // A null options value stands for the usual 320 by 180 set. The user id 77 turns up again in the
  // preview message.
  static Json start_args(const std::string& source = "w:7", Json options = nullptr) {
    if (options.is_null())
      options = Json{{"width", 320}, {"height", 180}, {"fps", 30}, {"bitrate", 400000}};
    return Json{{"source", source}, {"options", options}, {"me", 77}};
  }
  FakeCapture fake;
};

// A malformed source answers not_found with or without a session, which shows that it is checked
// first. The last sample is 2 to the power of 64, one more than an unsigned 64-bit id can hold.
TEST_F(ScreenCommands, SourceIsCheckedBeforeTheVoiceSessionAndNothingStarts) {
  for (bool session : {false, true}) {
    if (session) open_session();
    for (const char* bad : {"x:1", "mm:1", "w1", "w:", "w:-1", "m:18446744073709551616"}) {
      EXPECT_EQ(call("screen_start", start_args(bad)), R"(err:{"code":"not_found","detail":null})")
          << bad << (session ? " with session" : "");
    }
  }
  EXPECT_EQ(fake.started.load(), 0);
}

// The plus sign is accepted: w:+7 passes the source check and only then fails for want of a
// session.
TEST_F(ScreenCommands, WithoutAVoiceSessionAValidSourceFails) {
  EXPECT_EQ(call("screen_start", start_args("w:+7")),
            R"(err:{"code":"no_voice_session","detail":null})");
  EXPECT_EQ(fake.started.load(), 0);
}

// screen_update is used for the refusals because it needs no session. They come from the argument
// reader, hence the text about invalid args in front of the reason.
TEST_F(ScreenCommands, OptionsAreReadAsARecordOrAnArrayOfFour) {
  struct Case {
    Json options;
    const char* answer;
  } cases[] = {
      {Json{{"width", 320}, {"height", 180}, {"fps", 30}}, "missing field `bitrate`"},
      {Json{{"width", 320}, {"height", -1}, {"fps", 30}, {"bitrate", 1}}, "invalid value"},
      {Json::array({320, 180, 30}),
       "invalid length 3, expected struct ScreenOptions with 4 elements"},
      {Json("320x180"), "expected struct ScreenOptions"},
  };
  for (const auto& c : cases) {
    std::string answer = call("screen_update", Json{{"options", c.options}});
    EXPECT_NE(answer.find("invalid args `options` for command `screen_update`"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
  EXPECT_EQ(call("screen_update", Json{{"options", Json::array({320, 180, 30, 1})}}), "ok:null");
  auto q = open_session();
  EXPECT_EQ(call("screen_start", start_args("w:7", Json::array({320, 180, 30, 400000}))),
            "ok:true");
}

TEST_F(ScreenCommands, FramesGoToTheSessionAndToThePreviewOnlyWhileItIsOn) {
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return f.size() >= 3; }));
  {
    std::lock_guard lock(q->mu);
    // This holds even when earlier frames were dropped before the share was stored, since the
    // start asks for a keyframe as it stores the share.
    EXPECT_TRUE(q->frames[0].keyframe);
    EXPECT_EQ(q->frames[0].codec, "avc1.42e033");
    EXPECT_EQ(q->frames[0].width, 320);
    EXPECT_EQ(q->frames[0].height, 180);
    EXPECT_FALSE(q->frames[0].payload.empty());
  }
  // Preview on, no channel: nothing is built.
  EXPECT_EQ(call("screen_preview", Json{{"on", true}}), "ok:null");
  std::size_t seen = q->count();
  ASSERT_TRUE(q->wait([&](auto& f) { return f.size() >= seen + 3; }));
  EXPECT_EQ(link->built, 0);

  {
    std::lock_guard lock(link->mu);
    link->channel = true;
  }
  // The flag is on already; the repeated call asks for a new keyframe, now that a channel can take
  // it.
  EXPECT_EQ(call("screen_preview", Json{{"on", true}}), "ok:null");
  ASSERT_TRUE(q->wait([&](auto&) { return link->message_count() >= 3; }));
  {
    std::lock_guard lock(link->mu);
    const auto& m = link->messages.front();
    // 19 bytes precede the codec text, which itself takes 11, so shorter messages must be ruled
    // out before the bytes are read.
    ASSERT_GE(m.size(), 19u + 11u);
    EXPECT_EQ(m[7], 77);   // the own user id, big-endian
    EXPECT_EQ(m[8], 1);    // screen
    EXPECT_EQ(m[18], 11);  // "avc1.42e033"
    EXPECT_EQ(std::string(m.begin() + 19, m.begin() + 30), "avc1.42e033");
    // The preview switched on asks for a keyframe: one of the first messages is one.
    bool key = false;
    // A frame already on its way may come before the keyframe, so the first three messages are
    // searched.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, link->messages.size()); ++i)
      key |= link->messages[i][9] == 1;
    EXPECT_TRUE(key);
  }
  EXPECT_EQ(call("screen_preview", Json{{"on", false}}), "ok:null");
  std::size_t messages = link->message_count();
  seen = q->count();
  ASSERT_TRUE(q->wait([&](auto& f) { return f.size() >= seen + 3; }));
  EXPECT_EQ(link->message_count(), messages);
}

TEST_F(ScreenCommands, StopEndsTheShareWithoutAnEventAndTwiceIsFine) {
  auto q = open_session();
  ASSERT_EQ(call("screen_preview", Json{{"on", true}}), "ok:null");
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  EXPECT_FALSE(screen_state(*t.app)->preview.load());  // a new share starts without preview
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty(); }));
  // The running share's callbacks hold the state only weakly: the
  // application's slot and this copy are its only owners, once the start
  // command's task, which answers before it is gone, has let go of its own.
  {
    auto state = screen_state(*t.app);
    for (int i = 0; i < 2000 && state.use_count() > 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(state.use_count(), 2);
  }
  EXPECT_EQ(call("screen_stop"), "ok:null");
  // The stop has waited for the capture thread: nothing runs or arrives after it.
  EXPECT_EQ(fake.live.load(), 0);
  EXPECT_EQ(call("screen_stop"), "ok:null");
  std::size_t after_stop = q->count();
  fake.end_now.store(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(q->count(), after_stop);
  EXPECT_EQ(ended_events(), 0);
}

TEST_F(ScreenCommands, ASessionThatEndsEndsTheShareWithOneEvent) {
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty(); }));
  {
    std::lock_guard lock(q->mu);
    q->closed = true;
  }
  // The keyframe repeat thread may meet the closed queue too.
  request_screen_keyframe(*t.app);
  for (int i = 0; i < 200 && ended_events() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Leaves time for a second event to show up, in case the capture and the repeat thread both
  // reported.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended_events(), 1);
  EXPECT_TRUE(screen_state(*t.app)->share.has_value());  // kept until stopped
  EXPECT_EQ(call("screen_stop"), "ok:null");
  EXPECT_EQ(ended_events(), 1);
}

TEST_F(ScreenCommands, ACaptureThatEndsByItselfReportsOnce) {
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty(); }));
  fake.end_now.store(true);
  for (int i = 0; i < 200 && ended_events() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended_events(), 1);
}

TEST_F(ScreenCommands, ANewStartReplacesTheShareSilentlyAndAFailedOneLeavesItRunning) {
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  auto first = screen_state(*t.app)->share->core();

  fake.fail.store(true);
  // Switched on so that the failed start can be seen to leave the flag alone, while the successful
  // one below clears it.
  EXPECT_EQ(call("screen_preview", Json{{"on", true}}), "ok:null");
  EXPECT_EQ(call("screen_start", start_args()),
            R"(err:{"code":"screen_capture","detail":"Aufnahme: Testfehler"})");
  EXPECT_EQ(screen_state(*t.app)->share->core(), first);
  EXPECT_FALSE(first->ended.load());
  EXPECT_TRUE(screen_state(*t.app)->preview.load());

  fake.fail.store(false);
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  EXPECT_NE(screen_state(*t.app)->share->core(), first);
  // The old share is already over when the start answers, because its stop is waited for before
  // the answer.
  EXPECT_TRUE(first->ended.load());
  EXPECT_FALSE(screen_state(*t.app)->preview.load());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended_events(), 0);
}

TEST_F(ScreenCommands, StopWhileStartingMeansTheScreenIsNeverShared) {
  auto q = open_session();
  fake.hold.store(true);
  auto starting = start_call("screen_start", start_args());
  for (int i = 0; i < 500 && !fake.holding.load(); ++i) std::this_thread::sleep_for(5ms);
  // The start must have reached the fake for this case to count: a stop any earlier could come
  // before the counter was read and would not cancel it.
  ASSERT_TRUE(fake.holding.load());
  // The slot is still empty, so this stop takes effect through the counter alone.
  EXPECT_EQ(call("screen_stop"), "ok:null");
  fake.hold.store(false);
  EXPECT_EQ(starting->wait(), "ok:false");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(q->count(), 0u);
  EXPECT_FALSE(screen_state(*t.app)->share.has_value());
  EXPECT_EQ(ended_events(), 0);
}

// end_now is set before the start, so the capture may end before its share is stored. The event
// must wait for that moment and must not be lost. In the second half the stop comes first, so the
// share is never stored and its end stays silent.
TEST_F(ScreenCommands, ACaptureEndingWhileStartingReportsOnceStoredAndNeverAfterAStop) {
  auto q = open_session();
  fake.end_now.store(true);
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  for (int i = 0; i < 200 && ended_events() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended_events(), 1);
  EXPECT_EQ(call("screen_stop"), "ok:null");
  // Empties the recorded events, so that the count at the end starts from zero.
  t.sink->take();

  fake.hold.store(true);
  auto starting = start_call("screen_start", start_args());
  for (int i = 0; i < 500 && !fake.holding.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(call("screen_stop"), "ok:null");
  fake.hold.store(false);
  EXPECT_EQ(starting->wait(), "ok:false");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ended_events(), 0);
}

TEST_F(ScreenCommands, UpdateChangesThePictureSizeWithANewKeyframe) {
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return f.size() >= 2; }));
  EXPECT_EQ(call("screen_update",
                 Json{{"options",
                       Json{{"width", 160}, {"height", 90}, {"fps", 30}, {"bitrate", 200000}}}}),
            "ok:null");
  // Frames of the old size may still arrive after the answer, so the test waits for the new width
  // and then looks for its first frame.
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty() && f.back().width == 160; }));
  std::lock_guard lock(q->mu);
  auto first_small = std::find_if(q->frames.begin(), q->frames.end(),
                                  [](const auto& f) { return f.width == 160; });
  EXPECT_EQ(first_small->height, 90);
  EXPECT_TRUE(first_small->keyframe);
}

TEST_F(ScreenCommands, AKeyframeRequestOnAStillPictureIsAnswered) {
  fake.still.store(true);
  auto q = open_session();
  ASSERT_EQ(call("screen_start", start_args()), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty(); }));
  // Lets frames from the start, such as the keyframe asked for when the share was stored, arrive
  // before they are counted.
  std::this_thread::sleep_for(300ms);
  std::size_t before = q->count();
  EXPECT_TRUE(request_screen_keyframe(*t.app));
  ASSERT_TRUE(q->wait([&](auto& f) { return f.size() > before; }));
  std::lock_guard lock(q->mu);
  EXPECT_TRUE(q->frames.back().keyframe);
  EXPECT_GT(q->frames.back().timestamp, q->frames.front().timestamp);
}

TEST_F(ScreenCommands, UpdateAndPreviewWithoutAShareOnlyKeepTheFlag) {
  EXPECT_FALSE(request_screen_keyframe(*t.app));
  // Without a share the options are still read and an encoder is built from them, here with a
  // frame rate of 0 that is clamped first; the encoder is then dropped.
  EXPECT_EQ(call("screen_update", Json{{"options", Json::array({1, 1, 0, 0})}}), "ok:null");
  EXPECT_EQ(call("screen_preview", Json{{"on", true}}), "ok:null");
  EXPECT_TRUE(screen_state(*t.app)->preview.load());
  EXPECT_EQ(call("screen_stop"), "ok:null");
  EXPECT_FALSE(screen_state(*t.app)->preview.load());
}

TEST_F(ScreenCommands, ThumbnailsAnswerOneEntryPerId) {
  EXPECT_EQ(call("screen_thumbnails", Json{{"ids", Json::array()}}), "ok:[]");
  std::string answer =
      call("screen_thumbnails", Json{{"ids", Json::array({"m:1", "nope", "w:2"})}});
  auto list = Json::parse(answer.substr(3));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // An id that cannot be read keeps its place as null, so entries match ids by position.
  EXPECT_TRUE(list[1].is_null());
  EXPECT_TRUE(list[2].is_string());
}

TEST(ScreenFrames, PreviewMessageIsBuiltOnlyWithPreviewAndChannel) {
  struct Case {
    bool preview, channel;
    int built;
  } cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 0}, {true, true, 1}};
  // Each round has its own state, link and queue, so the counts start at zero. The queue gets the
  // frame in all four cases; only the preview depends on the two flags.
  for (auto c : cases) {
    ScreenState state;
    state.preview.store(c.preview);
    FakeVoiceLink link;
    link.channel = c.channel;
    FakeQueue queue;
    capture::EncodedFrame f;
    f.payload = {1, 2, 3};
    f.codec = "avc1.42e033";
    f.width = 70000;
    f.height = 300;
    EXPECT_TRUE(deliver_screen_frame(std::move(f), 5, state, link, queue));
    EXPECT_EQ(link.built, c.built);
    ASSERT_EQ(queue.frames.size(), 1u);
    EXPECT_EQ(queue.frames[0].width, 4464);  // 70000 modulo 65536
    EXPECT_EQ(queue.frames[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
    if (c.built) {
      EXPECT_EQ(link.messages[0].size(), 19u + 11u + 3u);
    }
    // A closed queue decides the result even when the preview has taken the frame.
    queue.closed = true;
    capture::EncodedFrame late;
    EXPECT_FALSE(deliver_screen_frame(std::move(late), 5, state, link, queue));
  }
}

}  // namespace
}  // namespace orvanta::client::testing
