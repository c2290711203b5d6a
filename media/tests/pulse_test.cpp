/*
 * Runs the PulseAudio backend and the audio engine against a real daemon that the fixture starts
 * for each test. Tests shape the server with pactl, by loading, unloading or suspending modules
 * and sinks, and then watch the effect through received frames, log lines or callback counters.
 * Null sinks replace hardware: what is played into one comes back from its monitor, which closes
 * the loop from playback to capture. Effects arrive on other threads and after a delay, so the
 * tests wait for them with a limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

#include "media/device_list.hpp"
#include "media/engine.hpp"
#include "media/tests/log_capture.hpp"
#include "media/tests/pulse_server.hpp"

namespace orvanta::media {
namespace {

using namespace std::chrono_literals;
using Pulse = test::PulseServerTest;

TEST_F(Pulse, DevicesListNullSinksAndTheirMonitorsWithTheDefaults) {
  auto b = backend();
  auto listed = voice_devices(*b);
  // The comparison includes the order, which is the order in which the daemon's script loads the
  // sinks. Listed ids carry the prefix "pulse:", while the backend's own ids below do not.
  EXPECT_EQ(listed.outputs, (std::vector<ListedDevice>{{"pulse:speakers", "Null Output"},
                                                        {"pulse:mic", "Null Output"},
                                                        {"pulse:deep", "Null Output"}}));
  ASSERT_EQ(listed.inputs.size(), 3u);
  EXPECT_EQ(listed.inputs[0].id, "pulse:speakers.monitor");
  EXPECT_EQ(b->default_device(Direction::playback)->own_id, "speakers");
  EXPECT_EQ(b->default_device(Direction::capture)->own_id, "speakers.monitor");
  auto mic = b->find("mic");
  // Two layers: the outer value says that the query worked, the inner one that a device of this
  // name exists.
  ASSERT_TRUE(mic && mic->has_value());
  auto config = b->default_config(**mic, Direction::playback);
  ASSERT_TRUE(config);
  // The device's own rate and format are reported, not the engine's 48 kHz.
  EXPECT_EQ(config->rate, 44100u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, "i16");
}

// Zero crossings per second of a run of frames: twice the tone's frequency.
double crossings_per_second(const std::vector<Frame>& frames) {
  // Counts sign changes, with zero taken as positive. The previous sample is kept across frame
  // borders, so the frames must follow each other without gaps.
  std::size_t n = 0, samples = 0;
  float prev = 0.0f;
  for (const auto& f : frames)
    for (float s : f) {
      // The very first sample has no predecessor and cannot count as a crossing.
      if (samples > 0 && ((prev < 0.0f) != (s < 0.0f))) ++n;
      prev = s;
      ++samples;
    }
  return static_cast<double>(n) * kEngineRate / static_cast<double>(samples);
}

// May return fewer frames than asked for: the limit of 5 s applies to each frame, and the first
// one that fails to arrive ends the run. Callers that depend on the number check the size.
std::vector<Frame> take_frames(FrameReceiver& r, std::size_t count) {
  std::vector<Frame> out;
  while (out.size() < count) {
    auto f = r.receive(5s);
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

TEST_F(Pulse, A44100StereoSourceDelivers960SampleFramesOfTheTone) {
  // The server plays the tone into the 44.1 kHz sink, so what its monitor delivers has to be
  // resampled on the way to the engine's frames.
  ASSERT_EQ(pactl("load-module module-sine sink=mic frequency=441"), 0);
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(backend(), "pulse:mic.monitor", std::nullopt, std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  take_frames(receiver, 10);  // the stream's start
  // Fifty frames of 960 samples are one second, so the crossings counted are already the rate. The
  // tolerance of 20 in 882 is about 2.3 %, well under the 8.8 % of a wrong rate.
  auto got = take_frames(receiver, 50);
  ASSERT_EQ(got.size(), 50u);
  for (const auto& f : got) ASSERT_EQ(f.size(), kFrameSamples);
  // At 48 kHz the 441 Hz tone keeps its pitch; read at the wrong rate it
  // would be 8.8 % off.
  EXPECT_NEAR(crossings_per_second(got), 882.0, 20.0);
  // The crossing rate says nothing about loudness; the peak shows that a real signal arrived.
  float peak = 0.0f;
  for (const auto& f : got)
    for (float s : f) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
}

TEST_F(Pulse, PushedFramesAppearOnTheSinksMonitor) {
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(backend(), "pulse:speakers.monitor", "pulse:speakers", std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  auto silent = take_frames(receiver, 5);
  ASSERT_EQ(silent.size(), 5u);
  EXPECT_EQ(silent.back(), Frame(kFrameSamples, 0.0f));

  // A 1 kHz tone, twenty whole periods per frame, pushed a frame for each
  // frame heard so that the ring neither runs dry nor overflows.
  Frame tone(kFrameSamples);
  // One period is 48 samples, so the frame ends where it began and can be pushed again and again
  // without a jump in phase.
  for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * k / kEngineRate);
  auto push = [&] {
    // The sink is shared with the engine's playback side, so a push has to hold the mutex that
    // lies beside it.
    std::lock_guard lock(engine->playback()->mutex);
    push_playback(engine->playback()->sink, tone);
  };
  // Two frames in advance give the ring a reserve before the loop goes over to one push per frame
  // heard.
  push();
  push();
  std::vector<double> rates;
  // Ends at fifteen loud frames; the limit of 100 rounds keeps a silent monitor from looping on.
  for (int round = 0; round < 100 && rates.size() < 15; ++round) {
    auto f = receiver.receive(1s);
    ASSERT_TRUE(f);
    push();
    float peak = 0.0f;
    for (float s : *f) peak = std::max(peak, std::abs(s));
    // The tone peaks at 0.5, so silent frames from before its arrival are left out. A frame in
    // which the tone only begins can still pass.
    if (peak > 0.4f) rates.push_back(crossings_per_second({*f}));
  }
  ASSERT_EQ(rates.size(), 15u);
  std::sort(rates.begin(), rates.end());
  // The median shrugs off such partial frames. In one frame of 960 samples a crossing is worth 50
  // per second, so 39, 40 or 41 crossings read as 1950, 2000 or 2050 and stay within the
  // tolerance.
  EXPECT_NEAR(rates[rates.size() / 2], 2000.0, 60.0);
}

// The index of the sink that plays this process's stream.
std::string playing_sink(Pulse& t, const std::string& name) {
  // Returns the name itself when some stream plays on that sink and an empty string otherwise. The
  // short lists link the two only by number, so the sink's index is looked up first.
  std::string sinks, inputs;
  t.pactl("list short sinks", &sinks);
  t.pactl("list short sink-inputs", &inputs);
  std::string index;
  std::istringstream ls(sinks);
  for (std::string line; std::getline(ls, line);) {
    std::istringstream f(line);
    std::string i, n;
    f >> i >> n;
    if (n == name) index = i;
  }
  std::istringstream li(inputs);
  for (std::string line; std::getline(li, line);) {
    std::istringstream f(line);
    // The second column of a sink input is the index of the sink it plays on.
    std::string i, s;
    f >> i >> s;
    if (s == index) return name;
  }
  return {};
}

TEST_F(Pulse, AnUnloadedDeviceFallsBackToTheDefaultAndReturnsWithIt) {
  // Declared before the engine, so it is destroyed after it and the engine's log lines have a
  // living receiver to the end.
  test::LogCapture log;
  std::string module;
  // pactl prints the index of the new module, which the unload below needs.
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=usb", &module), 0);
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(backend(), std::nullopt, "pulse:usb", std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(playing_sink(*this, "usb"), "usb");

  ASSERT_EQ(pactl("unload-module " + module), 0);
  // The loss is logged as a warning and the reopening as an info line, so the two waits look in
  // different lists.
  ASSERT_TRUE(log.wait_for_warning_prefix("Ausgabe: "));
  ASSERT_TRUE(log.wait_for("Ausgabegerät neu geöffnet"));
  EXPECT_EQ(playing_sink(*this, "speakers"), "speakers");

  ASSERT_EQ(pactl("load-module module-null-sink sink_name=usb"), 0);
  // Lines stay in the capture, and the fallback has already left one of this text. Waiting for two
  // makes sure that the return to the device is meant.
  ASSERT_TRUE(log.wait_for("Ausgabegerät neu geöffnet", 2));
  EXPECT_EQ(playing_sink(*this, "usb"), "usb");
  // The default took over at once: no gap without an output was reported.
  for (const auto& w : log.warnings()) EXPECT_FALSE(w.starts_with("Ausgabegerät nicht verfügbar")) << w;
}

TEST_F(Pulse, ASuspendedSinkStallsTheStreamWhichIsReopened) {
  test::LogCapture log;
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(backend(), std::nullopt, "pulse:speakers", std::move(frames));
  ASSERT_TRUE(engine) << engine.error();
  // Time for a healthy stream to run. No reopening may be logged here, or the wait below could be
  // met by a line from before the suspension.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(log.infos().empty());
  ASSERT_EQ(pactl("suspend-sink speakers 1"), 0);
  // Suspending removes no device; the stream just stops moving, and that alone has to lead to the
  // reopening.
  EXPECT_TRUE(log.wait_for("Ausgabegerät neu geöffnet", 1, false, 8s));
  ASSERT_EQ(pactl("suspend-sink speakers 0"), 0);
}

// Counts a stream's data and error callbacks as the device layer makes them.
struct Calls {
  // Atomic because the callbacks count on another thread than the one that reads. The callbacks
  // hold a reference, so the counters must outlive the stream.
  std::atomic<int> data{0};
  std::atomic<int> errors{0};
};

// Finds the device, takes its default configuration, builds the stream and starts it. The first
// step that fails ends the call with an error, and a failed query is reported like a missing
// device.
Result<std::unique_ptr<Stream>, DeviceError> counting_stream(PulseBackend& b, const std::string& own_id,
                                                              Direction dir, Calls& calls) {
  auto device = b.find(own_id);
  if (!device || !device->has_value()) return unexpected(DeviceError{DeviceErrorKind::device_not_available, own_id});
  auto config = b.default_config(**device, dir);
  if (!config) return unexpected(config.error());
  auto error = [&calls](const DeviceError& e) {
    // An underrun or overrun does not end the stream, so it is not counted as an error.
    if (e.kind != DeviceErrorKind::buffer_xrun) ++calls.errors;
  };
  auto stream = dir == Direction::capture
                    ? b.build_capture(**device, *config, [&calls](const void*, std::size_t) { ++calls.data; }, error)
                    : b.build_playback(
                          **device, *config,
                          [&calls, format = config->format](void* data, std::size_t samples) {
                            // Zero bytes are silence in the formats used here. The callback gets a
                            // count of samples, not bytes: 2 bytes each for i16, otherwise 4.
                            std::memset(data, 0, samples * (format == "i16" ? 2 : 4));
                            ++calls.data;
                          },
                          error);
  if (!stream) return stream;
  if (auto r = (*stream)->start(); !r) return unexpected(r.error());
  return stream;
}

// Polls every 10 ms. The condition is tested before the clock, so it is checked at least once and
// also after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Both streams of a backend share one server connection: closing either one
// must end its own callbacks and nothing of the other's.
TEST_F(Pulse, ClosingOneStreamLeavesTheOtherOfTheBackendRunning) {
  for (Direction closed : {Direction::capture, Direction::playback}) {
    SCOPED_TRACE(closed == Direction::capture ? "capture closed" : "playback closed");
    // A new backend for each round, so the second starts on a connection that has not yet had a
    // stream closed.
    auto b = backend();
    Calls capture_calls, playback_calls;
    auto capture = counting_stream(*b, "speakers.monitor", Direction::capture, capture_calls);
    ASSERT_TRUE(capture) << error_text(capture.error());
    auto playback = counting_stream(*b, "speakers", Direction::playback, playback_calls);
    ASSERT_TRUE(playback) << error_text(playback.error());
    // Both must be running first, or a stream that never started would pass for one that was
    // closed properly.
    ASSERT_TRUE(eventually([&] { return capture_calls.data > 0 && playback_calls.data > 0; }));

    // The tuple holds references, so these names stand for the real stream and the live counters,
    // not for copies.
    auto [gone, gone_calls, kept_calls] =
        closed == Direction::capture ? std::tie(*capture, capture_calls, playback_calls)
                                     : std::tie(*playback, playback_calls, capture_calls);
    gone->close();
    // Read after close has returned, so a callback that arrives later shows up as a difference.
    int after_close = gone_calls.data;
    int kept_before = kept_calls.data;
    // Ten more callbacks of the other stream prove that it runs on, and also give late callbacks
    // of the closed one time to appear.
    EXPECT_TRUE(eventually([&] { return kept_calls.data >= kept_before + 10; }));
    EXPECT_EQ(gone_calls.data, after_close);
    EXPECT_EQ(capture_calls.errors + playback_calls.errors, 0);
  }
}

// The server may drop the program's connection (a restart, its protocol
// module reloaded): the open stream reports it, and the next stream of the
// same backend connects anew instead of failing on the dropped connection.
TEST_F(Pulse, AfterTheServerDroppedTheConnectionTheNextStreamConnectsAnew) {
  // A second socket of the server's own, which can be closed and opened
  // again while pactl keeps talking through the first.
  const std::string socket = server().substr(std::string_view("unix:").size()) + "-second";
  const std::string load = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket;
  std::string module;
  ASSERT_EQ(pactl(load, &module), 0);
  // This backend knows only the second socket. Unloading that module cuts its connection while the
  // daemon and the fixture's pactl carry on.
  auto b = std::make_shared<PulseBackend>("unix:" + socket, 2s);
  Calls first_calls;
  auto first = counting_stream(*b, "speakers.monitor", Direction::capture, first_calls);
  ASSERT_TRUE(first) << error_text(first.error());
  ASSERT_TRUE(eventually([&] { return first_calls.data > 0; }));

  ASSERT_EQ(pactl("unload-module " + module), 0);
  EXPECT_TRUE(eventually([&] { return first_calls.errors > 0; }));
  // The same command again, so the new socket appears at the path the backend already holds.
  ASSERT_EQ(pactl(load), 0);
  Calls second_calls;
  // The first stream is still open at this point; the backend must connect anew even so.
  auto second = counting_stream(*b, "speakers.monitor", Direction::capture, second_calls);
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_TRUE(eventually([&] { return second_calls.data > 5; }));
}

// The server converts between its formats, so a device of any of them is
// opened in the engine's nearest format and both directions work: the tone
// played onto the device comes back from its monitor at its pitch.
TEST_F(Pulse, DevicesOfEveryServerFormatOpenInTheEnginesFormat) {
  // Pairs the server's sample format with the one the backend opens: the 24-bit kinds become f32,
  // 32-bit integers i32, and u8 and ulaw i16.
  struct Case {
    const char* format;
    const char* opened;
  };
  const Case cases[] = {
      {"s24le", "f32"}, {"s24be", "f32"}, {"s24-32le", "f32"}, {"s32le", "i32"}, {"u8", "i16"}, {"ulaw", "i16"},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The sinks of earlier rounds stay loaded, so each needs a name of its own.
    const std::string name = std::string("dev_") + c.format;
    ASSERT_EQ(pactl("load-module module-null-sink rate=48000 channels=2 sink_name=" + name + " format=" + c.format), 0);
    auto device = b->find(name);
    ASSERT_TRUE(device && device->has_value());
    auto config = b->default_config(**device, Direction::playback);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->format, c.opened);
    ASSERT_EQ(pactl("load-module module-sine frequency=441 sink=" + name), 0);
    auto [frames, receiver] = make_frame_channel();
    // Capture and playback are opened on the same device. No frames are pushed, so the tone heard
    // is the one from the sine module.
    auto engine = start_audio_engine(b, "pulse:" + name + ".monitor", "pulse:" + name, std::move(frames));
    ASSERT_TRUE(engine) << engine.error();
    take_frames(receiver, 10);  // the stream's start
    // Half a second of sound: one crossing counts as 2 per second, so the tolerance of 30 allows
    // 15 crossings.
    auto got = take_frames(receiver, 25);
    ASSERT_EQ(got.size(), 25u);
    EXPECT_NEAR(crossings_per_second(got), 882.0, 30.0);
  }
}

TEST_F(Pulse, AHungServerCostsATimeLimitNotAFreeze) {
  auto b = backend(300ms);
  // A stopped process still holds its socket, so requests are not refused but stay unanswered.
  // Only the backend's limit of 300 ms ends the wait.
  kill(daemon(), SIGSTOP);
  auto listed = voice_devices(*b);
  // A server that does not answer gives empty lists, just as if there were no devices.
  EXPECT_EQ(listed, VoiceDevices{});
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(b, std::nullopt, std::nullopt, std::move(frames));
  EXPECT_FALSE(engine);
  // A stopped process acts on a termination signal only once it continues, and the fixture waits
  // for the daemon's exit.
  kill(daemon(), SIGCONT);
}

}  // namespace
}  // namespace orvanta::media
