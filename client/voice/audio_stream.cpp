#include "client/voice/audio_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::client {

namespace {

constexpr double kFrameSeconds = 0.020;
// Passes with more delay than needed before one packet is trimmed (1 s).
constexpr std::uint32_t kTrimAfterTicks = 50;
// Frames concealed while a stream that ran dry refills.
constexpr std::uint32_t kRefillConcealment = 2;
// The lowest wait the delay keeps for the device's own unevenness; under it
// the delay grows.
constexpr double kSlackMargin = 0.001;
// Above the margin plus a frame by this much, the delay shrinks by a frame;
// the gap keeps a trim from being undone by the next grow.
constexpr double kTrimHysteresis = 0.003;
// Waits looked at before the delay may shrink (1 s).
constexpr std::size_t kTrimSamples = 50;
// Frames in a row the buffer waits for a due packet before it counts as lost.
constexpr std::uint32_t kMaxWaits = 2;
// A loss rate above this keeps a frame of delay for forward error
// correction; `kLossGain` averages it over about 250 frames.
constexpr double kFecLossRate = 0.01;
constexpr double kLossGain = 1.0 / 250.0;

std::uint64_t extend_sequence(const std::optional<std::uint64_t>& highest, std::uint16_t sequence) {
  if (!highest) return std::uint64_t{sequence} + 65536;
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(*highest)));
  if (d < 0) {
    const auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(d));
    return *highest > back ? *highest - back : 0;
  }
  const auto ahead = static_cast<std::uint64_t>(d);
  return *highest > std::numeric_limits<std::uint64_t>::max() - ahead ? std::numeric_limits<std::uint64_t>::max()
                                                                     : *highest + ahead;
}

void track_jitter(AudioStream& s, std::uint32_t timestamp, Clock::time_point arrival, Clock::time_point base) {
  if (s.last_timestamp) s.extended_timestamp += static_cast<std::int32_t>(timestamp - *s.last_timestamp);
  else s.extended_timestamp = timestamp;
  s.last_timestamp = timestamp;
  const double since = arrival > base ? std::chrono::duration<double>(arrival - base).count() : 0.0;
  const double transit = since - static_cast<double>(s.extended_timestamp) / media::kEngineRate;
  if (s.prev_transit) s.jitter += (std::abs(transit - *s.prev_transit) - s.jitter) * 0.0625;
  s.prev_transit = transit;
}

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

void note_slack(AudioStream& s, double slack) {
  s.slack.push_back(slack);
  if (s.slack.size() > kSlackWindow) s.slack.pop_front();
}

// The waits as they would have been with the delay changed by `by`.
void shift_slack(AudioStream& s, double by) {
  for (double& w : s.slack) w += by;
}

void note_due(AudioStream& s, bool missing) {
  s.loss_rate += ((missing ? 1.0 : 0.0) - s.loss_rate) * kLossGain;
}

// The lowest wait the delay should leave the packets.
double wanted_slack(const AudioStream& s) {
  return kSlackMargin + (s.loss_rate > kFecLossRate ? kFrameSeconds : 0.0);
}

}  // namespace

AudioStream::AudioStream(e2ee::Bytes who, media::AudioDecoder dec, const StreamParams& params)
    : identity(std::move(who)),
      decoder(std::move(dec)),
      min_depth(std::max<std::uint64_t>(params.min_depth, 1)),
      capacity(params.capacity),
      max_depth(params.max_depth) {}

AudioReceive receive_audio(AudioStreams& streams, const StreamParams& params, const media_packet::Audio& audio,
                           e2ee::voice::FrameKeyRing& keys, Clock::time_point arrival, Clock::time_point receive_base) {
  auto frame = keys.decrypt(audio.payload, audio.header);
  if (!frame) return AudioReceive::undecryptable;
  auto it = streams.find(audio.stream);
  if (it != streams.end() && it->second.identity != frame->sender) return AudioReceive::other_speaker;
  if (it == streams.end()) {
    auto decoder = media::AudioDecoder::create();
    if (!decoder) return AudioReceive::no_decoder;
    it = streams.emplace(audio.stream, AudioStream(std::move(frame->sender), std::move(*decoder), params)).first;
  }
  AudioStream& s = it->second;
  s.silent_ticks = 0;
  track_jitter(s, audio.timestamp, arrival, receive_base);

  const std::uint64_t ext = extend_sequence(s.highest_seq, audio.sequence);
  s.highest_seq = s.highest_seq ? std::max(*s.highest_seq, ext) : ext;
  if (s.next_seq && ext < *s.next_seq) {
    ++s.late;
    // How late it came tells the delay how far to grow.
    for (const auto& [seq, due] : s.passed)
      if (seq == ext && due != Clock::time_point{}) {
        note_slack(s, -std::chrono::duration<double>(arrival - due).count());
        break;
      }
    return AudioReceive::late;
  }
  if (s.packets.contains(ext)) {
    ++s.duplicates;
    return AudioReceive::duplicate;
  }
  const double sent_at = static_cast<double>(s.extended_timestamp) / media::kEngineRate;
  s.packets.emplace(ext, BufferedPacket{std::move(frame->plaintext), audio.timestamp, (audio.flags & 1) != 0, arrival,
                                        sent_at});
  ++s.received;
  while (s.packets.size() > s.capacity) {
    s.packets.erase(s.packets.begin());
    ++s.overflowed;
    s.next_seq = s.packets.empty() ? std::nullopt : std::optional(s.packets.begin()->first);
  }
  return AudioReceive::stored;
}

