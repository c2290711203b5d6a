// Receiving audio into per-stream jitter buffers (sequence extension, late,
// duplicate and overflowing packets, foreign and undecryptable frames,
// jitter) and the buffer's per-frame decision (start, trim, take).
#include "client/voice/audio_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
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

TEST(AudioReceive, ALatePacketIsDroppedAndRecordsHowLateItCame) {
  using std::chrono::milliseconds;
  Receiver r;
  ASSERT_EQ(r.put(r.alice, 1, 100), AudioReceive::stored);
  AudioStream& s = r.s(1);
  const auto turn = kBase + milliseconds(40);
  s.playing = true;
  s.next_seq = 65536 + 99;
  ASSERT_EQ(jitter_step(s, turn).kind, Kind::conceal) << "99 is due and missing";
  EXPECT_EQ(r.put(r.alice, 1, 99, 0, turn + milliseconds(7)), AudioReceive::late);
  EXPECT_EQ(s.late, 1u);
  ASSERT_FALSE(s.slack.empty());
  EXPECT_NEAR(s.slack.back(), -0.007, 1e-9) << "it came 7 ms after its turn";
  // One that was never due leaves no measure.
  const std::size_t measured = s.slack.size();
  EXPECT_EQ(r.put(r.alice, 1, 90, 0, turn), AudioReceive::late);
  EXPECT_EQ(s.slack.size(), measured);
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

// A packet that arrived long before it is due, so that it never asks the
// delay to grow.
BufferedPacket early_packet(std::uint64_t seq, bool last = false) {
  return BufferedPacket{{0xF8, 0xFF, 0xFE}, static_cast<std::uint32_t>(seq), last, kBase, 0.0};
}

AudioStream stream_with(std::initializer_list<std::uint64_t> seqs, std::uint64_t last_flagged = 0) {
  auto dec = media::AudioDecoder::create();
  AudioStream s(text_bytes("7"), std::move(*dec), StreamParams{});
  for (auto seq : seqs) s.packets[seq] = early_packet(seq, seq == last_flagged);
  return s;
}

struct Outcome {
  Kind kind;
  std::optional<std::uint64_t> seq;  // decode: the packet taken (its timestamp holds its sequence)
  bool with_next = false;
};

// The device's turns, 20 ms apart from one second after the base.
Clock::time_point turn(int k) { return kBase + std::chrono::seconds(1) + std::chrono::milliseconds(20 * k); }

// Runs the step `n` times from turn `first` and records the outcomes.
std::vector<Outcome> steps(AudioStream& s, int n, int first = 0) {
  std::vector<Outcome> out;
  for (int i = 0; i < n; ++i) {
    StreamTake t = jitter_step(s, turn(first + i));
    Outcome o{t.kind, std::nullopt, t.next != nullptr};
    if (t.packet) o.seq = t.packet->timestamp;
    out.push_back(o);
  }
  return out;
}

TEST(JitterStep, ANewStreamPlaysItsFirstPacketAtOnceAndAnEndOfSpurtStopsIt) {
  AudioStream none = stream_with({});
  EXPECT_EQ(jitter_step(none, turn(0)).kind, Kind::silent);
  AudioStream one = stream_with({10});
  auto o = steps(one, 1);
  EXPECT_EQ(o[0].seq, 10u);
  EXPECT_EQ(one.next_seq, 11u);
  EXPECT_TRUE(one.playing);

  AudioStream spurt_end = stream_with({10, 11}, 10);
  o = steps(spurt_end, 2);
  EXPECT_EQ(o[0].seq, 10u);
  EXPECT_EQ(o[1].seq, 11u) << "the next spurt starts at its next turn";
  EXPECT_EQ(spurt_end.lost, 0u);
}

TEST(JitterStep, AGapIsConcealedFromTheNextPacketWhenItIsThere) {
  AudioStream s = stream_with({10, 11, 13});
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
  auto o = steps(s, static_cast<int>(std::size(expect)));
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    EXPECT_EQ(o[i].kind, expect[i]) << "frame " << i;
    EXPECT_FALSE(o[i].with_next);
  }
  EXPECT_EQ(s.lost, 1u) << "only the frame that was due counts as lost";
}

