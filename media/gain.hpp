// Frame level, automatic gain and the transmit gate: the steps between the
// suppressor and the encoder that decide how loud a frame leaves and
// whether it leaves at all.
#pragma once

#include <cstdint>
#include <span>

namespace orvanta::media {

// 10·log10 of the mean square, floored at -120 dBFS; negative infinity for
// an empty frame.
float frame_level_dbfs(std::span<const float> frame);

// A gate threshold as the user set it: NaN becomes -45 dBFS, anything else
// is held to -70 … -10 dBFS.
float clamp_threshold(float dbfs);

struct AutoGain {
  float gain = 0.0f;         // dB
  std::uint32_t frames = 0;  // frames at or above -60 dBFS, saturating
};

inline constexpr float kGainTargetDbfs = -20.0f;
inline constexpr float kGainFloorDbfs = -60.0f;
inline constexpr float kGainPeakLimit = 0.94f;

// Moves the gain toward the level that brings the frame to -20 dBFS (1 dB
// per frame during the first 50 frames with signal, 0.2 dB later, 2 dB
// downward), never letting the frame's peak exceed 0.94, and ramps the
// frame from the old gain to the new one. Silence below -60 dBFS freezes
// the gain.
void auto_gain(AutoGain& g, std::span<float> frame);

enum class GateKind : std::uint8_t { level, push_to_talk, always_open };
// `last` is the frame that closes the gate: it is still sent, marked as the
// end of a talk spurt.
enum class GateDecision : std::uint8_t { closed, open, last };

struct VoiceGate {
  GateKind kind = GateKind::level;
  float threshold = -45.0f;  // dBFS, the level gate's
  std::uint32_t attack = 2;
  std::uint32_t hold = 15;
  std::uint32_t above = 0;
  std::uint32_t countdown = 0;
  bool open = false;

  // `talking`: push-to-talk pressed and not muted; only the push-to-talk
  // gate reads it.
  GateDecision decide(float level_dbfs, bool talking = false);
};

inline constexpr std::uint32_t kPushToTalkHangover = 5;

VoiceGate make_voice_gate(GateKind kind, float threshold);

}  // namespace orvanta::media
