#include "media/denoise.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "media/sample_pipeline.hpp"

namespace orvanta::media {

namespace {

// The suppressor of the WebRTC audio processing module, with only its noise
// suppression switched on. Its speech probability is the prior the
// suppressor computes for its own gain, averaged over the block.
class WebrtcSuppressor final : public NoiseSuppressor {
 public:
  WebrtcSuppressor() : apm_(webrtc::AudioProcessing::Create()), config_(kEngineRate, 1, false) {
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm_->noise_suppression()->Enable(true);
  }

  float process(std::span<const float, kSuppressorBlock> in, std::span<float, kSuppressorBlock> out) override {
    for (std::size_t i = 0; i < kSuppressorBlock; ++i) scaled_[i] = in[i] / 32768.0f;
    const float* src[1] = {scaled_.data()};
    float* dst[1] = {cleaned_.data()};
    if (apm_->ProcessStream(src, config_, config_, dst) != webrtc::AudioProcessing::kNoError) {
      // The module refuses nothing of this shape; should it, the block goes
      // through unchanged and counts as voice-free.
      std::copy(in.begin(), in.end(), out.begin());
      return 0.0f;
    }
    for (std::size_t i = 0; i < kSuppressorBlock; ++i) out[i] = cleaned_[i] * 32768.0f;
    return apm_->noise_suppression()->speech_probability();
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_;
  std::array<float, kSuppressorBlock> scaled_{};
  std::array<float, kSuppressorBlock> cleaned_{};
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_noise_suppressor() { return std::make_unique<WebrtcSuppressor>(); }

Result<float, MediaError> denoise_frame(Denoiser& d, std::span<float> frame) {
  if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
  float best = 0.0f;
  for (std::size_t at = 0; at < kFrameSamples; at += kSuppressorBlock) {
    auto block = frame.subspan(at, kSuppressorBlock);
    for (std::size_t i = 0; i < kSuppressorBlock; ++i) d.input[i] = block[i] * 32768.0f;
    const float p = d.suppressor->process(d.input, d.output);
    float target;
    if (p >= kVoiceProbability) {
      d.hold = kVoiceHoldBlocks;
      target = 1.0f;
    } else {
      if (d.hold > 0) --d.hold;
      target = d.hold > 0 ? 1.0f : 0.0f;
    }
    if (!std::isnan(p)) best = std::max(best, p);
    if (!d.started) {
      d.started = true;
      std::fill(block.begin(), block.end(), 0.0f);
      continue;
    }
    for (std::size_t i = 0; i < kSuppressorBlock; ++i) {
      if (target > d.fade) d.fade = std::min(d.fade + kFadeUpStep, target);
      else if (target < d.fade) d.fade = std::max(d.fade - kFadeDownStep, target);
      block[i] = std::clamp(d.output[i] / 32768.0f, -1.0f, 1.0f) * d.fade;
    }
  }
  return best;
}

}  // namespace orvanta::media
