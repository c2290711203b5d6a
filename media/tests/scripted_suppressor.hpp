// A suppressor that plays back a script of voice probabilities and passes
// its input through (times a factor), recording what it was handed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "media/denoise.hpp"

namespace orvanta::media::test {

struct SuppressorScript {
  std::vector<float> probabilities;  // one per block; the last repeats
  float factor = 1.0f;
  std::size_t blocks = 0;
  std::size_t created = 0;
  std::vector<float> last_input;
};

class ScriptedSuppressor final : public NoiseSuppressor {
 public:
  explicit ScriptedSuppressor(std::shared_ptr<SuppressorScript> s) : s_(std::move(s)) {}
  float process(std::span<const float, kSuppressorBlock> in, std::span<float, kSuppressorBlock> out) override {
    s_->last_input.assign(in.begin(), in.end());
    for (std::size_t i = 0; i < kSuppressorBlock; ++i) out[i] = in[i] * s_->factor;
    const auto& p = s_->probabilities;
    float v = p.empty() ? 0.0f : p[std::min(s_->blocks, p.size() - 1)];
    ++s_->blocks;
    return v;
  }

 private:
  std::shared_ptr<SuppressorScript> s_;
};

inline SuppressorFactory scripted(std::shared_ptr<SuppressorScript> s) {
  return [s] {
    ++s->created;
    return std::make_unique<ScriptedSuppressor>(s);
  };
}

}  // namespace orvanta::media::test
