/*
 * Mixes the received audio streams into one frame at a time and keeps the output queue filled.
 * playback_tick compares the queued time with the target from playback_fill and calls mix_frame
 * until the target or the pass limit is reached. mix_frame takes one step from each stream's
 * jitter buffer, decodes or conceals it, adds it at the user's volume and sends the sum through
 * the limiter. PlaybackMix carries the limiter gain and the fill level from one call to the next.
 */
#include "client/voice/playback.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace orvanta::client {

namespace {

constexpr float kLimiterCeiling = 0.98f;
constexpr float kLimiterRise = 0.05f;  // per frame
constexpr std::size_t kFadeInSamples = 240;

using Kind = StreamTake::Kind;

// The stream's samples for this frame, or none when it adds nothing.
std::optional<media::Frame> stream_samples(AudioStream& s, const StreamTake& take, bool& played, bool& concealed) {
  played = concealed = false;
  std::optional<media::Frame> samples;
  if (take.kind == Kind::silent) {
    // mix_frame removes the stream once this count reaches kStreamSilentTicks.
    ++s.silent_ticks;
    if (!s.decoder_active) return std::nullopt;
    // Cleared at once, so just the first silent frame after sound produces a tail; the ones after
    // it return above.
    s.decoder_active = false;
    auto tail = media::decode_audio_packet(s.decoder, std::nullopt, std::nullopt);
    if (!tail) return std::nullopt;
    const std::size_t n = tail->size();
    // A made-up frame faded to zero avoids a click at the end of speech. With four samples the
    // factors would be 0.75, 0.5, 0.25 and 0.
    for (std::size_t i = 0; i < n; ++i) (*tail)[i] *= 1.0f - static_cast<float>(i + 1) / static_cast<float>(n);
    return std::move(*tail);
  }
  if (take.kind == Kind::decode) {
    auto decoded = media::decode_audio_packet(s.decoder, media::PacketView(take.packet->payload), std::nullopt);
    if (decoded) {
      played = true;
      samples = std::move(*decoded);
    }
  }
  if (!samples) {
    // A packet the decoder refuses is concealed like a lost one, so one
    // broken sender never silences the others.
    std::optional<media::PacketView> next;
    // A lost packet brings its successor along if that has already arrived. A refused packet is
    // concealed without one.
    if (take.kind == Kind::conceal && take.next) next = media::PacketView(take.next->payload);
    auto made = media::decode_audio_packet(s.decoder, std::nullopt, next);
    if (!made) return std::nullopt;
    // A frame that only lengthens the delay made up for no lost packet.
    concealed = !take.stretch;
    samples = std::move(*made);
  }
  if (!s.decoder_active) {
    // The first frame after silence rises from 1/240 to full level over its first 240 samples, or
    // over the whole frame if it is shorter.
    const std::size_t m = std::min(samples->size(), kFadeInSamples);
    for (std::size_t i = 0; i < m; ++i) (*samples)[i] *= static_cast<float>(i + 1) / static_cast<float>(m);
  }
  s.decoder_active = true;
  return samples;
}

float volume_of(const std::optional<UserId>& user, const std::map<UserId, float>& volumes) {
  if (!user) return 1.0f;
  auto it = volumes.find(*user);
  return it == volumes.end() ? 1.0f : it->second;
}

}  // namespace

void limit_frame(float& gain, std::span<float> mix) {
  float peak = 0.0f;
  for (float s : mix) peak = std::max(peak, std::abs(s));
  const float target = peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f;
  float start = gain;
  float end = std::min(target, gain + kLimiterRise);
  // A loud frame gets the lower gain from its first sample, since a ramp down would let early
  // peaks through. A peak of 1.96 sets the gain to 0.5 at once; quiet frames then raise it by 0.05
  // each, so full level is back after ten.
  if (target < gain) start = end = target;
  gain = end;
  const auto n = static_cast<float>(media::kFrameSamples);
  for (std::size_t i = 0; i < mix.size(); ++i) {
    // The ramp is measured in full frames, so it ends exactly at `end` for a mix of kFrameSamples.
    // A longer mix would run past it.
    const float g = start + (end - start) * static_cast<float>(i + 1) / n;
    mix[i] = std::clamp(mix[i] * g, -1.0f, 1.0f);
  }
}