TEST(JitterStep, AStreamThatStartsAgainKeepsTheDelayOfItsLastSpurt) {
  // Packets 10 and 11 waited 12 ms each; after a pause of a second, the
  // next spurt's first packet arrives early, but starts only at the turn
  // where the last spurt's delay (counted in the sender's time) puts it.
  AudioStream s = stream_with({});
  auto packet = [](std::uint64_t seq, Clock::time_point arrival, double sent, bool last) {
    return BufferedPacket{{1}, static_cast<std::uint32_t>(seq), last, arrival, sent};
  };
  s.packets[10] = packet(10, turn(0) - std::chrono::milliseconds(12), 0.00, false);
  s.packets[11] = packet(11, turn(1) - std::chrono::milliseconds(12), 0.02, true);
  auto o = steps(s, 2);
  ASSERT_EQ(o[1].seq, 11u);
  ASSERT_NEAR(*low_slack(s), 0.012, 1e-9);
  // Sent 1.04 s after packet 10: its turn under the same delay is turn 52.
  s.packets[40] = packet(40, turn(49), 1.04, false);
  o = steps(s, 3, 50);
  EXPECT_EQ(o[0].kind, Kind::silent);
  EXPECT_EQ(o[1].kind, Kind::silent);
  EXPECT_EQ(o[2].seq, 40u);
  EXPECT_EQ(s.lost, 0u);
}

TEST(JitterStep, PacketsComingAfterTheirTurnGrowTheDelayByConcealedFramesOnceItHappensTwice) {
  // Packets arrive 23 ms before their turn; packets 12 and 20 come 28 ms
  // after theirs, which are concealed from the packet after. The first late
  // packet alone changes nothing; once the second's lateness is known the
  // next two turns stretch the delay by a frame each, and the stream plays
  // on with every packet in time.
  using std::chrono::milliseconds;
  Receiver r;
  auto put = [&](int seq, Clock::time_point at) {
    r.put(r.alice, 1, static_cast<std::uint16_t>(seq), 0, at, 960u * static_cast<std::uint32_t>(seq));
  };
  put(0, turn(0) - milliseconds(23));
  std::vector<Kind> kinds;
  for (int k = 0; k < 40; ++k) {
    if (k + 1 != 12 && k + 1 != 20) put(k + 1, turn(k + 1) - milliseconds(23));
    if (k == 14 || k == 22) put(k - 2, turn(k - 2) + milliseconds(28));  // known at the turn after next
    kinds.push_back(jitter_step(r.s(1), turn(k)).kind);
  }
  const std::vector<Kind> expect_from_12 = {Kind::conceal, Kind::decode, Kind::decode, Kind::decode,
                                            Kind::decode,  Kind::decode, Kind::decode, Kind::decode,
                                            Kind::conceal, Kind::decode, Kind::conceal, Kind::conceal,
                                            Kind::decode};
  EXPECT_EQ(std::vector<Kind>(kinds.begin() + 12, kinds.begin() + 25), expect_from_12);
  EXPECT_EQ(std::count(kinds.begin() + 25, kinds.end(), Kind::decode), 15);
  const AudioStream& s = r.s(1);
  EXPECT_EQ(s.late, 2u);
  EXPECT_EQ(s.lost, 2u);
  EXPECT_EQ(s.fec_frames, 2u);
  EXPECT_EQ(s.stretched, 2u);
  EXPECT_NEAR(*low_slack(r.s(1)), 0.012, 1e-6) << "the late packets would now have had 12 ms to spare";
}

