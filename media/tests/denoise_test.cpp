/*
 * Feeds frames through denoise_frame, first with scripted block probabilities and at the end with
 * the real suppressor, and checks the audio, the returned probability and the state left in the
 * Denoiser. A frame of 960 samples is worked on in place as two blocks of 480. The Denoiser
 * carries its fade and its started flag from one call to the next, so results depend on which
 * frames the same object has already seen.
 */
#include "media/denoise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/gain.hpp"
#include "media/tests/scripted_suppressor.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

using test::SuppressorScript;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The test keeps its own shared pointer to the script, so it can still read last_input and blocks
// after the Denoiser has taken over the suppressor.
Denoiser scripted_denoiser(std::shared_ptr<SuppressorScript> s) { return Denoiser(test::scripted(s)()); }

TEST(Denoise, FirstBlockIsSilentAndTheSecondFadesInFromZero) {
  auto script = std::make_shared<SuppressorScript>();
  script->probabilities = {0.9f};
  Denoiser d = scripted_denoiser(script);
  Frame f(kFrameSamples, 0.5f);
  auto p = denoise_frame(d, f);
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(*p, 0.9f);
  // The first block stays silent even though 0.9 is above the voice threshold; the fade-in begins
  // with sample 480.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(f[i], 0.0f) << i;
  // The fade rises by 1/120 per sample from 0, so full level after 120.
  for (std::size_t j = 0; j < 480; ++j)
    ASSERT_NEAR(f[480 + j], 0.5f * std::min(1.0f, static_cast<float>(j + 1) / 120.0f), 1e-5f) << j;
  EXPECT_TRUE(d.started);
  EXPECT_EQ(d.fade, 1.0f);
}

TEST(Denoise, HandsTheSuppressorSixteenBitScaleAndClampsItsOutput) {
  auto script = std::make_shared<SuppressorScript>();
  script->probabilities = {1.0f};
  script->factor = 4.0f;  // drives the output past full scale
  Denoiser d = scripted_denoiser(script);
  Frame f(kFrameSamples, 0.5f);
  ASSERT_TRUE(denoise_frame(d, f));
  ASSERT_EQ(script->last_input.size(), kSuppressorBlock);
  // 0.5 * 32768 = 16384, so the suppressor sees the sample range of 16-bit audio although frames
  // hold floats around ±1.
  EXPECT_EQ(script->last_input[0], 16384.0f);
  // The first call overwrote f, so it is filled again. By now the fade is at full level, and -0.5
  // * 4 = -2 must be held to -1 from the first sample to the last.
  f.assign(kFrameSamples, -0.5f);
  ASSERT_TRUE(denoise_frame(d, f));
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[959], -1.0f);
}

// The fade after each block for a script of block probabilities, starting
// from a Denoiser whose first block has been consumed.
std::vector<float> fades_after(const std::vector<float>& probabilities) {
  auto script = std::make_shared<SuppressorScript>();
  // The block that is silent anyway gets probability 0. Voice here would start the hold early and
  // carry into the blocks being measured.
  script->probabilities = {0.0f};
  script->probabilities.insert(script->probabilities.end(), probabilities.begin(), probabilities.end());
  Denoiser d = scripted_denoiser(script);
  // Two blocks per frame; a block's last sample shows the fade after it.
  std::size_t blocks = probabilities.size() + 1;
  std::vector<float> out;
  for (std::size_t b = 0; b < blocks; b += 2) {
    Frame f(kFrameSamples, 0.1f);
    // EXPECT instead of ASSERT, because the ASSERT macros only compile in functions that return
    // void.
    EXPECT_TRUE(denoise_frame(d, f));
    // The input is a constant 0.1, so dividing the output by it leaves the fade itself.
    out.push_back(f[479] / 0.1f);
    out.push_back(f[959] / 0.1f);
  }
  out.erase(out.begin());  // the silent first block
  // An even number of probabilities makes the last frame run one block past the script. For 30 of
  // them, 31 blocks take 16 frames and give 32 values; the erase leaves 31 and this drops the
  // extra one.
  out.resize(probabilities.size());
  return out;
}

TEST(Denoise, VoiceProbabilityThresholdRaisesTheFade) {
  struct Case {
    float p;
    float fade;
  };
  // The threshold is inclusive: 0.7 counts as voice and 0.69 does not. NaN counts as no voice, so
  // it cannot open the fade.
  for (auto c : {Case{0.7f, 1.0f}, Case{0.69f, 0.0f}, Case{1.0f, 1.0f}, Case{kNaN, 0.0f}, Case{0.0f, 0.0f}}) {
    auto fades = fades_after({c.p});
    ASSERT_EQ(fades.size(), 1u);
    EXPECT_NEAR(fades[0], c.fade, 1e-6f) << "p " << c.p;
  }
}

