// One frame of the microphone test: the sending chain as a voice session
// runs it (suppression, level gate, automatic gain, Opus), then decoded
// again for the user to hear, with the level meter's window of five frames.
// Plain state without threads; the test's task feeds it frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "media/denoise.hpp"
#include "media/gain.hpp"
#include "media/opus_codec.hpp"

namespace orvanta::media {

// What the meter shows for the last five frames.
struct LevelReport {
  // The loudest finite level after noise suppression and before automatic
  // gain, as the gate decides on it; none when no level was a number.
  std::optional<float> dbfs;
  bool open = false;          // a frame of the window passed the gate
};

struct MicTestStep {
  std::optional<LevelReport> report;  // every fifth frame
  std::optional<Frame> playback;      // the frame as others would hear it
};

// Settings the user may change while the test runs; read once per frame.
struct MicTestSettings {
  float threshold = 0.0f;
  bool noise_suppression = false;
  bool auto_gain = false;
};

class MicTestLoop {
 public:
  inline static constexpr std::uint32_t kReportEvery = 5;

  // Without a threshold every frame passes and later thresholds are not
  // read.
  static Result<MicTestLoop, MediaError> create(std::optional<float> threshold,
                                                SuppressorFactory suppressors = make_noise_suppressor);

  MicTestStep step(std::span<float> frame, const MicTestSettings& settings);

  const std::optional<Denoiser>& denoiser() const { return denoiser_; }
  const std::optional<AutoGain>& gain() const { return gain_; }

 private:
  MicTestLoop(AudioEncoder enc, AudioDecoder dec, VoiceGate gate, SuppressorFactory suppressors)
      : encoder_(std::move(enc)), decoder_(std::move(dec)), gate_(gate), suppressors_(std::move(suppressors)) {}

  AudioEncoder encoder_;
  AudioDecoder decoder_;
  VoiceGate gate_;
  SuppressorFactory suppressors_;
  std::optional<Denoiser> denoiser_;
  std::optional<AutoGain> gain_;
  std::uint32_t frames_ = 0;
  float loudest_;
  bool open_seen_ = false;
  std::vector<std::uint8_t> packet_;
};

}  // namespace orvanta::media