TEST(JitterStep, ADelayAFrameLongerThanNeededTrimsAShortPacketAfterASecondAndPassesOverIt) {
  // Every packet arrives 50 ms before its turn. Once a second of waits is
  // known and a further second has shown the excess, the shortest buffered
  // packet with its successor there (the odd ones are short) is trimmed
  // and passed over when due, not concealed.
  AudioStream s = stream_with({});
  auto packet = [](std::uint64_t seq) {
    return BufferedPacket{std::vector<std::uint8_t>(seq % 2 ? 2 : 10, 0), static_cast<std::uint32_t>(seq), false,
                          turn(static_cast<int>(seq) - 100) - std::chrono::milliseconds(50), 0.0};
  };
  for (std::uint64_t seq = 100; seq <= 102; ++seq) s.packets[seq] = packet(seq);
  std::vector<std::uint64_t> taken;
  for (int k = 0; k < 110; ++k) {
    s.packets[103 + static_cast<std::uint64_t>(k)] = packet(103 + static_cast<std::uint64_t>(k));
    if (k == 99) {
      EXPECT_EQ(s.trimmed, 0u) << "nothing is trimmed before";
    }
    StreamTake t = jitter_step(s, turn(k));
    ASSERT_EQ(t.kind, Kind::decode) << "turn " << k;
    taken.push_back(t.packet->timestamp);
  }
  EXPECT_EQ(s.trimmed, 1u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.stretched, 0u);
  std::vector<std::uint64_t> passed;
  for (std::size_t i = 1; i < taken.size(); ++i)
    if (taken[i] != taken[i - 1] + 1) passed.push_back(taken[i - 1] + 1);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0] % 2, 1u) << "a short packet went";
  EXPECT_NEAR(*low_slack(s), 0.030, 1e-6) << "a frame less delay";
}

// ------------------------------------------------------------ over a simulated link

// A sender producing a 20 ms packet every 20 ms, a link that delays each
// one by a base plus a uniformly random jitter (so that packets overtake
// one another once the jitter passes 20 ms) and loses some, and a device
// that asks for a frame every 20 ms, each turn up to 5 ms late as the
// session's 5 ms tick leaves it. Returns what the buffer made of it.
struct LinkRun {
  std::size_t decoded = 0, concealed = 0;
  double wait_sum = 0;  // of the packets played, seconds
  AudioStream* stream = nullptr;
  double concealed_share() const { return static_cast<double>(concealed) / static_cast<double>(decoded + concealed); }
  double mean_wait_ms() const { return decoded ? 1000.0 * wait_sum / static_cast<double>(decoded) : 0.0; }
};

struct LinkShape {
  double jitter_ms = 0;
  double loss = 0;
  double phase_ms = 7;  // when the device asks, relative to the sender's clock
};

class SimulatedLink {
 public:
  explicit SimulatedLink(std::uint32_t seed) : rng_(seed) {}

  // Plays `frames` frames over `link`; counts only the turns from `from` on.
  LinkRun run(const LinkShape& link, int frames, int from = 0) {
    using namespace std::chrono;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = sent_; n < sent_ + frames + 10; ++n) {
      if (unit(rng_) < link.loss) continue;
      const double delay_ms = 5.0 + link.jitter_ms * unit(rng_);
      flight_.push_back({at(20.0 * n + delay_ms), static_cast<std::uint16_t>(n)});
    }
    std::sort(flight_.begin(), flight_.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    LinkRun r;
    for (int k = turn_; k < turn_ + frames; ++k) {
      const auto asked = at(20.0 * k + link.phase_ms + 5.0 * unit(rng_));
      while (!flight_.empty() && flight_.front().at <= asked) {
        const auto& f = flight_.front();
        auto d = seal_audio(alice_, 1, f.seq, 960u * f.seq, 0, {1, 2, 3});
        auto parsed = parse_media_datagram(d);
        receive_audio(streams_, StreamParams{}, std::get<media_packet::Audio>(*parsed), bob_, f.at, kBase);
        flight_.erase(flight_.begin());
      }
      if (!streams_.contains(1)) continue;
      StreamTake t = jitter_step(streams_.at(1), asked);
      if (k - turn_ < from) continue;
      if (t.kind == StreamTake::Kind::decode) {
        ++r.decoded;
        r.wait_sum += duration<double>(asked - t.packet->arrival).count();
      } else if (t.kind == StreamTake::Kind::conceal) {
        ++r.concealed;
      }
    }
    sent_ += frames;
    turn_ += frames;
    std::erase_if(flight_, [&](const Flight& f) { return f.seq >= sent_; });
    r.stream = &streams_.at(1);
    return r;
  }

