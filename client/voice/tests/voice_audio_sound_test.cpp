// The audio components between real sound devices, on a private sound
// server: a 440 Hz tone played into one member's microphone travels
// through its audio engine, send pipeline and the test relay to the other
// member, whose playback tick feeds its audio engine; the speakers' monitor
// is recorded and must carry the same tone.
#include <gtest/gtest.h>

#include <chrono>

#include "client/voice/tests/relay_fixture.hpp"
#include "media/engine.hpp"
#include "media/pulse_backend.hpp"
#include "media/tests/pulse_daemon.hpp"

namespace orvanta::client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(VoiceAudioSound, AToneOnOneMicrophoneIsHeardOnTheOtherMembersSpeakers) {
  media::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(daemon.pactl("load-module module-sine sink=mic frequency=440"), 0);
  // Where the outputs nobody listens to go, and a silent microphone for B.
  ASSERT_EQ(daemon.pactl("load-module module-null-sink sink_name=spare rate=48000 channels=1 format=float32le"), 0);
  auto backend = std::make_shared<media::PulseBackend>(daemon.server(), 2s);

  Relay r;
  ASSERT_TRUE(r.a.pipeline && r.b.pipeline);
  auto [a_frames, a_captured] = media::make_frame_channel();
  auto a_engine = media::start_audio_engine(backend, "pulse:mic.monitor", "pulse:spare", std::move(a_frames));
  ASSERT_TRUE(a_engine) << a_engine.error();
  auto [b_frames, b_captured] = media::make_frame_channel();
  auto b_engine = media::start_audio_engine(backend, "pulse:spare.monitor", "pulse:speakers", std::move(b_frames));
  ASSERT_TRUE(b_engine) << b_engine.error();
  auto [heard_frames, heard] = media::make_frame_channel();
  auto listener = media::start_audio_engine(backend, "pulse:speakers.monitor", "pulse:spare", std::move(heard_frames));
  ASSERT_TRUE(listener) << listener.error();

  // The session loop of both members in one thread: A's captured frames
  // are sent, B's playback tick runs every 5 ms; B's own microphone is
  // silent and its frames are dropped.
  std::vector<float> recorded;
  const auto end = Clock::now() + 20s;
  auto next_tick = Clock::now();
  while (Clock::now() < end && recorded.size() < 48000 * 2) {
    while (auto f = a_captured.receive(0ms)) r.a.send(*f);
    while (b_captured.receive(0ms)) {
    }
    if (Clock::now() >= next_tick) {
      next_tick = Clock::now() + 5ms;
      playback_tick(r.b.streams, r.b.mix, {Relay::kNoVolumes}, *b_engine->playback(), r.b.counters);
    }
    while (auto f = heard.receive(0ms))
      if (!r.b.streams.empty()) recorded.insert(recorded.end(), f->begin(), f->end());
    r.until([] { return false; }, 1ms);
  }
  ASSERT_GE(recorded.size(), 48000u * 2) << "the speakers' monitor delivered too little";
  // The last second: the tone has long settled by then.
  std::vector<float> last(recorded.end() - 48000, recorded.end());
  EXPECT_NEAR(dominant_hz(last), 440.0, 5.0);
  float peak = 0;
  for (float s : last) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
  EXPECT_GT(r.b.counters.played_frames, 50u);
}

}  // namespace
}  // namespace orvanta::client
