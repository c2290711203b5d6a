// The audio components end to end through the test server's media relay:
// two headless members form the voice group; each side's captured tone goes
// through the send pipeline, the relay, the receive path into a jitter
// buffer and the playback mix into a playback sink, whose samples are
// checked. With loss injected at the relay, the loss the statistics report
// and the frames rebuilt from forward error correction are checked.
#include <gtest/gtest.h>

#include "client/voice/tests/relay_fixture.hpp"

namespace orvanta::client {
namespace {

using namespace testing;

TEST(VoiceAudioRelay, ATone440HzArrivesAs440HzInBothDirections) {
  Relay r;
  ASSERT_TRUE(r.a.pipeline && r.b.pipeline);
  media::Frame quiet(media::kFrameSamples, 0.0f);
  for (std::size_t k = 0; k < 60; ++k) r.step(tone(440.0, 0.3, k * 960), quiet);
  for (std::size_t k = 0; k < 60; ++k) r.step(quiet, tone(440.0, 0.3, k * 960));

  // Half a second of each tone after it settled; B heard A, then A heard B.
  const auto& heard_by_b = r.b.heard;
  const auto& heard_by_a = r.a.heard;
  ASSERT_EQ(heard_by_b.size(), 120u * 960);
  std::vector<float> b_tone(heard_by_b.begin() + 20 * 960, heard_by_b.begin() + 45 * 960);
  std::vector<float> a_tone(heard_by_a.begin() + 80 * 960, heard_by_a.begin() + 105 * 960);
  EXPECT_NEAR(dominant_hz(b_tone), 440.0, 5.0);
  EXPECT_NEAR(dominant_hz(a_tone), 440.0, 5.0);
  double power = 0;
  for (float x : b_tone) power += double(x) * x;
  EXPECT_NEAR(std::sqrt(power / b_tone.size()), 0.3 / std::sqrt(2.0), 0.06) << "the level arrives too";
  EXPECT_EQ(r.b.mix.speaking, std::set<UserId>{}) << "A's spurt ended";
  EXPECT_EQ(r.a.streams.at(r.b.peer->participant()).identity, text_bytes("2"));
}

TEST(VoiceAudioRelay, TenPercentLossAtTheRelayIsReportedAndMostlyRebuiltFromForwardErrorCorrection) {
  Relay r;
  r.server.control("PUT", "/voice/config", Json{{"loss", 0.1}, {"seed", 7}});
  media::Frame quiet(media::kFrameSamples, 0.0f);
  // Eleven seconds of speech from A; the statistics tick runs every 50
  // frames on the test's clock.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t k = 0; k < 550; ++k) {
    r.step(tone(440.0, 0.3, k * 960), quiet);
    if (k % 50 == 0)
      statistics_tick(r.b.stats, r.b.counters, max_jitter_seconds(r.b.streams), &r.b.pipeline->encoder(),
                      t0 + std::chrono::milliseconds(20 * k));
  }
  const auto relay = r.server.control("GET", "/voice")["counters"];
  const double dropped = relay["lost"].get<double>() / (relay["lost"].get<double>() + relay["forwarded"].get<double>());
  ASSERT_GT(dropped, 0.06);
  ASSERT_LT(dropped, 0.14);

  const AudioStream& from_a = r.b.streams.at(r.a.peer->participant());
  const auto loss = r.b.stats.network.loss_percent;
  ASSERT_TRUE(loss);
  EXPECT_NEAR(*loss, 10.0, 4.0);
  EXPECT_NEAR(*loss, dropped * 100, 2.0) << "what the relay dropped is what the window reports";
  EXPECT_GT(from_a.fec_frames, 0u);
  EXPECT_GE(from_a.fec_frames * 10, from_a.lost * 7) << "a single lost packet is rebuilt from the next one";
  EXPECT_TRUE(r.b.stats.network.send_kbps);
  EXPECT_GT(*r.b.stats.network.receive_kbps, 20.0) << "Opus at 32 kbit/s and the datagrams around it";

  // A ping crosses the relay unharmed and yields a round trip.
  PingClock ping{r.a.base};
  ping_tick(ping, Clock::now(), r.a.sender(), r.a.counters);
  EXPECT_TRUE(r.until([&] { return r.a.rtt.total() == 1; }));
  EXPECT_LT(r.a.rtt.samples()[0], std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace orvanta::client