std::optional<double> low_slack(AudioStream& s) {
  if (s.slack.empty()) return std::nullopt;
  s.scratch.assign(s.slack.begin(), s.slack.end());
  // The single worst wait never counts: one packet held up once (a stalled
  // machine, a retransmitting radio) costs its own frame, not a delay that
  // stays for the whole window.
  auto k = s.scratch.begin() + (s.scratch.size() > 1 ? 1 : 0);
  std::nth_element(s.scratch.begin(), k, s.scratch.end());
  return *k;
}

StreamTake jitter_step(AudioStream& s, Clock::time_point now) {
  using Kind = StreamTake::Kind;
  const std::optional<double> low = low_slack(s);
  const double wanted = wanted_slack(s);
  // Start. A stream with history starts once its first packet has waited
  // long enough to give the recent packets their wanted slack; a new stream
  // starts with `min_depth` packets.
  if (!s.playing) {
    const bool spurt_end = std::any_of(s.packets.begin(), s.packets.end(),
                                       [](const auto& p) { return p.second.last_in_spurt; });
    bool start = spurt_end || s.packets.size() >= std::max(s.max_depth, s.min_depth);
    std::optional<double> realign;
    if (!s.packets.empty() && s.playout_transit && low) {
      realign = seconds(now) - s.packets.begin()->second.sent_at - *s.playout_transit;
      start = start || *realign >= wanted - *low;
    } else if (!s.playout_transit || !low) {
      // Without history the first packet needs no more than the margin:
      // one that came just before the device asked would otherwise be
      // stretched at once.
      start = start || (s.packets.size() >= s.min_depth &&
                        std::chrono::duration<double>(now - s.packets.begin()->second.arrival).count() >= kSlackMargin);
    }
    if (!start || s.packets.empty()) {
      if (s.refill_plc_allowed && s.refill_plc < kRefillConcealment) {
        ++s.refill_plc;
        return {Kind::conceal};
      }
      s.refill_plc_allowed = false;
      return {Kind::silent};
    }
    if (realign) shift_slack(s, *realign);
    s.playing = true;
    s.refill_plc_allowed = false;
    s.skipped_seq.reset();
    s.waits = 0;
    s.next_seq = s.packets.begin()->first;
  }
  if (!s.next_seq) {
    s.playing = false;
    return {Kind::silent};
  }
  const std::optional<double> now_low = low_slack(s);
  const bool grow = now_low && *now_low < wanted && s.packets.size() < s.max_depth;
  // Trim: a delay a frame longer than needed for a second loses its
  // shortest packet, the one whose absence is least audible.
  if (!grow && now_low && s.slack.size() >= kTrimSamples && *now_low > wanted + kFrameSeconds + kTrimHysteresis) {
    ++s.trim_ticks;
    // With a single packet buffered the trim waits for a turn with two: the
    // one trimmed must not leave the next turn without a packet.
    if (s.trim_ticks >= kTrimAfterTicks && !s.skipped_seq && s.packets.size() >= 2) {
      // Only a packet whose successor is here: passing over it then never
      // leaves a turn to conceal.
      auto victim = s.packets.end();
      for (auto p = s.packets.begin(); p != s.packets.end(); ++p)
        if (!p->second.last_in_spurt && s.packets.contains(p->first + 1) &&
            (victim == s.packets.end() || p->second.payload.size() < victim->second.payload.size()))
          victim = p;
      if (victim != s.packets.end()) {
        s.skipped_seq = victim->first;
        s.packets.erase(victim);
        ++s.trimmed;
        s.trim_ticks = 0;
        shift_slack(s, -kFrameSeconds);
      }
    }
  } else {
    s.trim_ticks = 0;
  }
  // Take.
  std::uint64_t seq = *s.next_seq;
  if (s.skipped_seq == seq) {
    s.skipped_seq.reset();
    ++seq;
  }
  auto p = s.packets.find(seq);
  // Stretch: the delay grows by this frame, concealed, and the due packet
  // (present, or perhaps on its way) keeps its turn for the next one.
  if (grow && (p != s.packets.end() || s.waits < kMaxWaits)) {
    if (p == s.packets.end()) ++s.waits;
    s.next_seq = seq;
    ++s.stretched;
    shift_slack(s, kFrameSeconds);
    return {.kind = Kind::conceal, .stretch = true};
  }
  s.waits = 0;
  s.next_seq = seq + 1;
  if (p != s.packets.end()) {
    note_slack(s, std::chrono::duration<double>(now - p->second.arrival).count());
    note_due(s, false);
    s.playout_transit = seconds(now) - p->second.sent_at;
    StreamTake take{Kind::decode, std::move(p->second)};
    s.packets.erase(p);
    if (take.packet->last_in_spurt) s.playing = false;
    return take;
  }
  ++s.lost;
  note_due(s, true);
  s.passed[s.passed_next] = {seq, now};
  s.passed_next = (s.passed_next + 1) % s.passed.size();
  if (s.packets.empty()) {
    s.playing = false;
    s.refill_plc_allowed = true;
    s.refill_plc = 0;
  }
  StreamTake take{Kind::conceal};
  if (auto n = s.packets.find(seq + 1); n != s.packets.end()) {
    ++s.fec_frames;
    take.next = &n->second;
  }
  return take;
}

std::optional<double> max_jitter_seconds(const AudioStreams& streams) {
  if (streams.empty()) return std::nullopt;
  double worst = 0.0;
  for (const auto& [id, s] : streams) worst = std::max(worst, s.jitter);
  return worst;
}

std::optional<UserId> identity_user(const e2ee::Bytes& identity) {
  std::size_t i = !identity.empty() && identity[0] == '+' ? 1 : 0;
  if (i == identity.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < identity.size(); ++i) {
    const std::uint8_t c = identity[i];
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = c - '0';
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return UserId(v);
}

}  // namespace orvanta::client
