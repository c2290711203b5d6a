// The link figures of a voice session: the running byte and frame totals,
// the round-trip samples of its pings, the 2 s ping tick and the 1 s
// statistics tick that turns the totals into loss, jitter and bit rates
// over a 10 s window and tunes the encoder's expected loss from the loss it
// measures. Every function takes the current instant, so tests drive them
// with a clock of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "media/engine.hpp"
#include "media/opus_codec.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {

using media::Clock;

// Sends one datagram on the media link; false when the socket refused it.
// The link's owner decides what a send is (tests record the bytes).
using DatagramSend = std::function<bool(std::span<const std::uint8_t>)>;

// Running totals of the session's media link, from the link's opening.
struct MediaCounters {
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t played_frames = 0;     // audio frames decoded from a packet
  std::uint64_t concealed_frames = 0;  // audio frames made up for a lost packet
  std::uint64_t dropped_datagrams = 0;  // received, but their queue was full
  std::uint64_t shed_video_frames = 0;  // own video frames the command queue let go for newer ones
};

// The newest round-trip durations of the session's pings.
class RttRing {
 public:
  static constexpr std::size_t kCapacity = 5;
  // Appends until full, then overwrites the oldest.
  void push(Clock::duration sample);
  // The held samples in no particular order.
  std::span<const Clock::duration> samples() const { return {samples_.data(), held_}; }
  std::uint64_t total() const { return total_; }

 private:
  std::array<Clock::duration, kCapacity> samples_{};
  std::size_t held_ = 0;
  std::size_t write_ = 0;
  std::uint64_t total_ = 0;
};

// The pings' time base and numbering.
struct PingClock {
  Clock::time_point base;       // sent_micros counts from here
  std::uint32_t sequence = 0;   // of the last Ping sent; the first carries 1
};

// One Ping {++sequence, microseconds since base}; a sent datagram adds its
// length to sent_bytes, a refused one is forgotten. Only with a link.
void ping_tick(PingClock& ping, Clock::time_point now, const DatagramSend& send, MediaCounters& counters);

// A Pong's round trip into the ring; a Pong that claims to have been sent
// after `now` is ignored (false).
bool record_pong(RttRing& ring, const media_packet::Pong& pong, Clock::time_point ping_base, Clock::time_point now);

// What the status shows of the link; each figure is absent until it can be
// computed.
struct Network {
  std::optional<double> loss_percent;
  std::optional<double> jitter_ms;
  std::optional<double> send_kbps;
  std::optional<double> receive_kbps;
  bool operator==(const Network&) const = default;
};

struct StatsSnapshot {
  Clock::time_point at;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t played_frames = 0;
  std::uint64_t concealed_frames = 0;
};

// The statistics tick's state; a fresh one after the start and after a move.
struct LinkStats {
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);
  // Fewer frames than this in the window give no loss figure.
  static constexpr std::uint64_t kMinFramesForLoss = 25;
  std::deque<StatsSnapshot> history;  // oldest first
  Network network;
  std::optional<Clock::time_point> last_loss_update;  // of the encoder's expected loss
};

// The 1 s statistics tick (only with a link): a snapshot of `counters`,
// the window trimmed to the newest snapshot at least 10 s old, then the
// figures over the window. `max_jitter_seconds` is the largest jitter of the
// received audio streams (none without streams; see audio_stream.hpp).
// With an encoder, the measured loss (rounded, 0..30 %) becomes its
// expected loss at most every 10 s.
void statistics_tick(LinkStats& stats, const MediaCounters& counters, std::optional<double> max_jitter_seconds,
                     media::AudioEncoder* encoder, Clock::time_point now);

// round(x × 10) / 10, halves away from zero.
double round_tenth(double x);

}  // namespace orvanta::client
