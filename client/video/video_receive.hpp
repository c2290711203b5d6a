// Remote video of a voice session: the fragments of each remote stream and
// source put back together into whole encrypted frames, frames taken only in
// order and, after a start or a loss, only from the next keyframe on, then
// decrypted, read as a video payload and handed to the session's video sink.
// The 5 ms video tick forgets idle streams, gives up on incomplete frames and
// asks the owners of streams that lost frames for a keyframe, at most every
// 500 ms per stream.
//
// Fragments are not authenticated before the whole frame opens, so what one
// sender can make us hold is bounded: 16 incomplete frames and 8 MiB per
// stream, 64 MiB over all streams, and only as many streams as the channel's
// other members can send (a screen and a camera each, 64 at most). A
// datagram of a stream beyond these bounds is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "client/video/video_types.hpp"
#include "core/result.hpp"
#include "e2ee/voice/voice_group.hpp"
#include "media/media_error.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {

inline constexpr std::size_t kMaxPartialFrames = 16;
inline constexpr std::size_t kMaxVideoStreamBytes = 8u << 20;
inline constexpr std::size_t kMaxVideoStreams = 64;
inline constexpr std::size_t kMaxVideoBytes = 64u << 20;
inline constexpr std::size_t kVideoSourcesPerMember = 2;
inline constexpr std::chrono::seconds kVideoStreamIdle{10};
inline constexpr std::chrono::milliseconds kMinFrameWait{100};
inline constexpr std::chrono::milliseconds kKeyframeRequestEvery{500};
inline constexpr std::chrono::microseconds kMaxFrameInterval{250000};

// The fields of a video datagram's header, as the first fragment of a frame
// brought them.
struct VideoFragmentHeader {
  std::uint32_t stream = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  std::uint8_t source = 0;
  std::uint8_t flags = 0;
};

struct PartialFrame {
  std::map<std::uint16_t, std::vector<std::uint8_t>> fragments;  // by index; the absent ones are missing
  VideoInstant last_fragment{};
  std::size_t missing = 0;
  std::size_t bytes = 0;  // what the held fragments cost against the stream's bound
  VideoFragmentHeader header;
};

struct VideoStream {
  std::uint32_t stream = 0;
  std::uint8_t source = 0;
  std::optional<std::uint32_t> last_frame;
  VideoInstant last_activity{};
  std::chrono::microseconds frame_interval{0};
  std::optional<VideoInstant> last_keyframe_request;
  std::map<std::uint32_t, PartialFrame> partial;  // by frame id
  std::uint32_t last_timestamp = 0;
  bool needs_keyframe = true;
  std::size_t bytes = 0;  // held by `partial`
};

// The video payload inside an encrypted frame: width and height (u16
// big-endian), codec length n, n bytes of UTF-8 codec name, data. The
// keyframe flag and timestamp come from the datagram header.
Result<capture::VideoFrame, media::MediaError> parse_video_payload(ByteView payload, bool keyframe,
                                                                   std::uint32_t timestamp);
std::vector<std::uint8_t> write_video_payload(const capture::VideoFrame& frame);

// The user id in a credential identity: UTF-8 decimal text of an unsigned
// 64-bit number, a leading "+" allowed.
std::optional<std::uint64_t> user_of_identity(ByteView identity);

class VideoStreams {
 public:
  using Key = std::pair<std::uint32_t, std::uint8_t>;  // stream id, source byte

  // One received video datagram. Nothing is reported: what does not fit is
  // dropped and at most leaves the stream waiting for a keyframe.
  void handle(const media_packet::Video& datagram, VideoInstant arrival, e2ee::voice::VoiceGroupSession* group,
              const VideoSink& sink);

  // The tick's housekeeping: streams idle for 10 s go; an incomplete frame
  // whose last fragment is max(2 frame intervals, 100 ms) old is dropped and
  // its stream waits for a keyframe.
  void expire(VideoInstant now);

  // KeyframeRequest datagrams for the streams that wait for a keyframe and
  // have not asked within 500 ms; asking again every 500 ms until a frame is
  // taken.
  std::vector<Datagram> keyframe_requests(VideoInstant now);

  void clear() { streams_.clear(); }
  const std::map<Key, VideoStream>& streams() const { return streams_; }
  // What the incomplete frames of every stream hold, against kMaxVideoBytes.
  std::size_t buffered_bytes() const;

 private:
  std::map<Key, VideoStream> streams_;
};

}  // namespace orvanta::client
