// The playback tick of a voice session: while the engine's playback ring
// holds less than its fill target it mixes up to five 20 ms frames, each from one
// jitter-buffer step per stream (decode, conceal or silence, faded at the
// edges of talk spurts), the users' volumes, a limiter, and pushes the frame
// (zeros while deafened). It records who was heard and counts played and
// concealed frames. A stream whose frame cannot be decoded is concealed
// alone (or left out when even that fails); the others still play.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "client/voice/audio_stream.hpp"
#include "client/voice/link_stats.hpp"
#include "media/sample_pipeline.hpp"

namespace orvanta::client {

inline constexpr std::size_t kMaxPassesPerTick = 5;
// The ring's fill target: 20 ms covers one 10 ms device request plus a tick
// that comes up to 10 ms late. A ring found empty after audio was pushed
// (the device played silence, or nearly) raises the target by 10 ms up to
// 40 ms; 30 s without that lower it by 5 ms again.
inline constexpr double kPlaybackFillSeconds = 0.020;
inline constexpr double kPlaybackFillMaxSeconds = 0.040;
inline constexpr double kPlaybackFillRaise = 0.010;
inline constexpr double kPlaybackFillLower = 0.005;
inline constexpr std::uint32_t kPlaybackCalmTicks = 6000;
// Silent frames after which a stream is forgotten (10 s).
inline constexpr std::uint32_t kStreamSilentTicks = 500;

// The mixer's state across ticks, kept by the session.
struct PlaybackMix {
  float limiter_gain = 1.0f;
  std::set<UserId> speaking;  // heard in the latest frame
  // (stream id, timestamp) of every packet decoded for the latest frame.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> played;
  double fill = kPlaybackFillSeconds;  // the ring's fill target, seconds
  std::uint64_t underruns = 0;         // ticks that found the ring empty
  std::uint32_t calm_ticks = 0;
  bool pushed = false;
};

// The fill target for a tick that finds `queued` seconds in the ring;
// adapts it as above.
double playback_fill(PlaybackMix& mix, double queued);

struct PlaybackSettings {
  const std::map<UserId, float>& volumes;  // per user; missing users play at 1.0
  bool deafened = false;
};

// The limiter over one mixed frame: a peak above 0.98 lowers the gain at
// once to bring it to 0.98; otherwise the gain climbs back toward 1 by at
// most 0.05 per frame, ramped across the frame; samples end within ±1.
void limit_frame(float& gain, std::span<float> mix);

// One mixed frame of 960 samples into `out` from every stream (streams
// silent for 500 frames are then removed), for the device asking at `now`;
// updates `mix.speaking`, the limiter and the counters. The frame is mixed
// also while deafened.
void mix_frame(AudioStreams& streams, PlaybackMix& mix, const PlaybackSettings& settings, MediaCounters& counters,
               std::span<float> out, Clock::time_point now);

// The 5 ms tick: mixes and pushes frames while the sink holds less than the
// fill target, at most five; returns how many it pushed. The sink's lock is held
// only for the fill check and for each push.
std::size_t playback_tick(AudioStreams& streams, PlaybackMix& mix, const PlaybackSettings& settings,
                          media::SharedPlaybackSink& sink, MediaCounters& counters);

}  // namespace orvanta::client