TEST(Denoise, HoldKeepsTheFadeUpForTwentyFourBlocksThenFallsOverFortyMilliseconds) {
  std::vector<float> script{0.8f};
  // Block 0 is voice, blocks 1 to 24 are held, and 25 to 29 show the fall through 0.75, 0.5, 0.25
  // and 0, where it stays.
  script.resize(1 + 24 + 5, 0.1f);
  auto fades = fades_after(script);
  for (std::size_t b = 0; b <= 24; ++b) EXPECT_NEAR(fades[b], 1.0f, 1e-6f) << "block " << b;
  // 480 samples per block at 1/1920 each: a quarter per block.
  EXPECT_NEAR(fades[25], 0.75f, 1e-4f);
  EXPECT_NEAR(fades[26], 0.5f, 1e-4f);
  EXPECT_NEAR(fades[28], 0.0f, 1e-4f);
  EXPECT_NEAR(fades[29], 0.0f, 1e-4f);
}

TEST(Denoise, VoiceDuringTheHoldRestartsIt) {
  std::vector<float> script{0.9f};
  script.resize(11, 0.0f);
  script.push_back(0.75f);  // block 11 restarts the hold of 25
  script.resize(11 + 1 + 25, 0.0f);
  auto fades = fades_after(script);
  // Without the restart the hold begun by block 0 would end with block 24, and block 35 would be
  // silent. With it, block 35 is the last at full level and block 36 starts to fall.
  EXPECT_NEAR(fades[11 + 24], 1.0f, 1e-6f);
  EXPECT_LT(fades[11 + 25], 1.0f);
}

TEST(Denoise, FrameResultIsTheLargerProbabilityIgnoringNaN) {
  struct Case {
    float first, second, result;
  };
  // Two NaNs give 0 and so do two negative values, so the result has a floor of 0.
  for (auto c : {Case{0.2f, 0.8f, 0.8f}, Case{0.6f, 0.1f, 0.6f}, Case{kNaN, 0.3f, 0.3f}, Case{kNaN, kNaN, 0.0f},
                 Case{-0.5f, -0.1f, 0.0f}}) {
    auto script = std::make_shared<SuppressorScript>();
    script->probabilities = {c.first, c.second};
    Denoiser d = scripted_denoiser(script);
    Frame f(kFrameSamples, 0.1f);
    auto p = denoise_frame(d, f);
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(*p, c.result) << c.first << " " << c.second;
  }
}

TEST(Denoise, WrongFrameLengthFailsWithoutTouchingTheState) {
  auto script = std::make_shared<SuppressorScript>();
  script->probabilities = {0.9f};
  Denoiser d = scripted_denoiser(script);
  // 480 is one whole suppressor block and is still refused, as is a frame just one sample short or
  // long.
  for (std::size_t n : {0u, 480u, 959u, 961u}) {
    Frame f(n, 0.5f);
    auto p = denoise_frame(d, f);
    ASSERT_FALSE(p);
    EXPECT_EQ(display_media_error(p.error()), "Frame hat " + std::to_string(n) + " statt 960 Samples");
  }
  // No block reached the suppressor, so the length is checked before any work is done.
  EXPECT_EQ(script->blocks, 0u);
  EXPECT_FALSE(d.started);
  EXPECT_EQ(d.fade, 0.0f);
}

// The level of the frames in dBFS over the later part of a run, when the
// suppressor has settled.
float settled_level(std::vector<Frame> frames) {
  double sum = 0.0;
  std::size_t n = 0;
  // Only the second half counts: of 250 frames the last 125, which is 2.5 seconds.
  for (std::size_t k = frames.size() / 2; k < frames.size(); ++k)
    for (float s : frames[k]) {
      sum += static_cast<double>(s) * s;
      ++n;
    }
  // The floor of 1e-12 turns a fully muted run into -120 dBFS instead of the logarithm of zero.
  return static_cast<float>(10.0 * std::log10(std::max(sum / static_cast<double>(n), 1e-12)));
}

TEST(Denoise, RealSuppressorPassesSpeechAndMutesSteadyNoise) {
  Denoiser speech_d(make_noise_suppressor());
  Denoiser noise_d(make_noise_suppressor());
  test::SpeechSource speech;
  test::NoiseSource noise(0.01f);  // -40 dBFS
  std::vector<Frame> speech_in, speech_out, noise_in, noise_out;
  float best_speech = 0.0f, best_noise = 0.0f;
  for (int k = 0; k < 250; ++k) {  // five seconds
    // denoise_frame overwrites its frame, so the input is copied into speech_in and noise_in
    // before the call.
    Frame s = speech.frame();
    Frame n = noise.frame();
    speech_in.push_back(s);
    noise_in.push_back(n);
    auto ps = denoise_frame(speech_d, s);
    auto pn = denoise_frame(noise_d, n);
    ASSERT_TRUE(ps && pn);
    // The first second is left out of the probabilities, as the suppressor is still adapting to
    // its input.
    if (k >= 50) {
      best_speech = std::max(best_speech, *ps);
      best_noise = std::max(best_noise, *pn);
    }
    speech_out.push_back(std::move(s));
    noise_out.push_back(std::move(n));
  }
  EXPECT_GE(best_speech, kVoiceProbability);
  EXPECT_LT(best_noise, kVoiceProbability);
  // Speech keeps its level within a few dB; the noise alone is faded out.
  EXPECT_GT(settled_level(speech_out), settled_level(speech_in) - 6.0f);
  EXPECT_LT(settled_level(noise_out), -100.0f);
  EXPECT_NEAR(settled_level(noise_in), -40.0f, 0.5f);
}

}  // namespace
}  // namespace orvanta::media
