/*
 * Turns incoming video datagrams into whole decrypted frames. Control runs through handle: it
 * finds or creates the stream, files the fragment in a partial frame, and once none is missing
 * joins, decrypts and parses the frame and passes it to the sink. The per-stream state links the
 * calls: losses seen in handle or expire set needs_keyframe, keyframe_requests reads it, and a
 * decrypted frame in handle clears it. Byte counters on frame and stream must move together, since
 * the memory bounds are checked against them.
 */
#include "client/video/video_receive.hpp"

#include <algorithm>
#include <string_view>

#include "client/app/json_util.hpp"

namespace orvanta::client {

namespace {

// What holding one fragment costs beyond its bytes (its slot in the map).
constexpr std::size_t kFragmentOverhead = 64;

// Frame ids wrap: `a` is newer than `b` when the signed difference is positive.
bool newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// The unsigned difference survives a wrap of the timestamp. 3000 ticks give 3000 * 100 / 9 = 33333
// microseconds; a timestamp that steps backwards becomes a huge difference and ends at the cap.
std::chrono::microseconds frame_interval(std::uint32_t from, std::uint32_t to) {
  const std::uint32_t d = to - from;  // 90 kHz ticks
  if (d >= 90000) return kMaxFrameInterval;
  const std::chrono::microseconds interval{std::uint64_t{d} * 100 / 9};
  return std::min(interval, std::chrono::microseconds(kMaxFrameInterval));
}

// Every removal of a partial frame goes through here so that s.bytes stays the sum over s.partial.
// The iterator is dead afterwards.
void drop_partial(VideoStream& s, std::map<std::uint32_t, PartialFrame>::iterator it) {
  s.bytes -= it->second.bytes;
  s.partial.erase(it);
}

}  // namespace

Result<capture::VideoFrame, media::MediaError> parse_video_payload(ByteView p, bool keyframe,
                                                                   std::uint32_t timestamp) {
  if (p.size() < 5) return unexpected(media::MediaError::invalid_video());
  const std::size_t n = p[4];
  // The first check guarantees at least 5 bytes, so this subtraction cannot underflow. Data after
  // the codec name may be empty.
  if (p.size() - 5 < n) return unexpected(media::MediaError::invalid_video());
  std::string codec(reinterpret_cast<const char*>(p.data() + 5), n);
  if (!is_valid_utf8(codec)) return unexpected(media::MediaError::invalid_video());
  capture::VideoFrame f;
  // Big-endian: bytes 02 80 give 2 * 256 + 128 = 640.
  f.width = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  f.height = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  f.codec = std::move(codec);
  f.payload.assign(p.begin() + 5 + static_cast<std::ptrdiff_t>(n), p.end());
  f.keyframe = keyframe;
  f.timestamp = timestamp;
  return f;
}

std::vector<std::uint8_t> write_video_payload(const capture::VideoFrame& f) {
  // The length has to fit the single byte written below; pack_video_frame refuses longer names
  // before it gets here.
  const std::size_t n = std::min(f.codec.size(), std::size_t{255});
  std::vector<std::uint8_t> out;
  out.reserve(5 + n + f.payload.size());
  out.push_back(static_cast<std::uint8_t>(f.width >> 8));
  out.push_back(static_cast<std::uint8_t>(f.width));
  out.push_back(static_cast<std::uint8_t>(f.height >> 8));
  out.push_back(static_cast<std::uint8_t>(f.height));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), f.codec.begin(), f.codec.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

std::optional<std::uint64_t> user_of_identity(ByteView identity) {
  std::string_view text(reinterpret_cast<const char*>(identity.data()), identity.size());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still passes
    // and gives UINT64_MAX, while a digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t VideoStreams::buffered_bytes() const {
  std::size_t n = 0;
  for (const auto& [key, s] : streams_) n += s.bytes;
  return n;
}

void VideoStreams::handle(const media_packet::Video& v, VideoInstant arrival, e2ee::voice::VoiceGroupSession* group,
                          const VideoSink& sink) {
  if (group == nullptr || !group->group) return;
  const auto source = video_source_from_byte(v.source);
  if (!source || v.fragment_count == 0 || v.fragment_index >= v.fragment_count) return;

  const Key key{v.stream, v.source};
  auto sit = streams_.find(key);
  if (sit == streams_.end()) {
    // Stream ids come from the relay and say nothing about their sender
    // before a frame opens; only as many streams as the others can send are
    // put together.
    const std::size_t members = group->group->tree().occupied_leaves().size();
    // One leaf is taken to be our own. With 3 members there are 2 others, so at most 4 streams;
    // alone in the group, none is created.
    const std::size_t others = members > 0 ? members - 1 : 0;
    if (streams_.size() >= std::min(kMaxVideoStreams, others * kVideoSourcesPerMember)) return;
    VideoStream fresh;
    fresh.stream = v.stream;
    fresh.source = v.source;
    fresh.last_activity = arrival;
    sit = streams_.emplace(key, std::move(fresh)).first;
  }
  VideoStream& s = sit->second;
  s.last_activity = arrival;
  // Drops late and repeated fragments of frames already taken. last_frame moves only after a
  // successful decryption, so a frame that fails to open does not shut out later ones.
  if (s.last_frame && !newer(v.frame_id, *s.last_frame)) return;

  auto pit = s.partial.find(v.frame_id);
  if (pit == s.partial.end()) {
    PartialFrame p;
    p.missing = v.fragment_count;
    p.last_fragment = arrival;
    p.header = {v.stream, v.frame_id, v.timestamp, v.fragment_index, v.fragment_count, v.source, v.flags};
    pit = s.partial.emplace(v.frame_id, std::move(p)).first;
  }
  // The first fragment fixes the count, because missing was started from it; a fragment that
  // disagrees is ignored.
  if (v.fragment_count != pit->second.header.fragment_count) return;

  // A repeated index keeps the first copy, costs nothing and does not renew last_fragment.
  if (!pit->second.fragments.contains(v.fragment_index)) {
    const std::size_t cost = v.payload.size() + kFragmentOverhead;
    // Older incomplete frames give way first; a frame that alone would pass
    // the bound can never be shown.
    while (s.bytes + cost > kMaxVideoStreamBytes && s.partial.begin() != pit) {
      drop_partial(s, s.partial.begin());
      s.needs_keyframe = true;
    }
    // Still too large with no earlier entry left to drop, or too much over all streams: this frame
    // goes as well, including the fragments it already held.
    if (s.bytes + cost > kMaxVideoStreamBytes || buffered_bytes() + cost > kMaxVideoBytes) {
      drop_partial(s, pit);
      s.needs_keyframe = true;
      return;
    }
    PartialFrame& p = pit->second;
    p.fragments.emplace(v.fragment_index, std::vector<std::uint8_t>(v.payload.begin(), v.payload.end()));
    p.bytes += cost;
    s.bytes += cost;
    // Counts distinct indexes below fragment_count, so it reaches zero exactly when every piece is
    // there.
    --p.missing;
    p.last_fragment = arrival;
  }

  if (pit->second.missing > 0) {
    // The entry dropped may be the very frame this fragment belongs to, so pit must not be used
    // after this point.
    if (s.partial.size() > kMaxPartialFrames) {
      // The map is keyed by the plain number, so its first entry has the
      // numerically smallest frame id.
      drop_partial(s, s.partial.begin());
      s.needs_keyframe = true;
    }
    return;
  }

  PartialFrame done = std::move(pit->second);
  // Moving the frame out emptied its fragment map but left the plain byte count in place, so the
  // stream's total is still reduced correctly.
  drop_partial(s, pit);
  // Incomplete frames before this one are given up: when frame 7 is whole, 5 and 6 go and 8 stays.
  // The successor is fetched first because erasing invalidates the current iterator.
  for (auto it = s.partial.begin(); it != s.partial.end();) {
    auto next = std::next(it);
    if (!newer(it->first, v.frame_id)) drop_partial(s, it);
    it = next;
  }

  const bool keyframe = (v.flags & 1) != 0;
  // The addition wraps in 32 bits, so 0 follows 4294967295 without a gap. Before the first frame
  // there is no gap, but needs_keyframe starts out true and holds back anything but a keyframe.
  const bool gap = s.last_frame && v.frame_id != *s.last_frame + 1;
  if (!keyframe && (gap || s.needs_keyframe)) {
    s.needs_keyframe = true;
    return;
  }

  std::vector<std::uint8_t> sealed;
  // done.bytes includes the overhead per fragment, so it is slightly more than needed and the
  // joining never reallocates.
  sealed.reserve(done.bytes);
  // The map iterates by index, which restores the sender's order however the fragments arrived.
  for (auto& [index, piece] : done.fragments) sealed.insert(sealed.end(), piece.begin(), piece.end());
  const VideoFragmentHeader& h = done.header;
  // Must be built from the same fields as in pack_video_frame or decryption fails. Fragment index
  // and count are left out, as they differ between the datagrams of one frame.
  const auto aad = video_auth_header(h.stream, h.source, h.frame_id, h.timestamp, h.flags);
  auto opened = e2ee::voice::decrypt_media_frame(*group, sealed, aad);
  if (!opened || opened->context != v.source) {
    s.needs_keyframe = true;
    return;
  }

  // Measured only between consecutive frames, as a gap would inflate it, and before last_timestamp
  // is overwritten.
  if (s.last_frame && !gap) s.frame_interval = frame_interval(s.last_timestamp, v.timestamp);
  // The stream moves on before the payload is parsed, so an unreadable payload or sender identity
  // loses this frame without asking for a keyframe.
  s.last_frame = v.frame_id;
  s.last_timestamp = v.timestamp;
  s.needs_keyframe = false;

  auto frame = parse_video_payload(opened->plaintext, keyframe, v.timestamp);
  if (!frame) return;
  auto user = user_of_identity(opened->sender);
  if (!user) return;
  if (sink) sink(*user, *source, std::move(*frame));
}

void VideoStreams::expire(VideoInstant now) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    VideoStream& s = it->second;
    if (now - s.last_activity >= kVideoStreamIdle) {
      // The frame order is forgotten too; if the stream comes back, it starts again with a
      // keyframe.
      it = streams_.erase(it);
      continue;
    }
    // At 33333 microseconds per frame, twice the interval is about 67 ms, so the 100 ms minimum
    // applies; at the 250 ms cap the wait is 500 ms.
    const auto wait = std::max<std::chrono::steady_clock::duration>(2 * s.frame_interval, kMinFrameWait);
    for (auto p = s.partial.begin(); p != s.partial.end();) {
      auto next = std::next(p);
      if (now - p->second.last_fragment >= wait) {
        drop_partial(s, p);
        s.needs_keyframe = true;
      }
      p = next;
    }
    ++it;
  }
}

std::vector<Datagram> VideoStreams::keyframe_requests(VideoInstant now) {
  std::vector<Datagram> out;
  for (auto& [key, s] : streams_) {
    if (!s.needs_keyframe) continue;
    if (s.last_keyframe_request && now - *s.last_keyframe_request < kKeyframeRequestEvery) continue;
    // needs_keyframe stays set, since a request may be lost; a new stream has no request time and
    // asks at once.
    s.last_keyframe_request = now;
    out.push_back(serialize_media_datagram(media_packet::KeyframeRequest{s.stream, s.source}));
  }
  return out;
}

}  // namespace orvanta::client
