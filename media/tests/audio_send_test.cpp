/*
 * Tests the send chain frame by frame: suppression, then the gate on the measured level, then gain
 * and Opus encoding of what the gate lets through. Each process() call advances a sample clock by
 * 960, and the packets' timestamps show which input frame each came from, including frames held
 * back before the gate opened. Most cases use a level gate at -40 dBFS, with -30 as speech and -50
 * as quiet. Calls depend on the ones before them, so their order matters.
 */
#include "media/audio_send.hpp"

#include <gtest/gtest.h>

#include <string>

#include "media/tests/scripted_suppressor.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

using test::level_frame;

struct Sent {
  std::uint32_t timestamp;
  bool last;
  bool operator==(const Sent&) const = default;
};

// Reduces an outcome to what the tests compare and checks on the way that each packet is non-empty
// and fits the Opus buffer.
std::vector<Sent> sent(const SendOutcome& o) {
  std::vector<Sent> out;
  for (const auto& p : o.packets) {
    EXPECT_FALSE(p.packet.empty());
    EXPECT_LE(p.packet.size(), kOpusPacketBuffer);
    out.push_back({p.timestamp, p.last});
  }
  return out;
}

AudioSendChain chain(SendSettings s = {GateKind::level, -40.0f, false, false}) {
  auto c = AudioSendChain::create(s);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(AudioSend, HeldBackFramesGoOutFirstWhenTheGateOpens) {
  auto c = chain();
  // -30, -50, -30, -30 dBFS: held, held (count reset), held (oldest
  // dropped), then the gate opens and three packets leave.
  for (float level : {-30.0f, -50.0f, -30.0f}) {
    auto r = c.process(level_frame(level));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->decision, GateDecision::closed);
    EXPECT_TRUE(r->packets.empty());
  }
  auto r = c.process(level_frame(-30.0f));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision, GateDecision::open);
  // The dropped frame had timestamp 0. The others keep the time of their own frame, not the time
  // they were sent.
  EXPECT_EQ(sent(*r), (std::vector<Sent>{{960, false}, {1920, false}, {2880, false}}));
  EXPECT_NEAR(r->level, -30.0f, 1e-3f);
}

TEST(AudioSend, TalkSpurtEndsWithTheLastFlagAfterTheHold) {
  auto c = chain();
  // Two loud frames in a row open the gate, so the count below starts with it open.
  ASSERT_TRUE(c.process(level_frame(-30.0f)));
  ASSERT_TRUE(c.process(level_frame(-30.0f)));
  std::string flags;
  for (int k = 0; k < 16; ++k) {
    auto r = c.process(level_frame(-50.0f));
    ASSERT_TRUE(r);
    auto s = sent(*r);
    // The '?' stands for any other outcome, such as several packets from one frame.
    flags += s.empty() ? '.' : s.size() == 1 && s[0].last ? 'x' : s.size() == 1 ? 'o' : '?';
  }
  // Fourteen quiet frames still go out, the fifteenth carries the last flag and the sixteenth
  // sends nothing: a hold of 300 ms at 20 ms a frame.
  EXPECT_EQ(flags, "oooooooooooooox.");
}

TEST(AudioSend, MutedSendsNothingAndForgetsTheHeldFrames) {
  auto c = chain();
  ASSERT_TRUE(c.process(level_frame(-30.0f)));  // held
  auto m = c.process(level_frame(-30.0f), false, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->decision, GateDecision::open);  // the gate follows the frames
  EXPECT_TRUE(m->packets.empty());
  auto r = c.process(level_frame(-30.0f));
  ASSERT_TRUE(r);
  // The clock ran on through the mute, so this third frame is at 1920. Had the held frame
  // survived, a packet at 0 would come first.
  EXPECT_EQ(sent(*r), (std::vector<Sent>{{1920, false}}));
}

TEST(AudioSend, PushToTalkSendsWhilePressedAndHoldsNothingBack) {
  auto c = chain({GateKind::push_to_talk, -40.0f, false, false});
  auto idle = c.process(level_frame(-10.0f), false);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->packets.empty());
  auto pressed = c.process(level_frame(-50.0f), true);
  ASSERT_TRUE(pressed);
  // The level plays no part here: -10 dBFS sent nothing unpressed, and -50, below the threshold,
  // is sent when pressed. The idle frame at 0 is not sent afterwards.
  EXPECT_EQ(sent(*pressed), (std::vector<Sent>{{960, false}}));
  auto muted = c.process(level_frame(-50.0f), true, true);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->packets.empty());
}

TEST(AudioSend, WrongLengthFailsAndKeepsTheClock) {
  auto c = chain();
  auto r = c.process(Frame(959, 0.1f));
  ASSERT_FALSE(r);
  EXPECT_EQ(display_media_error(r.error()), "Frame hat 959 statt 960 Samples");
  // A rejected frame must not move the clock, or later timestamps would show a gap.
  EXPECT_EQ(c.sample_clock(), 0u);
  ASSERT_TRUE(c.process(level_frame(-50.0f)));
  EXPECT_EQ(c.sample_clock(), 960u);
}

TEST(AudioSend, GainFollowsOnlyTheFramesThatAreEncoded) {
  auto c = chain({GateKind::level, -40.0f, false, true});
  ASSERT_TRUE(c.process(level_frame(-30.0f)));  // held back, not yet gained
  EXPECT_EQ(c.gain()->frames, 0u);
  ASSERT_TRUE(c.process(level_frame(-30.0f)));  // both encoded
  // The held frame is gained only when the gate opens, so the count goes from 0 straight to 2.
  EXPECT_EQ(c.gain()->frames, 2u);
  EXPECT_NEAR(c.gain()->gain, 2.0f, 1e-5f);
  c.set_auto_gain(false);
  EXPECT_FALSE(c.gain());
  c.set_auto_gain(true);
  // Switching off discards the gain state, so switching on again starts from 0 and not from the
  // 2.0 reached before.
  EXPECT_EQ(c.gain()->gain, 0.0f);
}

TEST(AudioSend, SuppressionRunsBeforeTheGateAndSwitchesAfresh) {
  auto script = std::make_shared<test::SuppressorScript>();
  script->probabilities = {0.0f};  // never voice: the fade keeps everything silent
  auto made = AudioSendChain::create({GateKind::level, -40.0f, true, false}, test::scripted(script));
  ASSERT_TRUE(made);
  auto& c = *made;
  for (int k = 0; k < 3; ++k) {
    auto r = c.process(level_frame(-20.0f));
    ASSERT_TRUE(r);
    // A -20 dBFS input would open the gate at -40; the reported -120 shows that the level is
    // measured after suppression.
    EXPECT_EQ(r->level, -120.0f);
    EXPECT_TRUE(r->packets.empty());
  }
  c.set_noise_suppression(false);
  c.set_noise_suppression(true);
  // One suppressor came from create() and one from switching on again, so no old state is reused.
  EXPECT_EQ(script->created, 2u);
  c.set_threshold(-80.0f);
  // The threshold is limited, so -80 is stored as -70.
  EXPECT_EQ(c.gate().threshold, -70.0f);
}

}  // namespace
}  // namespace orvanta::media
