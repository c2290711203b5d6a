/*
 * Measures how loud a frame is, scales it toward a target level and decides whether it is sent.
 * AutoGain and VoiceGate carry their state from frame to frame, so each stream of frames needs its
 * own, fed in order.
 */
#include "media/gain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::media {

float frame_level_dbfs(std::span<const float> frame) {
  if (frame.empty()) return -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (float s : frame) sum += static_cast<double>(s) * s;
  return static_cast<float>(10.0 * std::log10(std::max(sum / static_cast<double>(frame.size()), 1e-12)));
}

float clamp_threshold(float dbfs) {
  // std::clamp would pass NaN through, and since no level compares >= NaN, the level gate would
  // never open.
  if (std::isnan(dbfs)) return -45.0f;
  return std::clamp(dbfs, -70.0f, -10.0f);
}

void auto_gain(AutoGain& g, std::span<float> frame) {
  const std::size_t n = frame.size();
  if (n == 0) return;
  float start = std::pow(10.0f, g.gain / 20.0f);
  double sum = 0.0;
  for (float s : frame) sum += static_cast<double>(s) * s;
  const float level = static_cast<float>(10.0 * std::log10(std::max(sum / static_cast<double>(n), 1e-12)));
  if (level >= kGainFloorDbfs) {
    const float desired = std::clamp(kGainTargetDbfs - level, -10.0f, 20.0f);
    const std::uint32_t seen = g.frames;
    if (g.frames != std::numeric_limits<std::uint32_t>::max()) ++g.frames;
    if (desired > g.gain) g.gain = std::min(g.gain + (seen < 50 ? 1.0f : 0.2f), desired);
    else g.gain = std::max(g.gain - 2.0f, desired);
  }
  float peak = 0.0f;
  for (float s : frame)
    if (!std::isnan(s)) peak = std::max(peak, std::abs(s));
  float end = std::pow(10.0f, g.gain / 20.0f);
  // The peak limit overrides the slow steps above. A gain of 20 dB means a factor of 10; with a
  // peak of 0.5 the factor drops to 1.88 and the stored gain to about 5.5 dB.
  if (peak * end > kGainPeakLimit) {
    end = kGainPeakLimit / peak;
    g.gain = 20.0f * std::log10(kGainPeakLimit / peak);
  }
  // If even the old gain would exceed the limit, the ramp becomes flat at the new one.
  if (peak * start > kGainPeakLimit) start = end;
  const float slope = (end - start) / static_cast<float>(n);
  for (std::size_t i = 0; i + 1 < n; ++i)
    frame[i] = std::clamp(frame[i] * (start + static_cast<float>(i + 1) * slope), -1.0f, 1.0f);
  frame[n - 1] = std::clamp(frame[n - 1] * end, -1.0f, 1.0f);
}

GateDecision VoiceGate::decide(float level_dbfs, bool talking) {
  switch (kind) {
    case GateKind::always_open:
      return GateDecision::open;
    case GateKind::level:
      if (level_dbfs >= threshold) {
        if (above != std::numeric_limits<std::uint32_t>::max()) ++above;
        // With an attack of 2 the first loud frame stays closed and the second opens; an open gate
        // needs no new run.
        if (above >= attack || open) {
          open = true;
          countdown = hold;
          return GateDecision::open;
        }
        return GateDecision::closed;
      }
      above = 0;
      break;
    case GateKind::push_to_talk:
      if (talking) {
        open = true;
        countdown = kPushToTalkHangover;
        return GateDecision::open;
      }
      break;
  }
  if (!open) return GateDecision::closed;
  // With a hold of 15, fourteen quiet frames still pass as open and the fifteenth as last.
  if (countdown < 2) {
    open = false;
    countdown = 0;
    return GateDecision::last;
  }
  --countdown;
  return GateDecision::open;
}

VoiceGate make_voice_gate(GateKind kind, float threshold) {
  VoiceGate g;
  g.kind = kind;
  g.threshold = threshold;
  return g;
}

}  // namespace orvanta::media
