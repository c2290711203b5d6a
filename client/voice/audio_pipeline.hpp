// The send side of voice audio while the media link is open: each captured
// frame goes through the sending chain (suppression, gate with pre-roll,
// gain, Opus; media/audio_send.hpp), and every packet it yields is sealed
// into an audio datagram (stream = own participant id, the next sequence
// number, the frame's 48 kHz timestamp, the end-of-spurt flag) under the
// voice group's frame keys and sent. A fresh pipeline is made each time the
// link opens, so numbering and gate start over with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/voice/link_stats.hpp"
#include "core/result.hpp"
#include "e2ee/voice/frame_keys.hpp"
#include "media/audio_send.hpp"
#include "media/media_error.hpp"

namespace orvanta::client {

// The session's view of one captured frame.
struct CaptureState {
  bool muted = false;
  bool push_to_talk_pressed = false;
};

class AudioPipeline {
 public:
  // The encoder at 32 kbit/s, 5 % expected loss, in-band FEC; fails with
  // the codec's error ("Opus: …").
  static Result<AudioPipeline, media::MediaError> create(std::uint32_t participant,
                                                         const media::SendSettings& settings);

  // One captured frame: sealed datagrams are sent one after another, each
  // sent one adding its length to sent_bytes. Returns whether the frame
  // produced datagrams (the session's self-speaking flag). A frame that
  // fails (wrong length, suppressor, codec or encryption failure) sends
  // nothing, is logged as "Voice senden: …" and gives the error; the
  // session keeps its previous self-speaking flag then.
  Result<bool, media::MediaError> send_frame(std::span<const float> frame, const CaptureState& capture,
                                             e2ee::voice::FrameKeyRing& keys, const DatagramSend& send,
                                             MediaCounters& counters);

  // The session's steering commands.
  void set_gate(media::GateKind kind) { chain_.set_gate(kind); }  // a fresh, closed gate
  void set_threshold(float dbfs) { chain_.set_threshold(dbfs); }
  void set_noise_suppression(bool on) { chain_.set_noise_suppression(on); }
  void set_auto_gain(bool on) { chain_.set_auto_gain(on); }

  // The statistics tick tunes its expected loss.
  media::AudioEncoder& encoder() { return chain_.encoder(); }
  const media::AudioSendChain& chain() const { return chain_; }
  std::uint32_t participant() const { return participant_; }
  std::uint16_t next_sequence() const { return sequence_; }

 private:
  AudioPipeline(media::AudioSendChain chain, std::uint32_t participant)
      : chain_(std::move(chain)), participant_(participant) {}

  media::AudioSendChain chain_;
  std::uint32_t participant_ = 0;
  std::uint16_t sequence_ = 0;
  std::vector<std::vector<std::uint8_t>> sealed_;  // this frame's datagrams, reused
};

}  // namespace orvanta::client
