// Two members of one voice group in process (user 1 sends, user 2
// receives), and helpers that turn a frame into its datagrams and feed
// datagrams to a receiver.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/video/video_receive.hpp"
#include "client/video/video_send.hpp"
#include "e2ee/voice/voice_group.hpp"

namespace orvanta::client::testing {

struct VideoPair {
  e2ee::voice::VoiceGroupSession a;
  e2ee::voice::VoiceGroupSession b;

  // User 1 (a) and user 2 (b); with `members` above 2, users 3 and on are
  // in the group as well (added by a before b, never joined).
  static VideoPair make(std::uint64_t members = 2) {
    std::optional<e2ee::voice::VoiceIdentity> none;
    auto a = e2ee::voice::create_voice_group(none, 7, 1);
    EXPECT_TRUE(a);
    for (std::uint64_t user = 3; user <= members; ++user) {
      auto other = e2ee::voice::new_voice_identity(user);
      EXPECT_TRUE(other);
      auto package = e2ee::voice::build_voice_key_package(*other);
      EXPECT_TRUE(package);
      EXPECT_TRUE(e2ee::voice::add_voice_members(*a, user, {*package}));
    }
    auto id = e2ee::voice::new_voice_identity(2);
    EXPECT_TRUE(id);
    auto kp = e2ee::voice::build_voice_key_package(*id);
    EXPECT_TRUE(kp);
    auto commit = e2ee::voice::add_voice_members(*a, 2, {*kp});
    EXPECT_TRUE(commit && commit->welcome);
    auto b = e2ee::voice::join_voice_group(std::move(*id), *commit->welcome);
    EXPECT_TRUE(b);
    return VideoPair{std::move(*a), std::move(*b)};
  }
};

inline capture::VideoFrame video_frame(std::size_t data_bytes, bool keyframe, std::uint32_t timestamp = 0,
                                       std::string codec = "avc1.42e033") {
  capture::VideoFrame f;
  f.codec = std::move(codec);
  f.payload.resize(data_bytes);
  for (std::size_t i = 0; i < data_bytes; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 7 + data_bytes);
  f.timestamp = timestamp;
  f.width = 1280;
  f.height = 720;
  f.keyframe = keyframe;
  return f;
}

inline std::vector<Datagram> pack(VideoSender& sender, e2ee::voice::VoiceGroupSession& group,
                                  const capture::VideoFrame& frame) {
  auto d = pack_video_frame(sender, group, frame);
  EXPECT_TRUE(d) << (d ? "" : media::display_media_error(d.error()));
  return d ? std::move(*d) : std::vector<Datagram>{};
}

inline media_packet::Video as_video(const Datagram& d) {
  auto p = parse_media_datagram(d);
  EXPECT_TRUE(p && std::holds_alternative<media_packet::Video>(*p));
  return std::get<media_packet::Video>(*p);
}

// What a sink was given.
struct ShownFrame {
  std::uint64_t user = 0;
  capture::VideoSource source = capture::VideoSource::screen;
  capture::VideoFrame frame;
};

struct SinkRecord {
  std::vector<ShownFrame> shown;
  VideoSink sink() {
    return [this](std::uint64_t user, capture::VideoSource source, capture::VideoFrame&& f) {
      shown.push_back({user, source, std::move(f)});
    };
  }
};

}  // namespace orvanta::client::testing
