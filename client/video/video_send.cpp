/*
 * Carries the own video frames from the encoder to datagrams ready for the socket.
 * send_video_frame looks up the source's sender, has pack_video_frame encrypt and cut the frame,
 * and queues the result in the pacer. video_tick later drains that queue by elapsed time.
 * sync_video_senders has to run first, because a frame whose source has no sender is dropped. When
 * the queue overflows, frames are lost and the keyframe callback lets the source start over.
 */
#include "client/video/video_send.hpp"

#include <algorithm>
#include <numeric>

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"

namespace orvanta::client {

namespace {
constexpr std::string_view kVideoTarget = log_target::kVideo;
}

void sync_video_senders(VideoSenders& senders, bool screen, bool camera, std::uint32_t participant,
                        const KeyframeCallback& keyframe) {
  for (auto [source, on] : {std::pair{capture::VideoSource::screen, screen}, std::pair{capture::VideoSource::camera, camera}}) {
    if (!on) {
      senders.erase(source);
      continue;
    }
    // A source that stays on keeps its sender untouched, so its frame ids continue across repeated
    // calls.
    if (senders.contains(source)) continue;
    // Inserted before the callback runs, so a keyframe delivered straight away already finds its
    // sender.
    senders.emplace(source, VideoSender{participant, 0, source});
    if (keyframe) keyframe(source);
  }
}

bool VideoPacer::enqueue(capture::VideoSource source, std::vector<Datagram> fragments) {
  // Summed before the datagrams are moved into the queue, after which their sizes could no longer
  // be read.
  const std::uint64_t total = std::accumulate(fragments.begin(), fragments.end(), std::uint64_t{0},
                                              [](std::uint64_t n, const Datagram& d) { return n + d.size(); });
  // With 490000 bytes waiting, a 20000-byte frame overflows the limit of 500000; reaching exactly
  // 500000 is still accepted.
  if (queued_bytes_ + total > limit_ && !queue_.empty()) {
    // Datagrams of the other source keep their places. Each removed entry is subtracted here to
    // keep queued_bytes_ equal to the queue's content.
    std::erase_if(queue_, [&](const Entry& e) {
      if (e.source != source) return false;
      queued_bytes_ -= e.datagram.size();
      return true;
    });
    return false;
  }
  for (auto& d : fragments) queue_.push_back({source, std::move(d)});
  queued_bytes_ += total;
  return true;
}

std::vector<Datagram> VideoPacer::take(VideoInstant now) {
  double elapsed = 0;
  // The first call after construction or reset earns nothing, and neither does a clock that has
  // not advanced.
  if (last_tick_ && now > *last_tick_) elapsed = std::chrono::duration<double>(now - *last_tick_).count();
  last_tick_ = now;
  // A 5 ms tick adds 5000 bytes. Budget also builds up while the queue is empty, but no further
  // than one burst.
  budget_ = std::min(budget_ + rate_ * elapsed, burst_);

  std::vector<Datagram> out;
  if (queue_.empty()) return out;
  const auto size = [](const Entry& e) { return static_cast<double>(e.datagram.size()); };
  if (budget_ <= 0 && budget_ + burst_ < size(queue_.front())) return out;
  // With a budget of 5000 and datagrams of 1200 bytes, five leave and the budget ends at -1000;
  // the next 5 ms tick raises it to 4000, enough for four more.
  do {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    budget_ -= size(e);
    queued_bytes_ -= e.datagram.size();
    out.push_back(std::move(e.datagram));
  } while (budget_ > 0 && !queue_.empty());
  return out;
}

void VideoPacer::reset() {
  queue_.clear();
  queued_bytes_ = 0;
  budget_ = 0;
  // Without this, the time before the reset would count as earned budget at the next take.
  last_tick_.reset();
}

Result<std::vector<Datagram>, media::MediaError> pack_video_frame(VideoSender& sender,
                                                                  e2ee::voice::VoiceGroupSession& group,
                                                                  const capture::VideoFrame& frame) {
  if (frame.codec.size() > kMaxCodecName) return unexpected(media::MediaError::invalid_video());
  const std::uint8_t source = video_source_byte(sender.source);
  const std::uint8_t flags = frame.keyframe ? 1 : 0;
  const auto payload = write_video_payload(frame);
  const auto header = video_auth_header(sender.participant, source, sender.frame_id, frame.timestamp, flags);
  // The source byte is also the encryption context, which the receiver compares with the source in
  // the datagram.
  auto sealed = e2ee::voice::encrypt_media_frame(group, source, payload, header);
  if (!sealed) return unexpected(media::MediaError::encryption_failed(std::move(sealed.error())));
  const auto count = video_fragment_count(sealed->size());
  if (!count) return unexpected(media::MediaError::video_too_large(sealed->size()));

  // Every fragment carries the id that was authenticated in the header above; the increment takes
  // effect for the next frame.
  const std::uint32_t frame_id = sender.frame_id++;
  std::vector<Datagram> out;
  out.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    media_packet::Video fragment{sender.participant, source, frame_id, frame.timestamp, flags,
                                 static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(*count),
                                 video_fragment(*sealed, i)};
    out.push_back(serialize_media_datagram(fragment));
  }
  return out;
}

void send_video_frame(VideoSenders& senders, VideoPacer& pacer, e2ee::voice::VoiceGroupSession* group,
                      capture::VideoSource source, const capture::VideoFrame& frame,
                      const KeyframeCallback& keyframe) {
  auto it = senders.find(source);
  if (it == senders.end() || group == nullptr || !group->group) return;
  auto datagrams = pack_video_frame(it->second, *group, frame);
  if (!datagrams) {
    log_debug(kVideoTarget, "Video senden: " + media::display_media_error(datagrams.error()));
    return;
  }
  // The dropped frame has already used up its id, so receivers notice the gap and refuse further
  // frames until the keyframe requested here arrives.
  if (!pacer.enqueue(source, std::move(*datagrams)) && keyframe) keyframe(source);
}

std::vector<Datagram> video_tick(VideoPacer& pacer, VideoStreams& streams, VideoInstant now) {
  std::vector<Datagram> out = pacer.take(now);
  // Runs before the requests are collected, so a stream that has just lost a frame can ask in the
  // same tick. Requests do not draw on the pacer's budget.
  streams.expire(now);
  for (auto& request : streams.keyframe_requests(now)) out.push_back(std::move(request));
  return out;
}

}  // namespace orvanta::client
