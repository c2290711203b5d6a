/*
 * Runs one microphone frame through denoiser, meter, gate, gain and an Opus round trip, changing
 * the caller's samples on the way. A step that fails ends the frame early and leaves playback
 * empty, without reporting an error. The codec keeps state between frames, so they must come in
 * order.
 */
#include "media/mic_loop.hpp"

#include <cmath>
#include <limits>

namespace orvanta::media {

namespace {
constexpr float kNoLevel = -std::numeric_limits<float>::infinity();
}

Result<MicTestLoop, MediaError> MicTestLoop::create(std::optional<float> threshold, SuppressorFactory suppressors) {
  auto enc = AudioEncoder::create();
  if (!enc) return unexpected(std::move(enc.error()));
  auto dec = AudioDecoder::create();
  if (!dec) return unexpected(std::move(dec.error()));
  VoiceGate gate = threshold ? make_voice_gate(GateKind::level, clamp_threshold(*threshold))
                             : make_voice_gate(GateKind::always_open, 0.0f);
  MicTestLoop loop(std::move(*enc), std::move(*dec), gate, std::move(suppressors));
  loop.loudest_ = kNoLevel;
  loop.packet_.resize(kOpusPacketBuffer);
  return loop;
}

MicTestStep MicTestLoop::step(std::span<float> frame, const MicTestSettings& settings) {
  MicTestStep out;
  if (settings.noise_suppression && !denoiser_) denoiser_.emplace(suppressors_());
  if (!settings.noise_suppression) denoiser_.reset();
  // A frame that stops here is not counted, so it does not advance the meter's window.
  if (denoiser_ && !denoise_frame(*denoiser_, frame)) return out;

  // The meter and the gate see the same level: after suppression, before
  // the automatic gain.
  const float level = frame_level_dbfs(frame);
  if (gate_.kind == GateKind::level) gate_.threshold = clamp_threshold(settings.threshold);
  const GateDecision decision = gate_.decide(level);
  const bool pass = decision != GateDecision::closed;

  if (!std::isnan(level) && level > loudest_) loudest_ = level;
  open_seen_ = open_seen_ || pass;
  ++frames_;
  if (frames_ % kReportEvery == 0) {
    LevelReport r;
    // loudest_ is still minus infinity when the window held just NaN or minus-infinite levels;
    // dbfs then stays empty.
    if (std::isfinite(loudest_)) r.dbfs = loudest_;
    r.open = open_seen_;
    out.report = r;
    loudest_ = kNoLevel;
    open_seen_ = false;
  }
  // A closed gate skips the gain block too, so a changed auto_gain takes effect at the next
  // passing frame.
  if (!pass) return out;

  if (settings.auto_gain && !gain_) gain_.emplace();
  if (!settings.auto_gain) gain_.reset();
  if (gain_) auto_gain(*gain_, frame);
  if (frame.size() != kFrameSamples) return out;
  auto n = encoder_.encode(frame, packet_);
  if (!n) return out;
  auto decoded = decode_audio_packet(decoder_, PacketView(packet_.data(), *n), std::nullopt);
  if (decoded) out.playback = std::move(*decoded);
  return out;
}

}  // namespace orvanta::media
