/*
 * Tests device lookup, the health check and the stream error callback as plain functions with the
 * time passed in, then the whole engine on an in-memory backend. The engine tests take the streams
 * the backend has built, microphone first and output second, and call their callbacks by hand in
 * place of real hardware. Reopening happens on the engine's own thread, so those tests wait for
 * log lines before they look at the streams. Device changes must be made before the error that
 * triggers a reopen, or the engine may act on the old state.
 */
#include "media/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/tests/fake_backend.hpp"
#include "media/tests/log_capture.hpp"

namespace orvanta::media {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::LogCapture;

// A machine with one microphone, one output and a playback-only headset.
std::shared_ptr<FakeBackend> machine(std::string mic_format = "i16", std::string out_format = "f32") {
  auto b = std::make_shared<FakeBackend>();
  // Both default devices run in stereo at 44.1 kHz while frames are 48 kHz mono, so audio passing
  // through the engine has to be resampled and mixed.
  b->add({"mic", "Mikrofon", true, false}, {2, 44100, std::move(mic_format)});
  b->add({"speakers", "Lautsprecher", false, true}, {2, 44100, std::move(out_format)});
  b->add({"headset", "Headset", false, true}, {1, 48000, "i16"});
  // The headset is no default, so a test can tell whether the configured device or the fallback
  // was chosen.
  b->set_default(Direction::capture, "mic");
  b->set_default(Direction::playback, "speakers");
  return b;
}

TEST(FindAudioDevice, ConfiguredIdsAndTheDefault) {
  auto b = machine();
  struct Case {
    std::optional<std::string> id;
    Direction dir;
    std::string device;
    bool fallback;
  };
  const Case cases[] = {
      {std::nullopt, Direction::capture, "mic", false},
      {"pulse:headset", Direction::playback, "headset", false},
      {"PULSE:headset", Direction::playback, "headset", false},  // host without regard to case
      {"pulse:gone", Direction::playback, "speakers", true},     // valid but absent: looked for again later
      {"wasapi:headset", Direction::playback, "speakers", false},  // another host does not parse
      {"headset", Direction::playback, "speakers", false},         // no colon does not parse
      {"pulse:mic", Direction::playback, "mic", false},  // the wrong direction is the stream set-up's to refuse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    auto found = find_audio_device(*b, c.id, c.dir);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device.own_id, c.device);
    // fallback decides whether the configured device is looked for again later. An id that does
    // not parse leaves it false, because no later search could find it.
    EXPECT_EQ(found->fallback, c.fallback);
  }
  // Without a default there is nothing to fall back to, even for a well-formed id, and the error
  // text depends on the direction.
  b->set_default(Direction::capture, std::nullopt);
  b->set_default(Direction::playback, std::nullopt);
  EXPECT_EQ(find_audio_device(*b, "pulse:gone", Direction::capture).error(), "kein Mikrofon gefunden");
  EXPECT_EQ(find_audio_device(*b, std::nullopt, Direction::playback).error(), "kein Ausgabegerät gefunden");
}

TEST(DeviceNeedsReopen, HealthConditionsInOrder) {
  auto b = machine();
  const auto t0 = Clock::now();
  // Makes a healthy slot with an open stream, so that each check below changes just one condition.
  // last_ms counts milliseconds from t0, the start of the watchdog.
  auto slot_at = [&](std::uint64_t last_ms, bool fallback) {
    StreamSlot s;
    s.stream = std::make_unique<FakeBackend::FakeStream>(std::make_shared<std::atomic<bool>>(false));
    s.watchdog = std::make_shared<DeviceWatchdog>(t0);
    s.watchdog->last_callback = last_ms;
    s.fallback = fallback;
    return s;
  };
  // A slot without a stream always needs opening, whatever else it holds.
  EXPECT_TRUE(device_needs_reopen(*b, StreamSlot{}, std::nullopt, false, t0));

  auto failed = slot_at(0, false);
  // The time is t0 and the last callback is at 0, so there is no stall and the error flag alone
  // asks for the reopen.
  failed.watchdog->error = true;
  EXPECT_TRUE(device_needs_reopen(*b, failed, std::nullopt, false, t0));

  auto s = slot_at(1000, false);
  EXPECT_FALSE(device_needs_reopen(*b, s, std::nullopt, false, t0 + 3000ms));  // exactly 2 s is no stall
  // 3001 - 1000 = 2001 ms since the last callback, one more than the 2000 ms allowed.
  EXPECT_TRUE(device_needs_reopen(*b, s, std::nullopt, false, t0 + 3001ms));
  // The last callback now lies in the future. A plain unsigned subtraction would wrap to a huge
  // gap and look like a stall.
  EXPECT_FALSE(device_needs_reopen(*b, s, std::nullopt, false, t0 - 1s));  // a clock that went back

  auto fb = slot_at(0, true);
  // The stream on the fallback device works, yet it is given up because the configured headset is
  // present and the search is due.
  EXPECT_TRUE(device_needs_reopen(*b, fb, "pulse:headset", true, t0));
  EXPECT_FALSE(device_needs_reopen(*b, fb, "pulse:headset", false, t0));  // not due on this tick
  // The configured device is still absent, so the working fallback stream is kept; reopening would
  // only interrupt the sound.
  EXPECT_FALSE(device_needs_reopen(*b, fb, "pulse:gone", true, t0));
  EXPECT_FALSE(device_needs_reopen(*b, slot_at(0, false), "pulse:headset", true, t0));
}

TEST(StreamErrorCallback, GroupsOfKinds) {
  LogCapture log;
  auto wd = std::make_shared<DeviceWatchdog>(Clock::now());
  StreamErrorState st{std::nullopt, "Mikrofon", wd, 0};
  const auto t0 = Clock::now();

  // The first xrun is logged at once with a count of 1. The 60 at 9999 ms fall inside the
  // ten-second window and are only counted; the one at exactly 10 s is logged with them as 60 + 1
  // = 61.
  stream_error_callback(st, {DeviceErrorKind::buffer_xrun, ""}, t0);
  for (int k = 0; k < 60; ++k) stream_error_callback(st, {DeviceErrorKind::buffer_xrun, ""}, t0 + 9999ms);
  stream_error_callback(st, {DeviceErrorKind::buffer_xrun, ""}, t0 + 10s);
  stream_error_callback(st, {DeviceErrorKind::route_changed, ""}, t0);
  // Xruns and a changed route leave the flag clear, since the stream goes on running and the
  // engine must not reopen it.
  EXPECT_FALSE(wd->error);
  stream_error_callback(st, {DeviceErrorKind::device_not_available, "Stecker gezogen"}, t0);
  EXPECT_TRUE(wd->error);
  stream_error_callback(st, {DeviceErrorKind::device_busy, ""}, t0);

  // An error that comes with a text is logged with it; one with an empty text gets a standard
  // sentence for its kind.
  EXPECT_EQ(log.warnings(),
            (std::vector<std::string>{
                "Mikrofon: 1 Aussetzer (Puffer über- oder unterlaufen)",
                "Mikrofon: 61 Aussetzer (Puffer über- oder unterlaufen)",
                "Mikrofon: The audio route changed. The stream was automatically rerouted to a different device.",
                "Mikrofon: Stecker gezogen; Gerät wird neu geöffnet",
                "Mikrofon: The requested device is temporarily busy. Another application or stream may be using "
                "it.; Gerät wird neu geöffnet",
            }));
}

TEST(StartAudioEngine, FailuresReturnTheirTextAndCloseWhatOpened) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeBackend> backend;
    std::optional<std::string> input;
    std::string text;
    // The microphone is opened first, so a failure there leaves 0 streams and a failure of the
    // output leaves 1, which must then be closed again.
    std::size_t streams_built;
  };
  // Each case has a backend of its own, because built() keeps every stream the backend has ever
  // made.
  auto no_mic = machine();
  no_mic->set_default(Direction::capture, std::nullopt);
  auto no_output = machine();
  no_output->set_default(Direction::playback, std::nullopt);
  const Case cases[] = {
      {"24-bit microphone", machine("i24"), std::nullopt, "Mikrofonformat i24 wird nicht unterstützt", 0},
      {"8-bit microphone", machine("u8"), std::nullopt, "Mikrofonformat u8 wird nicht unterstützt", 0},
      {"64-bit float output", machine("i16", "f64"), std::nullopt, "Ausgabeformat f64 wird nicht unterstützt", 1},
      {"no microphone", no_mic, std::nullopt, "kein Mikrofon gefunden", 0},
      {"no output", no_output, std::nullopt, "kein Ausgabegerät gefunden", 1},
      {"an output chosen as microphone", machine(), "pulse:headset", "Device does not support input", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [frames, receiver] = make_frame_channel();
    auto engine = start_audio_engine(c.backend, c.input, std::nullopt, std::move(frames));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), c.text);
    auto built = c.backend->built();
    ASSERT_EQ(built.size(), c.streams_built);
    // The list is a copy, but its closed flags are shared with the streams, so they show what
    // happened after each stream was built.
    for (const auto& s : built) EXPECT_TRUE(s.closed->load());
  }
}

