// The error of every per-frame media step: the codec, the frame encryption,
// the datagram format, frame sizes and video frames. Its texts are the ones
// the user reads in the log.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/e2ee_error.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::media {

struct MediaError {
  enum class Kind : std::uint8_t {
    Opus,           // message: the codec's own text
    Encryption,     // encryption
    Packet,         // packet
    NoMediaPacket,
    FrameSize,      // count: the samples the frame had
    InvalidVideo,
    VideoTooLarge,  // count: the frame's bytes
    OtherSpeaker,   // count: the stream number
  };
  Kind kind = Kind::Opus;
  std::string message;
  e2ee::E2eeError encryption;
  DatagramError packet;
  std::uint64_t count = 0;

  static MediaError opus(std::string text) { return {Kind::Opus, std::move(text)}; }
  static MediaError encryption_failed(e2ee::E2eeError e) { return {Kind::Encryption, {}, std::move(e)}; }
  static MediaError bad_packet(DatagramError e) { return {Kind::Packet, {}, {}, e}; }
  static MediaError no_media_packet() { return {Kind::NoMediaPacket}; }
  static MediaError frame_size(std::uint64_t samples) { return {Kind::FrameSize, {}, {}, {}, samples}; }
  static MediaError invalid_video() { return {Kind::InvalidVideo}; }
  static MediaError video_too_large(std::uint64_t bytes) { return {Kind::VideoTooLarge, {}, {}, {}, bytes}; }
  static MediaError other_speaker(std::uint32_t stream) { return {Kind::OtherSpeaker, {}, {}, {}, stream}; }
  bool operator==(const MediaError&) const = default;
};

std::string display_media_error(const MediaError& e);

}  // namespace orvanta::media
