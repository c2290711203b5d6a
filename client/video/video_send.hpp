// The own video of a voice session on its way out: one sender per switched-on
// source, each frame packed (width, height, codec, data), encrypted with the
// source's media context, cut into datagrams of at most 1200 bytes and queued;
// the 5 ms video tick lets the queue out through a token bucket of 1 MB/s
// with 20 kB bursts, and then sends the keyframe requests for remote streams
// that lost frames. The queue holds about 500 kB: a slow link drops whole
// frames of a source instead of building delay.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "client/video/video_receive.hpp"
#include "client/video/video_types.hpp"
#include "core/result.hpp"
#include "e2ee/voice/voice_group.hpp"
#include "media/media_error.hpp"

namespace orvanta::client {

inline constexpr std::uint64_t kVideoQueueLimit = 500000;
inline constexpr double kVideoRate = 1000000.0;  // bytes per second
inline constexpr double kVideoBurst = 20000.0;   // bytes
inline constexpr std::size_t kMaxCodecName = 255;

struct VideoSender {
  std::uint32_t participant = 0;
  std::uint32_t frame_id = 0;  // of the next frame; wraps
  capture::VideoSource source = capture::VideoSource::screen;
};

using VideoSenders = std::map<capture::VideoSource, VideoSender>;

// Keeps one sender per switched-on source, screen first: a new sender starts
// at frame id 0 and asks the own encoder for a keyframe at once; a source
// switched off loses its sender.
void sync_video_senders(VideoSenders& senders, bool screen, bool camera, std::uint32_t participant,
                        const KeyframeCallback& keyframe);

// The byte-limited queue of video datagrams and its token bucket.
class VideoPacer {
 public:
  struct Entry {
    capture::VideoSource source = capture::VideoSource::screen;
    Datagram datagram;
  };

  // Appends a frame's datagrams, or, when they would take the queue beyond
  // its limit while it holds anything, drops them together with every
  // queued datagram of the same source and returns false (the caller asks
  // for a keyframe of that source). A frame larger than the limit still
  // goes into an empty queue.
  bool enqueue(capture::VideoSource source, std::vector<Datagram> fragments);

  // The datagrams the budget allows at `now`, in queue order. The first
  // waiting one is taken unless the budget is spent and a burst would not
  // cover it; further ones while the budget is positive. The budget may end
  // negative.
  std::vector<Datagram> take(VideoInstant now);

  // Empty queue, no budget, no clock (the session moved channel).
  void reset();

  const std::deque<Entry>& queue() const { return queue_; }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  double budget() const { return budget_; }

 private:
  std::deque<Entry> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t limit_ = kVideoQueueLimit;
  double rate_ = kVideoRate;
  double burst_ = kVideoBurst;
  double budget_ = 0;
  std::optional<VideoInstant> last_tick_;
};

// One frame as datagrams: the payload encrypted under the 15-byte header
// (the authenticated data) and cut into fragments of at most 1181 bytes.
// Advances the sender's frame id only when the frame is sent. Errors:
// "ungültiges Videobild" (codec name of 256 bytes or more), "Verschlüsselung:
// …", "Videobild mit {} Byte ist zu groß" (over 65535 fragments).
Result<std::vector<Datagram>, media::MediaError> pack_video_frame(VideoSender& sender,
                                                                  e2ee::voice::VoiceGroupSession& group,
                                                                  const capture::VideoFrame& frame);

// The send path of one frame of the own `source`: dropped without a word
// when the source has no sender or there is no voice group, packed and
// queued otherwise; a failure is logged at debug level ("Video senden: {}")
// and loses the frame; an overflow calls `keyframe` for the source.
void send_video_frame(VideoSenders& senders, VideoPacer& pacer, e2ee::voice::VoiceGroupSession* group,
                      capture::VideoSource source, const capture::VideoFrame& frame,
                      const KeyframeCallback& keyframe);

// The 5 ms video tick (only while the session has a socket): the datagrams
// the pacer lets out, then the housekeeping of the remote streams and their
// keyframe requests. The caller sends them in this order and ignores
// failures.
std::vector<Datagram> video_tick(VideoPacer& pacer, VideoStreams& streams, VideoInstant now);

}  // namespace orvanta::client
