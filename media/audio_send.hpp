// The per-frame chain of an audio sender: noise suppression, the transmit
// gate with its pre-roll, automatic gain and Opus encoding. One captured
// 960-sample frame goes in; the Opus packets to send for it come out (none
// while the gate is closed, the held-back frames first when it opens). The
// chain owns no thread and takes no lock: its owner calls it once per frame
// and seals the packets into datagrams (audio_packet.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "media/denoise.hpp"
#include "media/gain.hpp"
#include "media/media_error.hpp"
#include "media/opus_codec.hpp"

namespace orvanta::media {

struct SendSettings {
  GateKind gate = GateKind::level;
  float threshold = -45.0f;  // dBFS, clamped by the chain
  bool noise_suppression = false;
  bool auto_gain = false;
};

struct EncodedAudio {
  std::uint32_t timestamp = 0;  // 48 kHz sample clock of the frame's first sample
  bool last = false;            // the frame that ends a talk spurt
  std::vector<std::uint8_t> packet;
};

struct SendOutcome {
  float level = 0.0f;  // dBFS after suppression, before gain
  GateDecision decision = GateDecision::closed;
  std::span<const EncodedAudio> packets;  // valid until the next call
};

class AudioSendChain {
 public:
  // At most this many frames are held back while the gate is closed; the
  // level gate's attack.
  static constexpr std::size_t kPreRoll = 2;

  static Result<AudioSendChain, MediaError> create(const SendSettings& settings,
                                                   SuppressorFactory suppressors = make_noise_suppressor);

  // A switched-off feature drops its state; switching it on again starts
  // afresh.
  void set_noise_suppression(bool on);
  void set_auto_gain(bool on);
  void set_threshold(float dbfs);
  // A new gate of that kind; the pre-roll is emptied.
  void set_gate(GateKind kind);

  // `talking`: push-to-talk held; `muted`: nothing is sent and the pre-roll
  // is emptied, while the gate still follows the frames. A frame of the
  // wrong length, a suppressor or codec failure fails the whole frame: no
  // packet of it is sent, and a held-back frame whose encoding failed is
  // gone.
  Result<SendOutcome, MediaError> process(std::span<const float> frame, bool talking = false, bool muted = false);

  AudioEncoder& encoder() { return encoder_; }
  const VoiceGate& gate() const { return gate_; }
  const std::optional<AutoGain>& gain() const { return gain_; }
  std::uint32_t sample_clock() const { return clock_; }

 private:
  struct Held {
    std::uint32_t timestamp = 0;
    std::array<float, kFrameSamples> samples{};
  };

  AudioSendChain(AudioEncoder enc, SuppressorFactory suppressors) : encoder_(std::move(enc)), suppressors_(std::move(suppressors)) {}
  Result<void, MediaError> encode_into(std::span<float> samples, std::uint32_t timestamp, bool last);
  void hold_back(std::uint32_t timestamp);

  AudioEncoder encoder_;
  SuppressorFactory suppressors_;
  std::optional<Denoiser> denoiser_;
  std::optional<AutoGain> gain_;
  VoiceGate gate_;
  std::array<float, kFrameSamples> frame_{};
  std::array<Held, kPreRoll> held_{};
  std::size_t held_first_ = 0;
  std::size_t held_count_ = 0;
  std::uint32_t clock_ = 0;
  std::array<EncodedAudio, kPreRoll + 1> out_;
  std::size_t out_count_ = 0;
};

}  // namespace orvanta::media