TEST(StartAudioEngine, CapturedBlocksBecomeFramesAndPushedAudioIsPlayed) {
  auto b = machine();
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(b, std::nullopt, std::nullopt, std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  auto built = b->built();
  ASSERT_EQ(built.size(), 2u);
  ASSERT_EQ(built[0].own_id, "mic");
  ASSERT_EQ(built[1].own_id, "speakers");

  // 44.1 kHz stereo i16 with a silent right channel: a constant left level
  // of 0.5 comes through at full height.
  std::vector<std::int16_t> block(441 * 2);
  // 16384 / 32768 is 0.5. Averaging with the silent right channel would give 0.25 instead.
  for (std::size_t f = 0; f < 441; ++f) block[2 * f] = 16384;
  // Each block is 10 ms, so three give 30 ms, more than the 20 ms a frame needs. The size passed
  // is in samples over both channels, here 882, not in frames or bytes.
  for (int k = 0; k < 3; ++k) built[0].capture(block.data(), block.size());
  auto frame = receiver.receive(5s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), kFrameSamples);
  EXPECT_EQ(frame->front(), 0.5f);
  EXPECT_EQ(frame->back(), 0.5f);

  {
    // The sink is shared with the audio side, so it is read and filled under the lock. The block
    // ends the lock before the playback callback runs on this same thread.
    std::lock_guard lock(engine->playback()->mutex);
    EXPECT_EQ(engine->playback()->sink.rate, 44100u);
    push_playback(engine->playback()->sink, std::vector<float>(kFrameSamples, 0.25f));
  }
  // Six samples are three stereo frames. The -1 filling would show any sample the callback did not
  // write.
  std::vector<float> out(6, -1.0f);
  built[1].playback(out.data(), out.size());
  EXPECT_EQ(out, std::vector<float>(6, 0.25f));
}

