// The audio components end to end through the test server's media relay:
// two headless members form the voice group; each side's captured tone goes
// through the send pipeline, the relay, the receive path into a jitter
// buffer and the playback mix into a playback sink, whose samples are
// checked. With loss injected at the relay, the loss the statistics report
// and the frames rebuilt from forward error correction are checked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/voice/audio_pipeline.hpp"
#include "client/voice/playback.hpp"
#include "client/voice/tests/voice_audio_fixture.hpp"
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/voice_peer/voice_peer.hpp"

namespace orvanta::client {
namespace {

namespace asio = boost::asio;
using namespace testing;
using Json = nlohmann::json;
using Peer = std::shared_ptr<testkit::VoicePeer>;

constexpr std::uint64_t kChannel = 7;

Json seed() {
  Json users = Json::array();
  for (int i = 1; i <= 2; ++i)
    users.push_back({{"id", i}, {"username", "u" + std::to_string(i)}, {"password", "pw"},
                     {"tokens", {"t" + std::to_string(i)}}});
  return {{"users", users},
          {"snapshot",
           {{"name", "S"}, {"owner", 1}, {"roles", Json::array()}, {"categories", Json::array()},
            {"channels", Json::array()}, {"members", Json::array()}, {"voice_states", Json::array()}}}};
}

// One member's audio components, as its voice session holds them.
struct Side {
  Peer peer;
  std::optional<AudioPipeline> pipeline;
  AudioStreams streams;
  PlaybackMix mix;
  MediaCounters counters;
  LinkStats stats;
  RttRing rtt;
  TestSink sink;
  std::vector<float> heard;    // what the device played
  std::uint64_t audio_in = 0;  // audio datagrams that reached this side
  Clock::time_point base = Clock::now();

  void attach() {
    pipeline.emplace(std::move(*AudioPipeline::create(peer->participant(), {.gate = media::GateKind::level})));
    peer->tap_datagrams([this](ByteView d) {
      counters.received_bytes += d.size();
      auto parsed = parse_media_datagram(d);
      if (!parsed) return;
      if (auto* a = std::get_if<media_packet::Audio>(&*parsed)) {
        ++audio_in;
        receive_audio(streams, StreamParams{}, *a, *peer->frame_keys(), Clock::now(), base);
      } else if (auto* p = std::get_if<media_packet::Pong>(&*parsed)) {
        record_pong(rtt, *p, base, Clock::now());
      }
    });
  }
  DatagramSend sender() {
    return [p = peer](std::span<const std::uint8_t> d) { return p->send_raw(d); };
  }
  bool send(const media::Frame& frame) {
    auto r = pipeline->send_frame(frame, {}, *peer->frame_keys(), sender(), counters);
    return r && *r;
  }
};

struct Relay {
  testkit::TestServer server{{.seed = seed()}};
  asio::io_context io;
  Side a, b;

  Relay() {
    a.peer = join(1);
    b.peer = join(2);
    EXPECT_TRUE(until([&] {
      return a.peer && b.peer && a.peer->in_group() && b.peer->in_group() && a.peer->group_size() == 2 &&
             b.peer->group_size() == 2 && a.peer->linked() && b.peer->linked();
    }));
    a.attach();
    b.attach();
  }
  ~Relay() {
    io.restart();
    io.poll();
  }

  Peer join(int user) {
    auto f = asio::co_spawn(io, testkit::VoicePeer::join({server.http_url(), "t" + std::to_string(user), kChannel}),
                            asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    auto p = f.get();
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : nullptr;
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One 20 ms step: both sides capture a frame, their datagrams cross the
  // relay (a lost one is waited for no longer than 30 ms), and both sides
  // play one frame into their sinks.
  void step(const media::Frame& from_a, const media::Frame& from_b) {
    const auto seen_a = a.audio_in, seen_b = b.audio_in;
    const bool sent_a = a.send(from_a), sent_b = b.send(from_b);
    until([&] { return (!sent_a || b.audio_in > seen_b) && (!sent_b || a.audio_in > seen_a); },
          std::chrono::milliseconds(30));
    for (Side* s : {&a, &b}) {
      std::vector<float> out(media::kFrameSamples);
      mix_frame(s->streams, s->mix, {kNoVolumes}, s->counters, out);
      {
        std::lock_guard lock(s->sink.shared.mutex);
        media::push_playback(s->sink.shared.sink, out);
      }
      auto played = s->sink.take(media::kFrameSamples);
      s->heard.insert(s->heard.end(), played.begin(), played.end());
    }
  }

  inline static const std::map<UserId, float> kNoVolumes;
};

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
