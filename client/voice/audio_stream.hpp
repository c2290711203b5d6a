// The receive side of voice audio: one jitter buffer per sending stream.
// A received audio datagram is decrypted with the voice group's frame keys
// and stored under its extended sequence number; the playback tick
// (playback.hpp) takes one packet per 20 ms frame from each buffer through
// `jitter_step`, which decides whether the stream plays a packet, conceals a
// missing one (from the next packet's forward error correction when it is
// there) or stays silent.
//
// The buffer's playout delay follows what it measures: for every packet
// played it notes how long the packet waited for its turn, and for every
// packet that came after its turn how late it was. While the lowest of the
// recent waits (the second lowest of the latest 100: never the single
// worst) is under a small margin, the delay grows
// by one frame, concealed once instead of advancing; while even that lowest
// wait is more than a frame, the delay shrinks by one frame, trimming a
// packet. On a quiet link a stream therefore plays its packets as soon as
// the device asks for them; under jitter the delay rises until the late
// arrivals stop. Under loss it keeps one frame more, so that a lost packet
// is rebuilt from the next one's forward error correction.
#pragma once

#include <chrono>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "e2ee/voice/frame_keys.hpp"
#include "media/engine.hpp"
#include "media/opus_codec.hpp"
#include "sdk/records/values.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {

using media::Clock;

struct BufferedPacket {
  std::vector<std::uint8_t> payload;  // the decrypted Opus packet
  std::uint32_t timestamp = 0;
  bool last_in_spurt = false;
  Clock::time_point arrival{};
  double sent_at = 0.0;  // the unwrapped timestamp in seconds
};

// The bounds every new stream gets.
struct StreamParams {
  std::uint64_t min_depth = 1;   // packets a stream without history starts with
  std::uint64_t capacity = 10;   // packets held at most
  std::uint64_t max_depth = 6;   // packets buffered beyond which the delay no longer grows
};

// How many of the latest packets' waits the delay control looks at (2 s):
// long enough for a steady jitter to show its spread, short enough that a
// stall's late packets stop holding the delay up soon after it.
inline constexpr std::size_t kSlackWindow = 100;

struct AudioStream {
  AudioStream(e2ee::Bytes who, media::AudioDecoder dec, const StreamParams& params);

  e2ee::Bytes identity;  // the sender's credential identity
  media::AudioDecoder decoder;
  std::map<std::uint64_t, BufferedPacket> packets;  // by extended sequence
  std::optional<std::uint64_t> next_seq;     // played next
  std::optional<std::uint64_t> highest_seq;  // highest received
  std::optional<std::uint64_t> skipped_seq;  // removed by trimming, passed over when due
  std::uint64_t min_depth = 1;
  std::uint64_t capacity = 10;
  std::uint64_t max_depth = 6;
  // Counters.
  std::uint64_t received = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t lost = 0;        // absent when due
  std::uint64_t overflowed = 0;
  std::uint64_t fec_frames = 0;  // absent when due, rebuilt from the next packet
  std::uint64_t trimmed = 0;
  std::uint64_t stretched = 0;   // frames concealed to lengthen the playout delay
  std::uint32_t refill_plc = 0;
  std::uint32_t trim_ticks = 0;
  std::uint32_t silent_ticks = 0;
  bool playing = false;
  bool refill_plc_allowed = false;
  bool decoder_active = false;
  // Interarrival jitter (seconds) over the unwrapped timestamps.
  std::optional<double> prev_transit;
  double jitter = 0.0;
  std::optional<std::uint32_t> last_timestamp;
  std::int64_t extended_timestamp = 0;
  // Playout delay control. `slack`: how long each of the latest packets
  // waited for its turn under the current delay, in seconds (negative: it
  // came that much after its turn); shifted whenever the delay changes.
  std::deque<double> slack;
  // The device's instant minus the sender's time of the last packet
  // played, in seconds: the alignment a stream that starts again is
  // measured against.
  std::optional<double> playout_transit;
  // Sequence and instant of the latest turns that found no packet, to
  // measure how late a packet that arrives afterwards is.
  std::array<std::pair<std::uint64_t, Clock::time_point>, 8> passed{};
  std::size_t passed_next = 0;
  std::uint32_t waits = 0;  // frames in a row spent waiting for the due packet
  double loss_rate = 0.0;   // share of due packets missing, over about 5 s
  std::vector<double> scratch;
};

using AudioStreams = std::map<std::uint32_t, AudioStream>;  // by stream id

enum class AudioReceive : std::uint8_t {
  stored,
  late,           // older than the packet played next; raises the depth
  duplicate,
  undecryptable,  // the frame keys did not open it
  other_speaker,  // the stream belongs to another member's identity
  no_decoder,     // a new stream's decoder could not be made
};

// One parsed audio datagram of `arrival` into its stream's buffer (the
// stream made on its first datagram). Pass the frame keys only while the
// session is in its voice group. `receive_base` is the session's start,
// the zero of the jitter estimate's transit times.
AudioReceive receive_audio(AudioStreams& streams, const StreamParams& params, const media_packet::Audio& audio,
                           e2ee::voice::FrameKeyRing& keys, Clock::time_point arrival, Clock::time_point receive_base);

// What one stream contributes to one playback frame.
struct StreamTake {
  enum class Kind : std::uint8_t { decode, conceal, silent };
  Kind kind = Kind::silent;
  std::optional<BufferedPacket> packet;       // decode: the packet taken
  const BufferedPacket* next = nullptr;       // conceal: the following packet, still buffered
  // conceal: a frame that lengthens the playout delay, with the due packet
  // kept for the next turn; no packet was lost.
  bool stretch = false;
};

// The jitter buffer's decision for the frame the device asks for at `now`:
// start, stretch or trim the delay, take (see audio_stream.cpp). Updates the
// stream's counters.
StreamTake jitter_step(AudioStream& stream, Clock::time_point now);

// The low end of the stream's recent waits, in seconds: the second lowest
// (the lowest while only one is known); none before the first packet
// played.
std::optional<double> low_slack(AudioStream& stream);

// The largest jitter over all streams in seconds (negative counts as 0);
// none without streams.
std::optional<double> max_jitter_seconds(const AudioStreams& streams);

// A credential identity read as a user id: decimal digits with an optional
// leading "+", fitting 64 bits; anything else is no user.
std::optional<UserId> identity_user(const e2ee::Bytes& identity);

}  // namespace orvanta::client
