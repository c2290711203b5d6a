/*
 * Keeps one replaceable byte channel in the app's state and pushes encoded video frames through
 * it. The sink holds the shared slot instead of a channel, so a frame goes to whichever channel is
 * registered when it arrives. Registering and sending take the same mutex, so a replacement waits
 * for a send in progress.
 */
#include "client/video/video_channel.hpp"

#include "platform/webkit/byte_channels.hpp"

namespace orvanta::client {

std::shared_ptr<VideoChannelSlot> video_channel_slot(App& app) {
  if (auto s = app.states().try_get<VideoChannelSlot>()) return s;
  app.states().manage<VideoChannelSlot>(std::make_shared<VideoChannelSlot>());
  return app.states().get<VideoChannelSlot>();
}

void subscribe_video_channel(VideoChannelSlot& slot, std::shared_ptr<platform::ByteChannels> channels,
                             std::uint64_t channel) {
  std::shared_ptr<platform::ByteChannels> old_channels;
  std::optional<std::uint64_t> old;
  {
    std::lock_guard lock(slot.mu);
    // Registering the same pair again must leave old unset, or the close below would end the
    // channel just stored.
    if (slot.channels != channels || slot.channel != channel) {
      old_channels = slot.channels;
      old = slot.channel;
    }
    slot.channels = std::move(channels);
    slot.channel = channel;
  }
  // Closed outside the lock: the page learns the old channel has ended.
  if (old_channels && old) old_channels->close(*old);
}

void send_on_video_channel(VideoChannelSlot& slot, const std::function<std::vector<std::uint8_t>()>& build) {
  std::lock_guard lock(slot.mu);
  if (!slot.channels || !slot.channel) return;
  // build runs under the slot's lock, so it must not call back into this slot: the mutex is not
  // recursive.
  const auto message = build();
  slot.channels->send_bytes(*slot.channel, message);
}

void deliver_remote_video(VideoChannelSlot& slot, std::uint64_t user, capture::VideoSource source,
                          const capture::VideoFrame& frame) {
  send_on_video_channel(slot, [&] { return capture::send_preview_frame(user, source, frame); });
}

VideoSink remote_video_sink(App& app) {
  return [slot = video_channel_slot(app)](std::uint64_t user, capture::VideoSource source,
                                          capture::VideoFrame&& frame) {
    deliver_remote_video(*slot, user, source, frame);
  };
}

}  // namespace orvanta::client
