/*
 * Runs each captured frame through optional noise suppression, a level measurement and the gate,
 * then encodes what may be sent. Frames refused by a level gate with an attack wait in a small
 * ring and go out first when it opens. Packets are built in reused slots, which is why a result is
 * valid only until the next process call.
 */
#include "media/audio_send.hpp"

#include <algorithm>

namespace orvanta::media {

Result<AudioSendChain, MediaError> AudioSendChain::create(const SendSettings& settings,
                                                          SuppressorFactory suppressors) {
  auto enc = AudioEncoder::create();
  if (!enc) return unexpected(std::move(enc.error()));
  AudioSendChain chain(std::move(*enc), std::move(suppressors));
  chain.gate_ = make_voice_gate(settings.gate, clamp_threshold(settings.threshold));
  chain.set_noise_suppression(settings.noise_suppression);
  chain.set_auto_gain(settings.auto_gain);
  // Reserves the full packet size up front, so the resizes in encode_into stay within capacity and
  // need no allocation.
  for (auto& e : chain.out_) e.packet.reserve(kOpusPacketBuffer);
  return chain;
}

void AudioSendChain::set_noise_suppression(bool on) {
  // Switching on what is already on keeps the existing suppressor and its state.
  if (on && !denoiser_) denoiser_.emplace(suppressors_());
  if (!on) denoiser_.reset();
}

void AudioSendChain::set_auto_gain(bool on) {
  if (on && !gain_) gain_.emplace();
  if (!on) gain_.reset();
}

void AudioSendChain::set_threshold(float dbfs) { gate_.threshold = clamp_threshold(dbfs); }

void AudioSendChain::set_gate(GateKind kind) {
  gate_ = make_voice_gate(kind, gate_.threshold);
  held_count_ = 0;
}

void AudioSendChain::hold_back(std::uint32_t timestamp) {
  // A full ring drops its oldest frame. With two slots, first 0 and count 2 become first 1 and
  // count 1, and the new frame goes to slot (1 + 1) % 2 = 0.
  if (held_count_ == kPreRoll) {
    held_first_ = (held_first_ + 1) % kPreRoll;
    --held_count_;
  }
  Held& h = held_[(held_first_ + held_count_) % kPreRoll];
  h.timestamp = timestamp;
  std::copy(frame_.begin(), frame_.end(), h.samples.begin());
  ++held_count_;
}

Result<void, MediaError> AudioSendChain::encode_into(std::span<float> samples, std::uint32_t timestamp, bool last) {
  if (gain_) auto_gain(*gain_, samples);
  EncodedAudio& e = out_[out_count_];
  e.packet.resize(kOpusPacketBuffer);
  auto n = encoder_.encode(samples, e.packet);
  if (!n) return unexpected(std::move(n.error()));
  e.packet.resize(*n);
  e.timestamp = timestamp;
  e.last = last;
  // Counts the slot only after encoding succeeded, so a failed packet is never exposed.
  ++out_count_;
  return {};
}

Result<SendOutcome, MediaError> AudioSendChain::process(std::span<const float> frame, bool talking, bool muted) {
  out_count_ = 0;
  if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
  const std::uint32_t timestamp = clock_;
  // The clock advances for closed, muted and failed frames too, so timestamps show the real gaps.
  // Only a frame of the wrong length leaves it alone.
  clock_ += static_cast<std::uint32_t>(kFrameSamples);
  std::copy(frame.begin(), frame.end(), frame_.begin());
  if (denoiser_) {
    auto p = denoise_frame(*denoiser_, frame_);
    if (!p) return unexpected(std::move(p.error()));
  }
  SendOutcome outcome;
  outcome.level = frame_level_dbfs(frame_);
  outcome.decision = gate_.decide(outcome.level, talking && !muted);
  if (muted) {
    held_count_ = 0;
    return outcome;
  }
  if (outcome.decision == GateDecision::closed) {
    if (gate_.kind == GateKind::level && gate_.attack != 0) hold_back(timestamp);
    else held_count_ = 0;
    return outcome;
  }
  // Sends the held frames oldest first with their original timestamps. At most two of them plus
  // the current frame fill the three output slots.
  while (held_count_ > 0) {
    Held& h = held_[held_first_];
    held_first_ = (held_first_ + 1) % kPreRoll;
    --held_count_;
    if (auto r = encode_into(h.samples, h.timestamp, false); !r) {
      out_count_ = 0;
      return unexpected(std::move(r.error()));
    }
  }
  if (auto r = encode_into(frame_, timestamp, outcome.decision == GateDecision::last); !r) {
    out_count_ = 0;
    return unexpected(std::move(r.error()));
  }
  outcome.packets = std::span<const EncodedAudio>(out_.data(), out_count_);
  return outcome;
}

}  // namespace orvanta::media
