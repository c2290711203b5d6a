// The video commands of a voice session: `video_subscribe` registers the
// front end's video channel; `video_frame` (raw body), `video_set` and
// `video_watch` hand their values to the running voice session.
#pragma once

#include "client/app/dispatcher.hpp"
#include "client/video/video_types.hpp"

namespace orvanta::client {

inline constexpr std::size_t kVideoFrameHeader = 11;

struct VideoFrameBody {
  capture::VideoSource source = capture::VideoSource::screen;
  capture::VideoFrame frame;
};

// The body of `video_frame`, big-endian: source (1 screen, 2 camera),
// keyframe (non-zero), timestamp u32, width u16, height u16, codec length n,
// n bytes of UTF-8 codec name, data (may be empty). Nothing when it is
// shorter than 11 bytes, names another source, or its codec runs past the
// end or is not UTF-8.
std::optional<VideoFrameBody> read_video_frame_body(const Bytes& body);

void register_video_commands(CommandTable& table);

}  // namespace orvanta::client
