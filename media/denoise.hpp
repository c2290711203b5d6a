// Noise suppression with a voice fade: a suppressor cleans each 480-sample
// block and reports how likely it holds voice; the fade opens quickly on
// voice, stays up a while after it, and closes slowly, so the suppressor
// also acts as a voice gate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "media/media_error.hpp"

namespace orvanta::media {

inline constexpr std::size_t kSuppressorBlock = 480;

// One suppressor state, kept across blocks. Samples are in 16-bit scale
// (full scale 32768) both ways.
class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // Cleans one block and returns its voice probability in [0, 1].
  virtual float process(std::span<const float, kSuppressorBlock> in, std::span<float, kSuppressorBlock> out) = 0;
};

using SuppressorFactory = std::function<std::unique_ptr<NoiseSuppressor>()>;

// The system's suppressor (a spectral one with a speech probability of its
// own); never null.
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();

inline constexpr float kVoiceProbability = 0.7f;
inline constexpr std::uint32_t kVoiceHoldBlocks = 25;
inline constexpr float kFadeUpStep = 1.0f / 120.0f;
inline constexpr float kFadeDownStep = 1.0f / 1920.0f;

struct Denoiser {
  explicit Denoiser(std::unique_ptr<NoiseSuppressor> s) : suppressor(std::move(s)) {}
  std::unique_ptr<NoiseSuppressor> suppressor;
  std::array<float, kSuppressorBlock> input{};
  std::array<float, kSuppressorBlock> output{};
  std::uint32_t hold = 0;
  float fade = 0.0f;
  bool started = false;
};

// Suppresses one 960-sample frame in place and returns the larger voice
// probability of its two blocks (at least 0). The first block a Denoiser
// sees comes out silent. A frame of another length fails with FrameSize and
// leaves the Denoiser as it was.
Result<float, MediaError> denoise_frame(Denoiser& d, std::span<float> frame);

}  // namespace orvanta::media
