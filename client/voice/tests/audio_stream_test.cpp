// Receiving audio into per-stream jitter buffers (sequence extension, late,
// duplicate and overflowing packets, foreign and undecryptable frames,
// jitter) and the buffer's per-frame decision (start, trim, take).
#include "client/voice/audio_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "client/voice/tests/voice_audio_fixture.hpp"

namespace orvanta::client {
namespace {

using namespace testing;
using Kind = StreamTake::Kind;

const Clock::time_point kBase{};

struct Receiver {
  e2ee::voice::FrameKeyRing alice = member_keys(0);  // user 7
  e2ee::voice::FrameKeyRing bob = member_keys(1);    // user 9, the receiver
  e2ee::voice::FrameKeyRing other = member_keys(2);  // an identity that is no user
  AudioStreams streams;
  StreamParams params;

  AudioReceive put(e2ee::voice::FrameKeyRing& from, std::uint32_t stream, std::uint16_t seq, std::uint8_t flags = 0,
                   Clock::time_point at = kBase, std::uint32_t ts = 0) {
    auto d = seal_audio(from, stream, seq, ts, flags, {1, 2, 3});
    auto parsed = parse_media_datagram(d);
    return receive_audio(streams, params, std::get<media_packet::Audio>(*parsed), bob, at, kBase);
  }
  AudioStream& s(std::uint32_t stream) { return streams.at(stream); }
  std::vector<std::uint64_t> buffered(std::uint32_t stream) {
    std::vector<std::uint64_t> out;
    for (auto& [seq, p] : s(stream).packets) out.push_back(seq);
    return out;
  }
};

TEST(AudioReceive, SequenceNumbersAreExtendedAcrossTheWrap) {
  struct Case {
    std::vector<std::uint16_t> sequences;
    std::vector<std::uint64_t> extended;
  };
  const Case cases[] = {
      {{5}, {65541}},
      {{65535, 0}, {131071, 131072}},
      {{0, 65535}, {65535, 65536}},  // one back across the wrap
      {{3, 1, 2}, {65537, 65538, 65539}},
  };
  for (const auto& c : cases) {
    Receiver r;
    for (auto seq : c.sequences) EXPECT_EQ(r.put(r.alice, 1, seq), AudioReceive::stored);
    EXPECT_EQ(r.buffered(1), c.extended);
  }
}

TEST(AudioReceive, LatePacketsRaiseTheDepthUpToTheMaximumAndAreDropped) {
  Receiver r;
  ASSERT_EQ(r.put(r.alice, 1, 100), AudioReceive::stored);
  AudioStream& s = r.s(1);
  s.next_seq = 65536 + 100;
  s.lower_ticks = 700;
  for (std::uint64_t expect : {3, 4, 5, 6, 6}) {
    EXPECT_EQ(r.put(r.alice, 1, 99), AudioReceive::late);
    EXPECT_EQ(s.target_depth, expect);
  }
  EXPECT_EQ(s.late, 5u);
  EXPECT_EQ(s.lower_ticks, 0u);
  EXPECT_EQ(r.buffered(1), std::vector<std::uint64_t>{65636});
}

TEST(AudioReceive, DuplicatesAndOverflowKeepTheBufferBounded) {
  Receiver r;
  for (std::uint16_t seq = 0; seq < 10; ++seq) ASSERT_EQ(r.put(r.alice, 1, seq), AudioReceive::stored);
  EXPECT_EQ(r.put(r.alice, 1, 4), AudioReceive::duplicate);
  EXPECT_EQ(r.s(1).duplicates, 1u);
  EXPECT_FALSE(r.s(1).next_seq);
  // The eleventh drops the oldest and playback continues from the new oldest.
  EXPECT_EQ(r.put(r.alice, 1, 10), AudioReceive::stored);
  EXPECT_EQ(r.s(1).packets.size(), 10u);
  EXPECT_EQ(r.s(1).overflowed, 1u);
  EXPECT_EQ(r.s(1).next_seq, 65537u);
  EXPECT_EQ(r.s(1).packets.begin()->first, 65537u);
}

TEST(AudioReceive, AStreamKeepsItsSpeakerAndRefusesFramesThatDoNotOpen) {
  Receiver r;
  ASSERT_EQ(r.put(r.alice, 7, 0), AudioReceive::stored);
  EXPECT_EQ(r.s(7).identity, text_bytes("7"));
  // Another member's frame on stream 7 is dropped; the stream is unchanged.
  EXPECT_EQ(r.put(r.other, 7, 1), AudioReceive::other_speaker);
  EXPECT_EQ(r.s(7).received, 1u);
  EXPECT_EQ(r.buffered(7).size(), 1u);

  // A header changed on the way fails authentication; no stream is made.
  auto d = seal_audio(r.alice, 8, 0, 0, 0, {1, 2, 3});
  d[8] ^= 1;  // timestamp byte
  auto parsed = parse_media_datagram(d);
  EXPECT_EQ(receive_audio(r.streams, r.params, std::get<media_packet::Audio>(*parsed), r.bob, kBase, kBase),
            AudioReceive::undecryptable);
  EXPECT_FALSE(r.streams.contains(8));
}

TEST(AudioReceive, JitterFollowsTheSpreadOfArrivalsNotTheirDelay) {
  using std::chrono::milliseconds;
  Receiver steady, shaky;
  for (std::uint16_t k = 0; k < 50; ++k) {
    const std::uint32_t ts = 960u * k;
    const auto due = kBase + milliseconds(500 + 20 * k);  // a constant delay of 500 ms
    steady.put(steady.alice, 1, k, 0, due, ts);
    shaky.put(shaky.alice, 1, k, 0, due + milliseconds(k % 2 ? 10 : 0), ts);
  }
  EXPECT_NEAR(steady.s(1).jitter, 0.0, 1e-9);
  EXPECT_NEAR(shaky.s(1).jitter, 0.010, 0.001);
  EXPECT_NEAR(*max_jitter_seconds(shaky.streams), shaky.s(1).jitter, 1e-12);
  EXPECT_FALSE(max_jitter_seconds(AudioStreams{}));
}

TEST(AudioReceive, TimestampsAreUnwrappedForTheJitterEstimate) {
  Receiver r;
  const auto at = kBase + std::chrono::seconds(1);
  r.put(r.alice, 1, 0, 0, at, 0xFFFFFC40u);  // 960 before the wrap
  r.put(r.alice, 1, 1, 0, at + std::chrono::milliseconds(20), 0);
  EXPECT_EQ(r.s(1).extended_timestamp, std::int64_t{0xFFFFFC40u} + 960);
  EXPECT_NEAR(r.s(1).jitter, 0.0, 1e-9);
}

// ------------------------------------------------------------ jitter step

AudioStream stream_with(std::initializer_list<std::uint64_t> seqs, std::uint64_t last_flagged = 0) {
  auto dec = media::AudioDecoder::create();
  AudioStream s(text_bytes("7"), std::move(*dec), StreamParams{});
  for (auto seq : seqs) s.packets[seq] = BufferedPacket{{0xF8, 0xFF, 0xFE}, 0, seq == last_flagged};
  return s;
}

struct Outcome {
  Kind kind;
  std::optional<std::uint64_t> seq;  // decode: the packet taken (its timestamp holds its sequence)
  bool with_next = false;
};

// Runs the step `n` times and records the outcomes; each packet's payload
// carries its sequence so the test sees which one was taken.
std::vector<Outcome> steps(AudioStream& s, int n) {
  std::vector<Outcome> out;
  for (int i = 0; i < n; ++i) {
    StreamTake t = jitter_step(s);
    Outcome o{t.kind, std::nullopt, t.next != nullptr};
    if (t.packet) o.seq = t.packet->timestamp;
    out.push_back(o);
  }
  return out;
}

void number(AudioStream& s) {
  for (auto& [seq, p] : s.packets) p.timestamp = static_cast<std::uint32_t>(seq);
}

TEST(JitterStep, PlayingStartsAtTheTargetDepthOrAtAnEndOfSpurt) {
  AudioStream one = stream_with({10});
  EXPECT_EQ(jitter_step(one).kind, Kind::silent);
  EXPECT_FALSE(one.playing);
  one.packets[11] = {};
  EXPECT_EQ(jitter_step(one).kind, Kind::decode);
  EXPECT_EQ(one.next_seq, 11u);

  AudioStream spurt_end = stream_with({10}, 10);
  StreamTake t = jitter_step(spurt_end);
  EXPECT_EQ(t.kind, Kind::decode);
  EXPECT_FALSE(spurt_end.playing) << "the end of a spurt stops playing again";
}

TEST(JitterStep, AGapIsConcealedFromTheNextPacketWhenItIsThere) {
  AudioStream s = stream_with({10, 11, 13});
  number(s);
  auto o = steps(s, 4);
  EXPECT_EQ(o[0].seq, 10u);
  EXPECT_EQ(o[1].seq, 11u);
  EXPECT_EQ(o[2].kind, Kind::conceal);
  EXPECT_TRUE(o[2].with_next);
  EXPECT_EQ(o[3].seq, 13u);
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.fec_frames, 1u);
}

TEST(JitterStep, ABufferThatRunsDryConcealsTwiceWhileRefillingThenFallsSilent) {
  AudioStream s = stream_with({10, 11});
  const Kind expect[] = {Kind::decode,  Kind::decode,  Kind::conceal, Kind::conceal,
                         Kind::conceal, Kind::silent, Kind::silent};
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    StreamTake t = jitter_step(s);
    EXPECT_EQ(t.kind, expect[i]) << "frame " << i;
    EXPECT_EQ(t.next, nullptr);
  }
  EXPECT_EQ(s.lost, 1u) << "only the frame that was due counts as lost";
  // A packet arriving while refilling waits for the target depth again.
  AudioStream r = stream_with({10, 11});
  steps(r, 3);  // 10, 11, then 12 is lost and the stream refills
  r.packets[20] = {};
  EXPECT_EQ(jitter_step(r).kind, Kind::conceal);
  r.packets[21] = {};
  EXPECT_EQ(jitter_step(r).kind, Kind::decode);
  EXPECT_EQ(r.next_seq, 21u);
}