 private:
  static Clock::time_point at(double ms) {
    return kBase + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(1000.0 + ms));
  }
  std::mt19937 rng_;
  e2ee::voice::FrameKeyRing alice_ = member_keys(0), bob_ = member_keys(1);
  AudioStreams streams_;
  struct Flight {
    Clock::time_point at;
    std::uint16_t seq;
  };
  std::vector<Flight> flight_;
  int sent_ = 0, turn_ = 0;
};

TEST(JitterBufferOnALink, TheDelayFollowsTheJitterAndConcealmentStaysRare) {
  struct Case {
    const char* name;
    LinkShape link;
    double max_concealed;  // share of frames
    double max_wait_ms;    // mean wait of a played packet
    double min_wait_ms;
  };
  const Case cases[] = {
      // A quiet link plays each packet at the device's next turn after it
      // came, whatever the phase between the two clocks.
      {"quiet, phase 2 ms", {0.5, 0, 2}, 0.005, 22, 0},
      {"quiet, phase 12 ms", {0.5, 0, 12}, 0.005, 22, 0},
      {"quiet, phase 19 ms", {0.5, 0, 19}, 0.005, 22, 0},
      // Packets spread over 20 ms: the buffer holds more, loses little.
      {"20 ms of jitter", {20, 0, 7}, 0.02, 45, 12},
      // Spread over 60 ms, an interarrival jitter of about 20 ms: packets
      // overtake one another all the time.
      {"60 ms spread, reordered", {60, 0, 7}, 0.02, 85, 30},
  };
  for (const auto& c : cases) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SimulatedLink link(seed);
      LinkRun r = link.run(c.link, 1500);
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      EXPECT_LE(r.concealed_share(), c.max_concealed) << r.concealed << " of " << r.decoded + r.concealed;
      EXPECT_LE(r.mean_wait_ms(), c.max_wait_ms);
      EXPECT_GE(r.mean_wait_ms(), c.min_wait_ms);
    }
  }
}

TEST(JitterBufferOnALink, UnderLossItKeepsAFrameForForwardErrorCorrection) {
  for (std::uint32_t seed : {4u, 5u}) {
    SimulatedLink link(seed);
    LinkRun r = link.run({2, 0.05, 7}, 1500, 300);
    const AudioStream& s = *r.stream;
    SCOPED_TRACE(seed);
    // Past the first seconds nearly every lost packet is rebuilt from the
    // next one, which is already there when the lost one is due.
    EXPECT_GE(static_cast<double>(s.fec_frames), 0.8 * static_cast<double>(s.lost));
    EXPECT_LE(r.concealed_share(), 0.05 + 0.02);
    EXPECT_GE(r.mean_wait_ms(), 20.0);
  }
}

TEST(JitterBufferOnALink, TheDelayGrowsWhenJitterStartsAndShrinksAgainWhenItEnds) {
  SimulatedLink link(6);
  const LinkRun calm = link.run({0.5, 0, 7}, 500);
  const std::uint64_t stretched_calm = calm.stream->stretched;
  const LinkRun shaky = link.run({60, 0, 7}, 1500);
  const std::uint64_t stretched_shaky = shaky.stream->stretched - stretched_calm;
  const std::uint64_t trimmed_before = shaky.stream->trimmed;
  const LinkRun calm_again = link.run({0.5, 0, 7}, 1500, 500);
  // Jitter that begins mid-stream: the delay is stretched, and little is
  // concealed on the way.
  EXPECT_GE(stretched_shaky, 1u);
  EXPECT_LE(shaky.concealed_share(), 0.02) << shaky.concealed << " of " << shaky.decoded + shaky.concealed;
  EXPECT_GT(shaky.mean_wait_ms(), calm.mean_wait_ms() + 10.0);
  // Once it ends, trims bring the delay back.
  EXPECT_GE(calm_again.stream->trimmed - trimmed_before, 1u);
  EXPECT_LT(calm_again.mean_wait_ms(), shaky.mean_wait_ms() - 10.0);
  EXPECT_LE(calm_again.concealed_share(), 0.005);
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
