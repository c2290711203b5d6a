/*
 * Checks level measurement, threshold clamping, automatic gain and the voice gate on frames of
 * known level. auto_gain changes the frame in place and keeps its gain in dB and its frame count
 * in AutoGain, so the tests set that state, pass a frame and read both back. The gate is tested by
 * turning a string of frames into a string of decisions.
 */
#include "media/gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

using test::level_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FrameLevel, MeanSquareInDbfs) {
  // A full-scale sine has a mean square of 0.5, and 10·log10(0.5) is -3.01.
  EXPECT_NEAR(frame_level_dbfs(test::tone_frame(1.0f, 1000.0)), -3.01f, 0.01f);
  EXPECT_NEAR(frame_level_dbfs(level_frame(-20.0f)), -20.0f, 1e-4f);
  // Silence gives the floor of -120, while a frame without samples gives minus infinity, so the
  // two can be told apart.
  EXPECT_EQ(frame_level_dbfs(Frame(kFrameSamples, 0.0f)), -120.0f);
  EXPECT_EQ(frame_level_dbfs({}), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(frame_level_dbfs(Frame{0.1f, kNaN})));
}

TEST(Threshold, ClampedToTheUsableRange) {
  struct Case {
    float in, out;
  };
  // NaN cannot be clamped and gets -45 instead. Other values are held between -70 and -10, both
  // ends included.
  for (auto c : {Case{kNaN, -45.0f}, Case{-80.0f, -70.0f}, Case{0.0f, -10.0f}, Case{-30.0f, -30.0f},
                 Case{-70.0f, -70.0f}, Case{-std::numeric_limits<float>::infinity(), -70.0f}})
    EXPECT_EQ(clamp_threshold(c.in), c.out) << c.in;
}

struct GainCase {
  const char* what;
  float gain_before;
  // Chooses the speed of a rise: up to 1 dB per frame while the count is below 50, then 0.2 dB.
  std::uint32_t frames_before;
  float level;
  float gain_after;
  std::uint32_t frames_after;
};