TEST(JitterStep, AnOverfullBufferTrimsItsShortestPacketAfterFiftyFramesAndPassesOverIt) {
  // Playing with six packets buffered (more than target 2 + 2); one packet
  // arrives per frame, so the buffer stays that deep. The shortest packets
  // are 152 and 153 (2 bytes); 154 is shorter still but ends a spurt.
  AudioStream s = stream_with({100, 101, 102, 103, 104, 105});
  auto packet = [](std::uint64_t seq) {
    const std::size_t size = seq == 152 || seq == 153 ? 2 : seq == 154 ? 1 : 10;
    return BufferedPacket{std::vector<std::uint8_t>(size, 0), static_cast<std::uint32_t>(seq), seq == 154};
  };
  for (auto& [seq, p] : s.packets) p = packet(seq);
  std::vector<std::optional<std::uint64_t>> taken;
  for (std::uint64_t pass = 1; pass <= 53; ++pass) {
    if (pass == 50) EXPECT_EQ(s.trimmed, 0u) << "nothing is trimmed before the fiftieth frame";
    StreamTake t = jitter_step(s);
    EXPECT_EQ(t.kind, Kind::decode) << "pass " << pass;
    taken.push_back(t.packet ? std::optional<std::uint64_t>(t.packet->timestamp) : std::nullopt);
    if (pass <= 49) s.packets[105 + pass] = packet(105 + pass);
  }
  EXPECT_EQ(s.trimmed, 1u);
  EXPECT_EQ(taken[51], 151u);
  EXPECT_EQ(taken[52], 153u) << "the trimmed packet is passed over, not concealed";
  EXPECT_EQ(s.lost, 0u);
  EXPECT_FALSE(s.skipped_seq);
  EXPECT_TRUE(s.packets.contains(154));
}

TEST(JitterStep, ThirtySecondsOfPlayLowerTheTargetDepthByOneDownToTheMinimum) {
  AudioStream s = stream_with({});
  s.target_depth = 3;
  s.playing = true;
  s.next_seq = 1;
  for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
    s.packets[seq] = {};
    ASSERT_EQ(jitter_step(s).kind, Kind::decode);
    if (seq == 1499) EXPECT_EQ(s.target_depth, 3u);
    if (seq == 1500) EXPECT_EQ(s.target_depth, 2u);
  }
  EXPECT_EQ(s.target_depth, 2u) << "never below the minimum depth";
}

TEST(IdentityUser, OnlyDecimalDigitsThatFitSixtyFourBitsNameAUser) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"9", 9},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"bot", std::nullopt},
  };
  for (const auto& [text, expect] : cases) {
    auto user = identity_user(text_bytes(text));
    EXPECT_EQ(user ? std::optional(user->value) : std::nullopt, expect) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace orvanta::client
