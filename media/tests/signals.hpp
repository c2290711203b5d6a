// Test signals of the voice path: tones, steady noise, and a voiced sound
// with a moving pitch, formants and syllable-rate loudness, which speech
// detectors take for speech.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "media/sample_pipeline.hpp"

namespace orvanta::media::test {

inline Frame tone_frame(float amplitude, double hz = 440.0, std::size_t first_sample = 0) {
  Frame f(kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                   static_cast<double>(first_sample + i) / kEngineRate));
  return f;
}

// A constant frame of the given level in dBFS.
inline Frame level_frame(float dbfs, std::size_t n = kFrameSamples) {
  return Frame(n, std::pow(10.0f, dbfs / 20.0f));
}

class NoiseSource {
 public:
  explicit NoiseSource(float rms, unsigned seed = 7) : rms_(rms), rng_(seed) {}
  Frame frame() {
    Frame f(kFrameSamples);
    for (auto& s : f) s = rms_ * dist_(rng_);
    return f;
  }

 private:
  float rms_;
  std::mt19937 rng_;
  std::normal_distribution<float> dist_{0.0f, 1.0f};
};

// Harmonics of a pitch gliding around 140 Hz shaped by three formants,
// switched on and off three times a second, over a faint noise floor.
class SpeechSource {
 public:
  explicit SpeechSource(float noise_rms = 0.01f) : noise_(noise_rms, 11) {}
  Frame frame() {
    Frame f = noise_.frame();
    for (auto& s : f) {
      const double t = static_cast<double>(n_++) / kEngineRate;
      const double f0 = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
      phase_ += 2.0 * std::numbers::pi * f0 / kEngineRate;
      const double env = std::sqrt(std::max(0.0, std::sin(2.0 * std::numbers::pi * 3.0 * t)));
      double v = 0.0;
      for (int h = 1; h <= 20; ++h) {
        const double fh = f0 * h;
        const double shape = std::exp(-std::pow((fh - 700.0) / 300.0, 2)) +
                             0.6 * std::exp(-std::pow((fh - 1200.0) / 400.0, 2)) +
                             0.3 * std::exp(-std::pow((fh - 2500.0) / 500.0, 2));
        v += 0.1 * shape * std::sin(h * phase_);
      }
      s += static_cast<float>(v * env);
    }
    return f;
  }

 private:
  NoiseSource noise_;
  std::size_t n_ = 0;
  double phase_ = 0.0;
};

}  // namespace orvanta::media::test