TEST(AutoGain, MovesTheGainAsTheLevelAsks) {
  // The desired gain is -20 minus the level, held between -10 and +20 dB, and a frame lowers the
  // gain by at most 2 dB. At -55 dBFS it would be 35 and is held to 20, so from 19.5 the 1 dB step
  // stops at 20.
  const GainCase cases[] = {
      {"at the target from 0 dB stays", 0.0f, 0, -20.0f, 0.0f, 1},
      {"at the target from above falls 2 dB", 3.0f, 10, -20.0f, 1.0f, 11},
      {"falls to the desired gain, not past it", 1.0f, 10, -20.0f, 0.0f, 11},
      {"quiet frame rises 1 dB early on", 0.0f, 49, -40.0f, 1.0f, 50},
      {"the 51st frame rises 0.2 dB", 4.0f, 50, -40.0f, 4.2f, 51},
      {"rise stops at the desired gain", 9.5f, 100, -30.0f, 9.7f, 101},
      {"desired gain is at most +20 dB", 19.5f, 10, -55.0f, 20.0f, 11},
      {"desired gain is at least -10 dB", 0.0f, 10, -5.0f, -2.0f, 11},
      {"-60 dBFS still counts", 0.0f, 3, -60.0f, 1.0f, 4},
      {"-61 dBFS changes nothing", 5.0f, 7, -61.0f, 5.0f, 7},
      {"the count saturates", 0.0f, std::numeric_limits<std::uint32_t>::max(), -40.0f, 0.2f,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    AutoGain g{c.gain_before, c.frames_before};
    Frame f = level_frame(c.level);
    auto_gain(g, f);
    EXPECT_NEAR(g.gain, c.gain_after, 1e-4f) << c.what;
    // At its maximum the count must stay there; a wrap to 0 would bring back the fast rise of the
    // first frames.
    EXPECT_EQ(g.frames, c.frames_after) << c.what;
  }
}

TEST(AutoGain, NaNLevelFreezesTheGain) {
  AutoGain g{3.0f, 4};
  Frame f = level_frame(-30.0f);
  // A single NaN sample makes the level of the whole frame NaN.
  f[10] = kNaN;
  auto_gain(g, f);
  EXPECT_EQ(g.gain, 3.0f);
  EXPECT_EQ(g.frames, 4u);
}

TEST(AutoGain, RampsFromTheOldGainToTheNewAcrossTheFrame) {
  AutoGain g{0.0f, 0};
  Frame f = level_frame(-40.0f);  // gain goes 0 -> 1 dB
  const float s = f[0];
  auto_gain(g, f);
  const float start = 1.0f, end = std::pow(10.0f, 1.0f / 20.0f);
  // Sample i gets i + 1 of 960 steps, so the first has already moved and the last has exactly the
  // new gain. The next frame can then start from it without a jump.
  EXPECT_NEAR(f[0], s * (start + (end - start) / 960.0f), 1e-7f);
  EXPECT_NEAR(f[479], s * (start + 480.0f * (end - start) / 960.0f), 1e-7f);
  EXPECT_EQ(f[959], s * end);
}

TEST(AutoGain, PeakCeilingCutsTheGainAtOnce) {
  // Mostly -40 dBFS with one sample at 0.5: the level asks for about
  // +14 dB, the peak allows 20·log10(1.88).
  Frame f(kFrameSamples, 0.01f);
  f.back() = 0.5f;
  AutoGain g{10.0f, 0};
  auto_gain(g, f);
  // The ceiling is 0.94 and 0.94 / 0.5 = 1.88. The cut from 10 to 5.48 dB is larger than the usual
  // 2 dB step, because waiting would let the peak clip.
  EXPECT_NEAR(g.gain, 20.0f * std::log10(1.88f), 1e-4f);
  EXPECT_NEAR(g.gain, 5.48f, 0.01f);
  EXPECT_FLOAT_EQ(f.back(), 0.94f);
  // The old gain would clip too, so there is no ramp: every sample gets the
  // new gain.
  EXPECT_FLOAT_EQ(f[0], 0.01f * 1.88f);
  float peak = 0.0f;
  for (float s : f) peak = std::max(peak, std::abs(s));
  EXPECT_LE(peak, 0.94f);
}

TEST(AutoGain, EmptyFrameChangesNothing) {
  AutoGain g{2.0f, 9};
  Frame f;
  auto_gain(g, f);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(g.gain, 2.0f);
  EXPECT_EQ(g.frames, 9u);
}

TEST(AutoGain, BringsSteadySpeechLevelToMinusTwenty) {
  AutoGain g;
  for (int k = 0; k < 300; ++k) {
    // The offset continues the tone where the last frame ended. From -37 dBFS it needs 17 dB,
    // reached after about 17 frames at 1 dB each, so 300 leave the gain well settled.
    Frame f = test::tone_frame(0.02f, 300.0, static_cast<std::size_t>(k) * kFrameSamples);  // about -37 dBFS
    auto_gain(g, f);
  }
  Frame f = test::tone_frame(0.02f, 300.0);
  auto_gain(g, f);
  EXPECT_NEAR(frame_level_dbfs(f), -20.0f, 0.3f);
}

// Gate decisions for a run of frames; `L` loud (-30 dBFS), `q` quiet (-50),
// `n` a level that is not a number; with push-to-talk, `P` pressed and `r`
// released.
std::string decisions(VoiceGate g, std::string_view frames) {
  std::string out;
  for (char c : frames) {
    float level = c == 'L' ? -30.0f : c == 'n' ? kNaN : -50.0f;
    // Only P counts as pressed; the level passed along with it is the quiet one, so push-to-talk
    // has to open without help from the level.
    switch (g.decide(level, c == 'P')) {
      case GateDecision::closed: out += '.'; break;
      case GateDecision::open: out += 'o'; break;
      case GateDecision::last: out += 'x'; break;
    }
  }
  return out;
}

TEST(VoiceGate, DecisionsFollowAttackHoldAndHangover) {
  // -40 lies between the loud -30 and the quiet -50 of the test strings.
  const auto level = make_voice_gate(GateKind::level, -40.0f);
  const auto ptt = make_voice_gate(GateKind::push_to_talk, -40.0f);
  const auto always = make_voice_gate(GateKind::always_open, -40.0f);
  struct Case {
    const char* what;
    // Held as a copy and passed on by value, so each run starts with a fresh gate although the
    // cases share three.
    VoiceGate gate;
    std::string_view frames;
    std::string_view expected;
  };
  // The closing frame is part of the hangover: of fifteen quiet frames fourteen give o and the
  // fifteenth x. Push-to-talk opens on the first P with no second frame needed, and after release
  // gives four o and then x.
  const Case cases[] = {
      {"one loud frame between quiet ones stays closed", level, "qLqq", "...."},
      {"the second loud frame in a row opens", level, "LqLL", "...o"},
      {"fifteen frames after the level falls, the last one closes", level, "LLqqqqqqqqqqqqqqqq",
       ".ooooooooooooooox."},
      {"a loud frame while open restarts the hold", level, "LLqqqqqqqqqqLqqqqqqqqqqqqqqqq",
       ".oooooooooooooooooooooooooox."},
      {"a level that is not a number counts as quiet", level, "LnLnLL", ".....o"},
      {"push-to-talk sends five frames after release", ptt, "rPPrrrrrrr", ".oooooox.."},
      {"push-to-talk ignores the level", ptt, "LLLL", "...."},
      {"always open passes everything", always, "qnLq", "oooo"},
  };
  for (const auto& c : cases) EXPECT_EQ(decisions(c.gate, c.frames), c.expected) << c.what;
}

}  // namespace
}  // namespace orvanta::media
