// Ping, round-trip samples and the statistics tick's figures over its
// window, driven by a clock of the test's own.
#include "client/voice/link_stats.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;

// Times in these tests are offsets from this fixed point, so no test has to wait.
const Clock::time_point kStart = Clock::time_point{} + 1000s;

TEST(RttRing, KeepsTheNewestFiveSamples) {
  RttRing ring;
  for (int ms = 1; ms <= 6; ++ms) ring.push(std::chrono::milliseconds(ms * 10));
  std::vector<Clock::duration> held(ring.samples().begin(), ring.samples().end());
  // The sixth sample, 60 ms, overwrites the oldest, 10 ms, in its place. The samples therefore
  // come in storage order, not by age, while total() goes on counting every push.
  EXPECT_EQ(held, (std::vector<Clock::duration>{60ms, 20ms, 30ms, 40ms, 50ms}));
  EXPECT_EQ(ring.total(), 6u);
}

TEST(RttRing, APongMeasuresFromThePingTimeBaseAndOneFromTheFutureIsIgnored) {
  RttRing ring;
  const auto base = kStart;
  // The second number is the ping's time in microseconds after the base: 2'000'000 means 2 s, and
  // arrival at 2.03 s leaves a round trip of 30 ms.
  EXPECT_TRUE(record_pong(ring, {1, 2'000'000}, base, base + 2s + 30ms));
  ASSERT_EQ(ring.samples().size(), 1u);
  EXPECT_EQ(ring.samples()[0], std::chrono::duration_cast<Clock::duration>(30ms));
  // Sent at 5 s but received at 4 s would be a negative round trip, so nothing is stored.
  EXPECT_FALSE(record_pong(ring, {2, 5'000'000}, base, base + 4s));
  // The largest 64-bit time must be refused as well, and not wrap round into a believable past
  // time.
  EXPECT_FALSE(record_pong(ring, {3, ~std::uint64_t{0}}, base, base + 4s));
  EXPECT_EQ(ring.samples().size(), 1u);
}