TEST(AudioEngineThread, ReopensAfterAnErrorAndFallsBackWhileTheDeviceIsGone) {
  LogCapture log;
  auto b = machine();
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(b, std::nullopt, "pulse:headset", std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(b->built().back().own_id, "headset");

  // The headset goes: the stream reports it and the next tick reopens on the
  // default output; once the headset is back the engine returns to it.
  b->remove("headset");
  b->built().back().error({DeviceErrorKind::device_not_available, ""});
  ASSERT_TRUE(log.wait_for("Ausgabegerät neu geöffnet"));
  EXPECT_EQ(b->built().back().own_id, "speakers");
  // Index 0 is the microphone, 1 the first headset stream and 2 the speakers, so this is the
  // stream that failed.
  EXPECT_TRUE(b->built()[1].closed->load());
  b->add({"headset", "Headset", false, true}, {1, 48000, "i16"});
  // The earlier line is still in the log, so the wait is for the second one.
  ASSERT_TRUE(log.wait_for("Ausgabegerät neu geöffnet", 2));
  EXPECT_EQ(b->built().back().own_id, "headset");

  // No output at all: one warning, silent retries, one line when it works.
  b->remove("headset");
  b->set_default(Direction::playback, std::nullopt);
  b->built().back().error({DeviceErrorKind::device_not_available, ""});
  ASSERT_TRUE(log.wait_for("Ausgabegerät nicht verfügbar: kein Ausgabegerät gefunden", 1, true));
  std::this_thread::sleep_for(1200ms);  // at least two more ticks that fail
  b->set_default(Direction::playback, "speakers");
  ASSERT_TRUE(log.wait_for("Ausgabegerät neu geöffnet", 3));
  auto warnings = log.warnings();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Ausgabegerät nicht verfügbar: kein Ausgabegerät gefunden"), 1);
  // Trouble with the output must not make the engine warn about the microphone.
  EXPECT_TRUE(std::none_of(warnings.begin(), warnings.end(),
                           [](const std::string& w) { return w.starts_with("Mikrofon"); }));
}

TEST(AudioEngineThread, StoppingOrDroppingTheEngineWaitsUntilBothStreamsAreClosed) {
  for (bool send_stop : {true, false}) {
    SCOPED_TRACE(send_stop);
    auto b = machine();
    auto [frames, receiver] = make_frame_channel();
    {
      auto engine = start_audio_engine(b, std::nullopt, std::nullopt, std::move(frames));
      ASSERT_TRUE(engine);
      if (send_stop) {
        // The flags are read right after stop() returns, with no waiting, so stop() itself has to
        // wait for the closing.
        engine->stop();
        auto built = b->built();
        ASSERT_EQ(built.size(), 2u);
        EXPECT_TRUE(built[0].closed->load());
        EXPECT_TRUE(built[1].closed->load());
      }
    }
    // With send_stop false only the end of the scope above has closed the streams. With true, the
    // destructor ran on an engine that had already stopped.
    auto built = b->built();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0].closed->load());
    EXPECT_TRUE(built[1].closed->load());
  }
}

