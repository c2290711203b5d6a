#include "client/voice/audio_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::client {

namespace {

// Packets played before the buffer tries one packet less (30 s).
constexpr std::uint32_t kLowerAfterTicks = 1500;
// Passes with too many packets buffered before one is trimmed (1 s).
constexpr std::uint32_t kTrimAfterTicks = 50;
// Frames concealed while a stream that ran dry refills.
constexpr std::uint32_t kRefillConcealment = 2;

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

}  // namespace

AudioStream::AudioStream(e2ee::Bytes who, media::AudioDecoder dec, const StreamParams& params)
    : identity(std::move(who)),
      decoder(std::move(dec)),
      min_depth(params.min_depth),
      capacity(params.capacity),
      max_depth(params.max_depth),
      target_depth(std::max<std::uint64_t>(params.min_depth, 1)) {}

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
    s.target_depth = std::min(std::max({s.max_depth, s.min_depth, std::uint64_t{1}}), s.target_depth + 1);
    s.lower_ticks = 0;
    return AudioReceive::late;
  }
  if (s.packets.contains(ext)) {
    ++s.duplicates;
    return AudioReceive::duplicate;
  }
  s.packets.emplace(ext, BufferedPacket{std::move(frame->plaintext), audio.timestamp, (audio.flags & 1) != 0});
  ++s.received;
  while (s.packets.size() > s.capacity) {
    s.packets.erase(s.packets.begin());
    ++s.overflowed;
    s.next_seq = s.packets.empty() ? std::nullopt : std::optional(s.packets.begin()->first);
  }
  return AudioReceive::stored;
}

StreamTake jitter_step(AudioStream& s) {
  using Kind = StreamTake::Kind;
  // Start.
  if (!s.playing) {
    const bool spurt_end = std::any_of(s.packets.begin(), s.packets.end(),
                                       [](const auto& p) { return p.second.last_in_spurt; });
    if (!spurt_end && s.packets.size() < s.target_depth) {
      if (s.refill_plc_allowed && s.refill_plc < kRefillConcealment) {
        ++s.refill_plc;
        return {Kind::conceal};
      }
      s.refill_plc_allowed = false;
      return {Kind::silent};
    }
    s.playing = true;
    s.refill_plc_allowed = false;
    s.skipped_seq.reset();
    s.next_seq = s.packets.begin()->first;
  }
  // Trim: a buffer that stays too deep for a second loses its shortest
  // packet, the one whose absence is least audible.
  if (s.packets.size() > s.target_depth + 2) {
    ++s.trim_ticks;
    if (s.trim_ticks >= kTrimAfterTicks && !s.skipped_seq) {
      auto victim = s.packets.end();
      for (auto p = s.packets.begin(); p != s.packets.end(); ++p)
        if (!p->second.last_in_spurt &&
            (victim == s.packets.end() || p->second.payload.size() < victim->second.payload.size()))
          victim = p;
      if (victim != s.packets.end()) {
        s.skipped_seq = victim->first;
        s.packets.erase(victim);
        ++s.trimmed;
        s.trim_ticks = 0;
      }
    }
  } else {
    s.trim_ticks = 0;
  }
  // Take.
  if (!s.next_seq) {
    s.playing = false;
    return {Kind::silent};
  }
  std::uint64_t seq = *s.next_seq;
  if (s.skipped_seq == seq) {
    s.skipped_seq.reset();
    ++seq;
  }
  s.next_seq = seq + 1;
  if (auto p = s.packets.find(seq); p != s.packets.end()) {
    StreamTake take{Kind::decode, std::move(p->second)};
    s.packets.erase(p);
    if (take.packet->last_in_spurt) s.playing = false;
    if (++s.lower_ticks >= kLowerAfterTicks) {
      s.lower_ticks = 0;
      s.target_depth = std::max({s.target_depth - 1, s.min_depth, std::uint64_t{1}});
    }
    return take;
  }
  ++s.lost;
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
