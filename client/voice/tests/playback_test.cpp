// The playback tick: filling the sink to its adaptive target, fades at the edges of talk
// spurts, volumes, the limiter, deafening, speaking, counters, and a sender
// whose frame cannot be decoded.
#include "client/voice/playback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client/voice/tests/voice_audio_fixture.hpp"

namespace orvanta::client {
namespace {

using namespace testing;

// Streams filled with decodable packets of a 440 Hz tone.
struct Streams {
  media::AudioEncoder enc = std::move(*media::AudioEncoder::create());
  AudioStreams streams;
  std::vector<std::vector<std::uint8_t>> sent;  // every packet made, by stream in order

  AudioStream& add(std::uint32_t id, const char* identity, int packets, double amplitude = 0.1) {
    auto dec = media::AudioDecoder::create();
    AudioStream& s = streams.emplace(id, AudioStream(text_bytes(identity), std::move(*dec), StreamParams{}))
                         .first->second;
    for (int k = 0; k < packets; ++k) {
      auto p = opus_packet(enc, amplitude, static_cast<std::size_t>(k) * 960);
      sent.push_back(p);
      s.packets[100 + k] = BufferedPacket{std::move(p), static_cast<std::uint32_t>(k * 960), false};
    }
    return s;
  }
};

std::vector<float> mix_once(AudioStreams& streams, PlaybackMix& mix, const std::map<UserId, float>& volumes,
                            MediaCounters& counters) {
  std::vector<float> out(media::kFrameSamples, 1.0f);
  mix_frame(streams, mix, {volumes}, counters, out, Clock::now());
  return out;
}

double peak(const std::vector<float>& v) {
  double p = 0;
  for (float x : v) p = std::max(p, std::abs(static_cast<double>(x)));
  return p;
}

const std::map<UserId, float> kNoVolumes;

TEST(PlaybackTick, WithoutStreamsSilenceIsPushedUntilTwentyMillisecondsAreQueued) {
  TestSink sink;
  AudioStreams none;
  PlaybackMix mix;
  MediaCounters counters;
  EXPECT_EQ(playback_tick(none, mix, {kNoVolumes}, sink.shared, counters), 1u);
  EXPECT_EQ(playback_tick(none, mix, {kNoVolumes}, sink.shared, counters), 0u);
  auto drained = sink.take(480);
  EXPECT_EQ(peak(drained), 0.0);
  EXPECT_EQ(playback_tick(none, mix, {kNoVolumes}, sink.shared, counters), 1u);
  EXPECT_EQ(sink.drain.occupied(), 1440u);
  // A sink that needs many frames to reach its target gets five per tick.
  TestSink fast;
  fast.shared.sink.rate = 480000;
  EXPECT_EQ(playback_tick(none, mix, {kNoVolumes}, fast.shared, counters), kMaxPassesPerTick);
}

TEST(PlaybackTick, ARingThatRunsEmptyRaisesTheFillTargetWhichCalmLowersAgain) {
  TestSink sink;
  AudioStreams none;
  PlaybackMix mix;
  MediaCounters counters;
  auto tick = [&] { return playback_tick(none, mix, {kNoVolumes}, sink.shared, counters); };
  ASSERT_EQ(tick(), 1u) << "an empty ring before the first push is no underrun";
  EXPECT_EQ(mix.underruns, 0u);
  // The device takes everything three times: 30, 40, then still 40 ms.
  for (double expect : {0.030, 0.040, 0.040}) {
    sink.take(48000);
    tick();
    EXPECT_NEAR(mix.fill, expect, 1e-12);
    EXPECT_GE(sink.drain.occupied() / 48000.0, expect) << "filled to the new target at once";
  }
  EXPECT_EQ(mix.underruns, 3u);
  for (std::uint32_t i = 1; i < kPlaybackCalmTicks; ++i) tick();
  EXPECT_NEAR(mix.fill, 0.040, 1e-12);
  tick();
  EXPECT_NEAR(mix.fill, 0.035, 1e-12);
  for (int i = 0; i < 10; ++i)
    for (std::uint32_t k = 0; k < kPlaybackCalmTicks; ++k) tick();
  EXPECT_NEAR(mix.fill, kPlaybackFillSeconds, 1e-12) << "never below the floor";
}

TEST(PlaybackTick, AStreamFadesInOverItsFirst240Samples) {
  Streams st;
  st.add(1, "7", 2);
  auto reference = media::AudioDecoder::create();
  auto plain = media::decode_audio_packet(*reference, media::PacketView(st.sent[0]), std::nullopt);
  PlaybackMix mix;
  MediaCounters counters;
  auto out = mix_once(st.streams, mix, kNoVolumes, counters);
  for (std::size_t i = 0; i < 960; i += 37) {
    const float fade = i < 240 ? static_cast<float>(i + 1) / 240.0f : 1.0f;
    EXPECT_NEAR(out[i], (*plain)[i] * fade, 1e-6) << "sample " << i;
  }
  EXPECT_EQ(counters.played_frames, 1u);
  EXPECT_EQ(mix.speaking, (std::set<UserId>{UserId(7)}));
}

TEST(PlaybackTick, VolumesScaleOrSilenceASenderWhoStillCountsAsSpeaking) {
  struct Case {
    const char* what;
    std::map<UserId, float> volumes;
    double ratio;  // of the output to the output at volume 1
  };
  const Case cases[] = {
      {"double", {{UserId(7), 2.0f}}, 2.0},
      {"half", {{UserId(7), 0.5f}}, 0.5},
      {"zero", {{UserId(7), 0.0f}}, 0.0},
      {"negative", {{UserId(7), -1.0f}}, 0.0},
      {"not a number", {{UserId(7), std::nanf("")}}, 0.0},
      {"another user's", {{UserId(9), 0.0f}}, 1.0},
  };
  Streams ref_st;
  ref_st.add(1, "7", 3);
  PlaybackMix ref_mix;
  MediaCounters ref_counters;
  std::vector<std::vector<float>> reference;
  for (int f = 0; f < 3; ++f) reference.push_back(mix_once(ref_st.streams, ref_mix, kNoVolumes, ref_counters));
  for (const auto& c : cases) {
    Streams st;
    st.add(1, "7", 3);
    PlaybackMix mix;
    MediaCounters counters;
    for (int f = 0; f < 3; ++f) {
      auto out = mix_once(st.streams, mix, c.volumes, counters);
      for (std::size_t i = 0; i < 960; i += 53)
        EXPECT_NEAR(out[i], reference[f][i] * c.ratio, 1e-5) << c.what << ", frame " << f << ", sample " << i;
    }
    EXPECT_EQ(counters.played_frames, 3u) << c.what;
    EXPECT_EQ(mix.speaking, (std::set<UserId>{UserId(7)})) << c.what;
  }
}

TEST(PlaybackTick, SpeakingListsOnlyStreamsThatPlayedAPacketAndNameAUser) {
  Streams st;
  st.add(1, "7", 2);
  st.add(2, "bot", 2);
  st.add(3, "9", 0);  // nothing buffered: silent
  PlaybackMix mix;
  MediaCounters counters;
  auto out = mix_once(st.streams, mix, kNoVolumes, counters);
  EXPECT_EQ(mix.speaking, (std::set<UserId>{UserId(7)}));
  EXPECT_EQ(counters.played_frames, 2u) << "the identity that is no user still plays";
  EXPECT_GT(peak(out), 0.0);
}

TEST(PlaybackTick, ASenderWhosePacketCannotBeDecodedIsConcealedAloneAndTheOthersPlay) {
  Streams st;
  st.add(1, "7", 2, 0.2);
  AudioStream& broken = st.add(2, "9", 0);
  // A code-3 packet without its frame count byte is refused by the decoder.
  broken.packets[100] = BufferedPacket{{0x03}, 0, false};
  broken.packets[101] = BufferedPacket{{0x03}, 960, false};
  Streams alone;
  alone.add(1, "7", 2, 0.2);
  PlaybackMix mix, alone_mix;
  MediaCounters counters, alone_counters;
  auto out = mix_once(st.streams, mix, kNoVolumes, counters);
  auto expect = mix_once(alone.streams, alone_mix, kNoVolumes, alone_counters);
  EXPECT_GT(peak(out), 0.01) << "the good sender is heard";
  for (std::size_t i = 0; i < 960; i += 41) EXPECT_NEAR(out[i], expect[i], 0.02) << "sample " << i;
  EXPECT_EQ(counters.played_frames, 1u);
  EXPECT_EQ(counters.concealed_frames, 1u);
  EXPECT_EQ(mix.speaking, (std::set<UserId>{UserId(7)}));
  EXPECT_EQ(mix.played, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
  EXPECT_TRUE(st.streams.at(2).decoder_active);
}

// Only a frame made up for a packet that was missing when due counts as
// concealed: the loss figure and the encoder's loss setting come from it. A
// frame that lengthens the delay under jitter, with the due packet there, is
// no loss.
TEST(PlaybackTick, FramesThatLengthenTheDelayAreNotCountedAsConcealed) {
  struct Case {
    const char* what;
    std::uint64_t due;    // the sequence number played next (100 and 101 are buffered)
    double waits;         // how long the latest packets waited for their turn, in seconds
    std::uint64_t concealed, stretched, lost;
  };
  const Case cases[] = {
      {"packets came after their turn: the delay grows by a frame", 100, -0.005, 0, 1, 0},
      {"the due packet is missing", 99, 0.010, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Streams st;
    AudioStream& s = st.add(1, "7", 2);
    s.playing = true;
    s.next_seq = c.due;
    s.slack.assign(4, c.waits);
    PlaybackMix mix;
    MediaCounters counters;
    mix_once(st.streams, mix, kNoVolumes, counters);
    EXPECT_EQ(counters.played_frames, 0u);
    EXPECT_EQ(counters.concealed_frames, c.concealed);
    const AudioStream& after = st.streams.at(1);
    EXPECT_EQ(after.stretched, c.stretched);
    EXPECT_EQ(after.lost, c.lost);
    EXPECT_TRUE(after.decoder_active) << "a frame was made either way";
  }
}

TEST(PlaybackTick, ASenderThatStopsIsConcealedFadedOutThenSilentAndForgottenAfterTenSeconds) {
  Streams st;
  st.add(1, "7", 2, 0.3);
  PlaybackMix mix;
  MediaCounters counters;
  for (int f = 0; f < 2; ++f) mix_once(st.streams, mix, kNoVolumes, counters);
  // The frame due is lost, then two more are concealed while refilling.
  for (int f = 0; f < 3; ++f) {
    mix_once(st.streams, mix, kNoVolumes, counters);
    EXPECT_TRUE(mix.speaking.empty());
  }
  EXPECT_EQ(counters.played_frames, 2u);
  EXPECT_EQ(counters.concealed_frames, 3u);
  auto faded = mix_once(st.streams, mix, kNoVolumes, counters);
  EXPECT_FLOAT_EQ(faded.back(), 0.0f) << "the fade ends in silence";
  EXPECT_EQ(counters.concealed_frames, 3u) << "the fade-out is not a lost frame";
  EXPECT_EQ(peak(mix_once(st.streams, mix, kNoVolumes, counters)), 0.0);
  // Silent frames so far: the fade and the frame after it.
  for (int f = 2; f < 499; ++f) mix_once(st.streams, mix, kNoVolumes, counters);
  EXPECT_TRUE(st.streams.contains(1));
  mix_once(st.streams, mix, kNoVolumes, counters);
  EXPECT_FALSE(st.streams.contains(1));
}

TEST(PlaybackTick, DeafenedPushesZerosWhileTheMixStillRunsAndCounts) {
  Streams st;
  st.add(1, "7", 4);
  TestSink sink;
  PlaybackMix mix;
  MediaCounters counters;
  // The device takes half a frame between ticks, so the ring never runs dry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(playback_tick(st.streams, mix, {kNoVolumes, true}, sink.shared, counters), 1u);
    EXPECT_EQ(peak(sink.take(480)), 0.0);
  }
  EXPECT_EQ(counters.played_frames, 2u);
  EXPECT_EQ(mix.speaking, (std::set<UserId>{UserId(7)}));
  EXPECT_EQ(st.streams.at(1).packets.size(), 2u) << "the buffer keeps draining";
  EXPECT_EQ(peak(sink.take(480)), 0.0);
  EXPECT_EQ(playback_tick(st.streams, mix, {kNoVolumes, false}, sink.shared, counters), 1u);
  EXPECT_GT(peak(sink.take(1440)), 0.0);
  EXPECT_EQ(mix.underruns, 0u);
}

TEST(Limiter, APeakAboveTheCeilingCutsAtOnceAndTheGainRecoversSlowly) {
  struct Case {
    float gain_before;
    float peak;
    float gain_after;
    float first_factor;  // applied to sample 0
    float last_factor;   // applied to sample 959
  };
  const Case cases[] = {
      {1.0f, 1.96f, 0.5f, 0.5f, 0.5f},               // cut for the whole frame
      {0.5f, 0.5f, 0.55f, 0.5f + 0.05f / 960, 0.55f},  // climbs by 0.05, ramped
      {0.9f, 1.0f, 0.95f, 0.9f + 0.05f / 960, 0.95f},  // climbs toward 0.98 only
      {0.97f, 0.5f, 1.0f, 0.97f + 0.03f / 960, 1.0f},  // never above 1
      {1.0f, 0.0f, 1.0f, 1.0f, 1.0f},
      {0.6f, 1.4f, 0.65f, 0.6f + 0.05f / 960, 0.65f},  // 0.98 / 1.4 = 0.7 lies above: +0.05 at most
  };
  for (const auto& c : cases) {
    std::vector<float> mix(960, 0.0f);
    mix[0] = 0.25f;
    mix[959] = -0.25f;
    mix[500] = c.peak;
    float gain = c.gain_before;
    limit_frame(gain, mix);
    EXPECT_NEAR(gain, c.gain_after, 1e-6) << c.gain_before << " / " << c.peak;
    EXPECT_NEAR(mix[0], 0.25f * c.first_factor, 1e-6) << c.gain_before << " / " << c.peak;
    EXPECT_NEAR(mix[959], -0.25f * c.last_factor, 1e-6) << c.gain_before << " / " << c.peak;
    EXPECT_LE(std::abs(mix[500]), 1.0f);
  }
  // After the cut the gain climbs back by at most 0.05 per frame.
  float gain = 1.0f;
  std::vector<float> loud(960, 1.96f), quiet(960, 0.1f);
  limit_frame(gain, loud);
  std::vector<float> climb;
  for (int f = 0; f < 12; ++f) {
    auto q = quiet;
    limit_frame(gain, q);
    climb.push_back(gain);
  }
  EXPECT_NEAR(climb[0], 0.55f, 1e-6);
  EXPECT_NEAR(climb[9], 1.0f, 1e-5);
  EXPECT_FLOAT_EQ(climb[11], 1.0f);
}

}  // namespace
}  // namespace orvanta::client
