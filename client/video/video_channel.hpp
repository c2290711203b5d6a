// The front end's video channel: the byte channel that `video_subscribe`
// registers, on which every remote frame and the local screen preview
// arrive as one message each (user u64, source, keyframe, timestamp u32,
// width u16, height u16, codec length, codec, data; big-endian). It belongs
// to the App, not to a voice session, so it stays registered across
// sessions; a newer subscription replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/app/app.hpp"
#include "client/video/video_types.hpp"

namespace orvanta::platform {
class ByteChannels;
}

namespace orvanta::client {

// The slot, behind its own lock, held only for one replacement or one send.
struct VideoChannelSlot {
  std::mutex mu;
  std::shared_ptr<platform::ByteChannels> channels;
  std::optional<std::uint64_t> channel;
};

std::shared_ptr<VideoChannelSlot> video_channel_slot(App& app);

// Stores the channel; an earlier, different one is closed.
void subscribe_video_channel(VideoChannelSlot& slot, std::shared_ptr<platform::ByteChannels> channels,
                             std::uint64_t channel);

// Builds one message and sends it on the registered channel; without a
// channel nothing is built. A failed send is ignored.
void send_on_video_channel(VideoChannelSlot& slot, const std::function<std::vector<std::uint8_t>()>& build);

// The voice session's video sink: one remote frame to the front end.
void deliver_remote_video(VideoChannelSlot& slot, std::uint64_t user, capture::VideoSource source,
                          const capture::VideoFrame& frame);
VideoSink remote_video_sink(App& app);

}  // namespace orvanta::client