TEST(PingTick, NumbersFromOneAndCountsOnlyPingsTheSocketTook) {
  PingClock ping{kStart};
  MediaCounters counters;
  std::vector<std::vector<std::uint8_t>> wire;
  bool refuse = false;
  DatagramSend send = [&](std::span<const std::uint8_t> d) {
    if (refuse) return false;
    wire.emplace_back(d.begin(), d.end());
    return true;
  };
  // The ping carries the microseconds since the PingClock's start, here 250.
  ping_tick(ping, kStart + 250us, send, counters);
  ASSERT_EQ(wire.size(), 1u);
  auto first = parse_media_datagram(wire[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<media_packet::Ping>(*first), (media_packet::Ping{1, 250}));
  EXPECT_EQ(counters.sent_bytes, wire[0].size());
  // A refused ping still uses up number 2, though its bytes are not counted. The next one to reach
  // the wire is therefore number 3.
  refuse = true;
  ping_tick(ping, kStart + 2s, send, counters);
  EXPECT_EQ(counters.sent_bytes, wire[0].size());
  refuse = false;
  ping_tick(ping, kStart + 4s, send, counters);
  EXPECT_EQ(std::get<media_packet::Ping>(*parse_media_datagram(wire[1])).counter, 3u);
}

// Holds what one tick hands to the next. The reference returned by at() points into stats, so a
// later tick changes what it shows.
struct Ticks {
  LinkStats stats;
  MediaCounters counters;
  std::optional<media::AudioEncoder> encoder = std::move(*media::AudioEncoder::create());
  // One tick `seconds` after the start.
  const Network& at(double seconds, std::optional<double> jitter = std::nullopt) {
    // Resetting the optional encoder makes this pass null, which stands for a session without a
    // pipeline.
    statistics_tick(stats, counters, jitter, encoder ? &*encoder : nullptr,
                    kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    return stats.network;
  }
};

TEST(StatisticsTick, TheFirstTickHasNoRatesButReportsJitterOfExistingStreams) {
  Ticks t;
  // Totals above zero give no rate yet, because there is no earlier snapshot to subtract them
  // from.
  t.counters = {5000, 7000, 50, 0};
  const Network& n = t.at(1, 0.01234);
  EXPECT_FALSE(n.send_kbps);
  EXPECT_FALSE(n.receive_kbps);
  EXPECT_FALSE(n.loss_percent);
  // Jitter goes in as seconds and comes out as milliseconds: 0.01234 s is 12.34 ms, rounded to
  // 12.3.
  EXPECT_EQ(n.jitter_ms, 12.3);
  EXPECT_FALSE(t.at(2).jitter_ms) << "no streams, no jitter";
  // A negative jitter is reported as zero.
  EXPECT_EQ(t.at(3, -0.5).jitter_ms, 0.0);
}

TEST(StatisticsTick, RatesAreBytesOverTheWindowRoundedToATenth) {
  Ticks t;
  t.at(0);
  t.counters.sent_bytes = 10'000;
  t.counters.received_bytes = 4'006;
  const Network& n = t.at(2);
  // 10,000 bytes are 80,000 bits, which over 2 s makes 40.0 kbps.
  EXPECT_EQ(n.send_kbps, 40.0);
  EXPECT_EQ(n.receive_kbps, 16.0);  // 16.024
  // Totals that went backwards count as nothing.
  t.counters.sent_bytes = 0;
  EXPECT_EQ(t.at(3).send_kbps, 0.0);
}

TEST(StatisticsTick, LossNeedsTwentyFiveFramesInTheWindow) {
  struct Case {
    std::uint64_t played, concealed;
    std::optional<double> loss;
  };
  // Played and concealed frames together must reach 25. 20 and 4 make 24, so no loss is given; 22
  // and 3 make 25, and 3 of 25 is 12 percent.
  const Case cases[] = {
      {24, 0, std::nullopt}, {20, 4, std::nullopt}, {25, 0, 0.0}, {22, 3, 12.0}, {0, 25, 100.0}, {900, 100, 10.0},
      {2, 1, std::nullopt}, {1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    Ticks t;
    t.at(0);
    t.counters.played_frames = c.played;
    t.counters.concealed_frames = c.concealed;
    EXPECT_EQ(t.at(1).loss_percent, c.loss) << c.played << " played, " << c.concealed << " concealed";
  }
}

TEST(StatisticsTick, TheWindowKeepsTheNewestSnapshotAtLeastTenSecondsOld) {
  Ticks t;
  for (int s = 0; s <= 15; ++s) {
    t.counters.sent_bytes = 1000u * s * s;  // a rate that keeps rising
    t.at(s);
  }
  // At 15 s the snapshot from 5 s is exactly ten seconds old and serves as the base; older ones
  // are gone. Seconds 5 to 15 make 11 entries.
  EXPECT_EQ(t.stats.history.front().at, kStart + 5s);
  EXPECT_EQ(t.stats.history.size(), 11u);
  // 200,000 bytes over 10 s, which is 160 kbps.
  EXPECT_EQ(t.stats.network.send_kbps, round_tenth((225000.0 - 25000.0) * 8 / 10 / 1000));
  // A gap of more than the window leaves the last old snapshot as the oldest.
  t.at(40);
  EXPECT_EQ(t.stats.history.size(), 2u);
  EXPECT_EQ(t.stats.history.front().at, kStart + 15s);
}

TEST(StatisticsTick, TheEncoderHearsTheMeasuredLossAtMostEveryTenSeconds) {
  Ticks t;
  t.at(0);
  t.counters = {0, 0, 90, 10};
  t.at(1);
  // The first measured loss is passed on at once; the tick at 0 had no frames and noted nothing.
  EXPECT_EQ(t.stats.last_loss_update, kStart + 1s);
  t.counters = {0, 0, 180, 20};
  t.at(2);
  // 9.9 s after the last update is still too early, while the tick at 11 s is exactly ten seconds
  // after it and counts.
  t.at(10.9);
  EXPECT_EQ(t.stats.last_loss_update, kStart + 1s);
  t.counters = {0, 0, 270, 30};
  t.at(11);
  EXPECT_EQ(t.stats.last_loss_update, kStart + 11s);
  // Without a pipeline there is nothing to tune and no update is noted.
  Ticks none;
  none.encoder.reset();
  none.at(0);
  none.counters = {0, 0, 90, 10};
  // Loss is still measured for display without an encoder.
  EXPECT_EQ(none.at(1).loss_percent, 10.0);
  EXPECT_FALSE(none.stats.last_loss_update);
}

TEST(RoundTenth, HalvesRoundAwayFromZero) {
  // 12.25 times ten is exactly 122.5, a true half; rounding to even would give 12.2.
  EXPECT_EQ(round_tenth(12.25), 12.3);
  EXPECT_EQ(round_tenth(-12.25), -12.3);
  EXPECT_EQ(round_tenth(12.24), 12.2);
}

}  // namespace
}  // namespace orvanta::client