TEST(AudioEngineThread, AFailureAfterTheStartIsLoggedReportedAndClosesTheStreams) {
  LogCapture log;
  auto b = machine();
  auto [frames, receiver] = make_frame_channel();
  // The mutex, the condition variable and the list are declared before the engine, so they are
  // destroyed after it. The callback holds references to them and runs on the engine's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  auto engine = start_audio_engine(b, std::nullopt, std::nullopt, std::move(frames), [&](const std::string& text) {
    std::lock_guard lock(mu);
    reported.push_back(text);
    cv.notify_all();
  });
  ASSERT_TRUE(engine) << engine.error();

  // The output fails; looking for the default device to reopen it throws.
  b->throw_on_default("Gerätedienst abgestürzt");
  b->built().back().error({DeviceErrorKind::device_not_available, ""});
  const std::string text = "Audio-Thread beendet: Gerätedienst abgestürzt";
  ASSERT_TRUE(log.wait_for(text, 1, true));
  {
    // the owner hears of it right after the log line
    std::unique_lock lock(mu);
    // The condition covers a report that arrived before the wait began. After a timeout the list
    // is still empty and the comparison below fails.
    cv.wait_for(lock, 5s, [&] { return !reported.empty(); });
    EXPECT_EQ(reported, std::vector<std::string>{text});
  }
  // No wait here either: the streams are already closed when the owner gets the report.
  for (const auto& s : b->built()) EXPECT_TRUE(s.closed->load()) << s.own_id;
  engine->stop();  // the thread has ended already; stopping still returns
}

}  // namespace
}  // namespace orvanta::media
