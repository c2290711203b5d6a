/*
 * Keeps the figures behind the link status: ping_tick and record_pong measure round trips, and
 * statistics_tick turns running totals into rates, loss and jitter. Pings and pongs are tied
 * together by the time base alone, since a pong returns the microseconds its ping was stamped
 * with. Both must therefore be given the same base.
 */
#include "client/voice/link_stats.hpp"

#include <algorithm>
#include <cmath>

namespace orvanta::client {

// While the ring fills, held_ and write_ advance together. At five samples write_ is back at 0,
// the oldest slot, so the sixth sample replaces the first.
void RttRing::push(Clock::duration sample) {
  if (held_ < kCapacity) {
    samples_[held_++] = sample;
  } else {
    samples_[write_] = sample;
  }
  write_ = (write_ + 1) % kCapacity;
  ++total_;
}

void ping_tick(PingClock& ping, Clock::time_point now, const DatagramSend& send, MediaCounters& counters) {
  // Advances even when the socket then refuses the ping, so a refused ping leaves a gap in the
  // numbering.
  ++ping.sequence;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - ping.base).count();
  const auto datagram = serialize_media_datagram(
      media_packet::Ping{ping.sequence, since > 0 ? static_cast<std::uint64_t>(since) : 0});
  if (send(datagram)) counters.sent_bytes += datagram.size();
}

bool record_pong(RttRing& ring, const media_packet::Pong& pong, Clock::time_point ping_base, Clock::time_point now) {
  // A forged or garbled sent_micros far in the future must not overflow
  // the instant arithmetic.
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(now - ping_base).count();
  // A negative room is ruled out first, since it would become a huge number when cast to unsigned.
  // With `now` 5 s after the base, room is 5,000,000; a pong stamped 4,980,000 gives a round trip
  // of 20 ms.
  if (room < 0 || pong.sent_micros > static_cast<std::uint64_t>(room)) return false;
  const auto sent = ping_base + std::chrono::microseconds(pong.sent_micros);
  ring.push(now - sent);
  return true;
}

double round_tenth(double x) { return std::round(x * 10.0) / 10.0; }

namespace {

// A total that went down counts as no growth; plain unsigned subtraction would wrap to a huge
// value.
std::uint64_t grown(std::uint64_t newer, std::uint64_t older) { return newer > older ? newer - older : 0; }

}  // namespace

void statistics_tick(LinkStats& stats, const MediaCounters& counters, std::optional<double> max_jitter_seconds,
                     media::AudioEncoder* encoder, Clock::time_point now) {
  stats.history.push_back(
      {now, counters.sent_bytes, counters.received_bytes, counters.played_frames, counters.concealed_frames});
  while (stats.history.size() >= 2 && now - stats.history[1].at >= LinkStats::kWindow) stats.history.pop_front();

  Network& net = stats.network;
  const StatsSnapshot& oldest = stats.history.front();
  const StatsSnapshot& newest = stats.history.back();
  const double dt = std::chrono::duration<double>(newest.at - oldest.at).count();
  // On the first tick the oldest and newest snapshots are the same, so there is no time span to
  // divide by and the figures stay absent.
  if (dt > 0) {
    // Bytes to kilobits per second: 125,000 bytes over 10 s give 100.0.
    net.send_kbps = round_tenth(static_cast<double>(grown(newest.sent_bytes, oldest.sent_bytes)) * 8.0 / dt / 1000.0);
    net.receive_kbps =
        round_tenth(static_cast<double>(grown(newest.received_bytes, oldest.received_bytes)) * 8.0 / dt / 1000.0);
    const std::uint64_t lost = grown(newest.concealed_frames, oldest.concealed_frames);
    const std::uint64_t total = grown(newest.played_frames, oldest.played_frames) + lost;
    if (total < LinkStats::kMinFramesForLoss) {
      net.loss_percent.reset();
    } else {
      // 10 concealed and 490 played frames give 2.0 percent. The minimum frame count above also
      // keeps the divisor from being zero.
      const double loss = static_cast<double>(lost) * 100.0 / static_cast<double>(total);
      if (encoder && (!stats.last_loss_update || now - *stats.last_loss_update >= LinkStats::kWindow)) {
        // A refused setting keeps the encoder's previous figure; the next
        // update comes with the next window.
        (void)encoder->set_expected_loss(static_cast<int>(std::clamp(std::round(loss), 0.0, 30.0)));
        stats.last_loss_update = now;
      }
      net.loss_percent = round_tenth(loss);
    }
  } else {
    net.send_kbps.reset();
    net.receive_kbps.reset();
    net.loss_percent.reset();
  }
  // Jitter comes from the caller and not from the window, so it is available from the first tick:
  // 0.0123 s becomes 12.3 ms.
  if (max_jitter_seconds) net.jitter_ms = round_tenth(std::max(*max_jitter_seconds, 0.0) * 1000.0);
  else net.jitter_ms.reset();
}

}  // namespace orvanta::client
