// The audio send path: gate with attack, hold and pre-roll, push-to-talk
// hangover, muting, and the datagrams' numbering, timestamps and end flag,
// read back by a receiver holding the same epoch's keys.
#include "client/voice/audio_pipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/voice/tests/voice_audio_fixture.hpp"
#include "media/log.hpp"

namespace orvanta::client {
namespace {

using namespace testing;

struct Sent {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool last = false;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{seq " << s.sequence << ", ts " << s.timestamp << (s.last ? ", last}" : "}");
}

struct Link {
  e2ee::voice::FrameKeyRing sender_keys = member_keys(0);
  e2ee::voice::FrameKeyRing receiver_keys = member_keys(1);
  MediaCounters counters;
  std::vector<std::vector<std::uint8_t>> wire;
  bool refuse = false;
  DatagramSend send = [this](std::span<const std::uint8_t> d) {
    if (refuse) return false;
    wire.emplace_back(d.begin(), d.end());
    return true;
  };

  // What the receiver reads of the datagrams sent since the last call.
  std::vector<Sent> take() {
    std::vector<Sent> out;
    for (auto& d : wire) {
      auto parsed = parse_media_datagram(d);
      EXPECT_TRUE(parsed);
      auto& a = std::get<media_packet::Audio>(*parsed);
      EXPECT_EQ(a.stream, 42u);
      auto opened = receiver_keys.decrypt(a.payload, a.header);
      EXPECT_TRUE(opened);
      if (opened) EXPECT_EQ(opened->sender, text_bytes("7"));
      out.push_back({a.sequence, a.timestamp, (a.flags & 1) != 0});
    }
    wire.clear();
    return out;
  }
};

AudioPipeline pipeline(media::GateKind gate, float threshold = -40.0f) {
  auto p = AudioPipeline::create(42, {.gate = gate, .threshold = threshold});
  EXPECT_TRUE(p);
  return std::move(*p);
}

struct Step {
  double dbfs;
  std::vector<Sent> expect;
  bool ptt = false;
  bool muted = false;
};

void run_steps(AudioPipeline& p, Link& link, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto r = p.send_frame(frame_at(s.dbfs), {.muted = s.muted, .push_to_talk_pressed = s.ptt}, link.sender_keys,
                          link.send, link.counters);
    ASSERT_TRUE(r) << "frame " << i;
    EXPECT_EQ(*r, !s.expect.empty()) << "self speaking, frame " << i;
    EXPECT_EQ(link.take(), s.expect) << "frame " << i;
  }
}

TEST(AudioPipeline, LevelGateSendsThePreRollWhenItOpensAndMarksTheEndOfTheSpurt) {
  AudioPipeline p = pipeline(media::GateKind::level);
  Link link;
  // -30 is held, -50 resets the count and is held, -30 is held (the oldest
  // drops out), the next -30 opens: two held frames, then itself.
  std::vector<Step> steps = {
      {-30, {}}, {-50, {}}, {-30, {}}, {-30, {{0, 960, false}, {1, 1920, false}, {2, 2880, false}}}};
  // Below the threshold the gate holds 14 more frames and sends the 15th as
  // the last of the spurt.
  for (std::uint16_t k = 0; k < 15; ++k)
    steps.push_back({-60, {{static_cast<std::uint16_t>(3 + k), 3840u + 960u * k, k == 14}}});
  steps.push_back({-60, {}});
  // Closed frames fill the pre-roll again: the quiet one and the first
  // loud one go out ahead of the frame that reopens the gate.
  steps.push_back({-30, {}});
  steps.push_back({-30, {{18, 19 * 960, false}, {19, 20 * 960, false}, {20, 21 * 960, false}}});
  run_steps(p, link, steps);
}

TEST(AudioPipeline, PushToTalkSendsFiveFramesAfterReleaseAndMutingStopsAtOnce) {
  AudioPipeline p = pipeline(media::GateKind::push_to_talk);
  Link link;
  run_steps(p, link,
            {{-30, {}},
             {-30, {{0, 960, false}}, true},
             {-90, {{1, 1920, false}}, true},
             {-30, {{2, 2880, false}}},
             {-30, {{3, 3840, false}}},
             {-30, {{4, 4800, false}}},
             {-30, {{5, 5760, false}}},
             {-30, {{6, 6720, true}}},
             {-30, {}},
             {-30, {{7, 8640, false}}, true},
             {-30, {}, true, true},
             {-30, {}, false, true}});
}

TEST(AudioPipeline, MutingEmptiesThePreRollAndKeepsTheGateMoving) {
  AudioPipeline p = pipeline(media::GateKind::level);
  Link link;
  // Two frames held, then two muted loud frames: they open the gate but
  // send nothing and empty the pre-roll, so the next frame goes out alone.
  run_steps(p, link, {{-30, {}}, {-50, {}}, {-30, {}, false, true}, {-30, {}, false, true}, {-30, {{0, 3840, false}}}});
}

TEST(AudioPipeline, AFrameOfTheWrongLengthIsLoggedAndSendsNothing) {
  std::vector<std::string> lines;
  media::set_log_sink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
  AudioPipeline p = pipeline(media::GateKind::always_open);
  Link link;
  std::vector<float> short_frame(480, 0.1f);
  auto r = p.send_frame(short_frame, {}, link.sender_keys, link.send, link.counters);
  media::set_log_sink(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, media::MediaError::Kind::FrameSize);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Voice senden: Frame hat 480 statt 960 Samples");
  EXPECT_TRUE(link.wire.empty());
  // The next good frame is numbered as if nothing happened.
  run_steps(p, link, {{-30, {{0, 0, false}}}});
}

TEST(AudioPipeline, SentBytesCountOnlyDatagramsTheSocketTook) {
  AudioPipeline p = pipeline(media::GateKind::always_open);
  Link link;
  ASSERT_TRUE(p.send_frame(frame_at(-20), {}, link.sender_keys, link.send, link.counters));
  ASSERT_EQ(link.wire.size(), 1u);
  const auto first = link.wire[0].size();
  EXPECT_EQ(link.counters.sent_bytes, first);
  link.refuse = true;
  auto r = p.send_frame(frame_at(-20), {}, link.sender_keys, link.send, link.counters);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "a refused send still counts as speaking";
  EXPECT_EQ(link.counters.sent_bytes, first);
  EXPECT_EQ(p.next_sequence(), 2);
}

TEST(AudioPipeline, KeysWithoutAnEpochFailTheFrameAndNothingIsSent) {
  AudioPipeline p = pipeline(media::GateKind::always_open);
  Link link;
  e2ee::voice::FrameKeyRing empty;
  auto r = p.send_frame(frame_at(-20), {}, empty, link.send, link.counters);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, media::MediaError::Kind::Encryption);
  EXPECT_TRUE(link.wire.empty());
  EXPECT_EQ(p.next_sequence(), 1) << "the number of a frame that failed is not given out again";
}

}  // namespace
}  // namespace orvanta::client