void mix_frame(AudioStreams& streams, PlaybackMix& mix, const PlaybackSettings& settings, MediaCounters& counters,
               std::span<float> out, Clock::time_point now) {
  std::fill(out.begin(), out.end(), 0.0f);
  mix.speaking.clear();
  mix.played.clear();
  for (auto& [id, s] : streams) {
    // Each call moves each stream on by one frame, so mix_frame has to run once per frame of
    // output.
    StreamTake take = jitter_step(s, now);
    bool played = false, concealed = false;
    auto samples = stream_samples(s, take, played, concealed);
    const auto user = identity_user(s.identity);
    if (played) {
      ++counters.played_frames;
      mix.played.emplace_back(id, take.packet->timestamp);
      if (user) mix.speaking.insert(*user);
    }
    if (concealed) ++counters.concealed_frames;
    if (!samples) continue;
    const float gain = volume_of(user, settings.volumes);
    // Checked after decoding, so a user turned down to zero still counts as speaking and the
    // stream keeps its place. Written this way round, the test also skips a volume that is not a
    // number.
    if (!(gain > 0.0f)) continue;
    const std::size_t n = std::min(samples->size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] += gain * (*samples)[i];
  }
  // Done after the loop, because erasing an entry inside it would invalidate the iterator in use.
  std::erase_if(streams, [](const auto& entry) { return entry.second.silent_ticks >= kStreamSilentTicks; });
  limit_frame(mix.limiter_gain, out);
}

double playback_fill(PlaybackMix& mix, double queued) {
  // An empty queue is an underrun only once something has been pushed; before the first frame it
  // is the normal state.
  if (mix.pushed && queued <= 0.0) {
    ++mix.underruns;
    mix.fill = std::min(kPlaybackFillMaxSeconds, mix.fill + kPlaybackFillRaise);
    mix.calm_ticks = 0;
  } else if (++mix.calm_ticks >= kPlaybackCalmTicks) {
    // Enough ticks in a row without an underrun lower the target one step, but not below
    // kPlaybackFillSeconds. The count then starts anew, so each further step needs another calm
    // stretch.
    mix.fill = std::max(kPlaybackFillSeconds, mix.fill - kPlaybackFillLower);
    mix.calm_ticks = 0;
  }
  return mix.fill;
}

std::size_t playback_tick(AudioStreams& streams, PlaybackMix& mix, const PlaybackSettings& settings,
                          media::SharedPlaybackSink& sink, MediaCounters& counters) {
  static const std::array<float, media::kFrameSamples> kSilence{};
  std::array<float, media::kFrameSamples> frame;
  std::size_t pushed = 0;
  for (std::size_t pass = 0; pass < kMaxPassesPerTick; ++pass) {
    {
      // The lock covers the measurement and is taken again for the push, so decoding and mixing do
      // not hold up other users of the sink.
      std::lock_guard lock(sink.mutex);
      const double queued = media::playback_latency(sink.sink).count();
      // The target is adjusted on the first pass only, so calm_ticks counts ticks and not the
      // frames pushed within one.
      const double fill = pass == 0 ? playback_fill(mix, queued) : mix.fill;
      if (queued >= fill) break;
    }
    mix_frame(streams, mix, settings, counters, frame, Clock::now());
    std::lock_guard lock(sink.mutex);
    // When deafened, the streams are still mixed, so jitter buffers, counters and speaking marks
    // keep going; silence of the same length keeps the queue filled.
    media::push_playback(sink.sink, settings.deafened ? std::span<const float>(kSilence) : std::span<const float>(frame));
    mix.pushed = true;
    ++pushed;
  }
  return pushed;
}

}  // namespace orvanta::client
