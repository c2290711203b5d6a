// The UDP datagrams exchanged with a voice channel's media relay
// (`MediaPacket`): eight packet types, big-endian fields, byte 0 the version
// (bits 7-6, always 1) and the type (bits 5-0, 1 to 8), so the type bytes read
// "A" to "H". The relay fixes this layout; every width and offset is binding.
//
// Parsing copies nothing: the payloads of `Audio` and `Video` (and the
// authenticated header of `Audio`) are views into the received buffer, which
// must outlive the parsed packet. Writing copies the payload a view names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace orvanta {

using ByteView = std::span<const std::uint8_t>;

// Largest datagram the parser accepts; the receive buffer is larger, so an
// over-long datagram arrives whole and is refused here.
inline constexpr std::size_t kMaxDatagramSize = 1200;
inline constexpr std::size_t kReceiveBufferSize = 1500;
// Bytes of an audio datagram's header, all of them authenticated.
inline constexpr std::size_t kAudioHeaderSize = 12;
// Bytes of a video datagram before the payload, and the first of them that
// are authenticated (the fragment position is not).
inline constexpr std::size_t kVideoHeaderSize = 19;
inline constexpr std::size_t kVideoAuthHeaderSize = 15;
// A video fragment's payload, so that every video datagram fits the limit.
inline constexpr std::size_t kMaxVideoFragment = kMaxDatagramSize - kVideoHeaderSize;
inline constexpr std::size_t kMaxVideoFragments = 65535;

namespace media_packet {

struct Hello {
  std::array<std::uint8_t, 16> ticket{};
  bool operator==(const Hello&) const = default;
};
struct Welcome {
  std::uint32_t participant = 0;
  bool operator==(const Welcome&) const = default;
};
struct Audio {
  std::uint32_t stream = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;  // samples at 48 kHz
  std::uint8_t flags = 0;       // bit 0: last frame of a talk spurt
  // Parsed: bytes 0-11 of the datagram and the rest. The writer ignores
  // `header` and builds it from the fields.
  ByteView header;
  ByteView payload;
};
struct Ping {
  std::uint32_t counter = 0;
  std::uint64_t sent_micros = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint32_t counter = 0;
  std::uint64_t sent_micros = 0;
  bool operator==(const Pong&) const = default;
};
struct Blank {
  bool operator==(const Blank&) const = default;
};
struct Video {
  std::uint32_t stream = 0;
  std::uint8_t source = 0;  // 1 screen, 2 camera
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;  // 90 kHz clock
  std::uint8_t flags = 0;       // bit 0: keyframe
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  // Bytes 19 to the end of the datagram.
  ByteView payload;
};
struct KeyframeRequest {
  std::uint32_t stream = 0;
  std::uint8_t source = 0;
  bool operator==(const KeyframeRequest&) const = default;
};

}  // namespace media_packet

// The variants in the order of their type values (Hello = 1).
using MediaPacket = std::variant<media_packet::Hello, media_packet::Welcome, media_packet::Audio, media_packet::Ping,
                                 media_packet::Pong, media_packet::Blank, media_packet::Video,
                                 media_packet::KeyframeRequest>;

struct DatagramError {
  enum class Kind : std::uint8_t { Empty, UnsupportedVersion, UnknownType, TooShort, TooLong };
  Kind kind = Kind::Empty;
  std::uint8_t value = 0;  // the version or type bits
  bool operator==(const DatagramError&) const = default;
};

std::string display_datagram_error(const DatagramError& e);

// Checks in a fixed order: too long (before anything else), empty, version,
// type, then the type's fixed length. Bytes after the fixed part are ignored,
// except for audio and video, where they are the (possibly empty) payload.
Result<MediaPacket, DatagramError> parse_media_datagram(ByteView datagram);

// The type byte, the fields, then the payload of audio and video; no length
// check (senders keep to the limits).
std::vector<std::uint8_t> serialize_media_datagram(const MediaPacket& packet);

// The 12 header bytes of an audio datagram, the authenticated data of its
// frame encryption.
std::array<std::uint8_t, kAudioHeaderSize> audio_header(std::uint32_t stream, std::uint16_t sequence,
                                                        std::uint32_t timestamp, std::uint8_t flags);
// The first 15 bytes of every fragment of one video frame, the authenticated
// data of the frame's encryption.
std::array<std::uint8_t, kVideoAuthHeaderSize> video_auth_header(std::uint32_t stream, std::uint8_t source,
                                                                 std::uint32_t frame_id, std::uint32_t timestamp,
                                                                 std::uint8_t flags);

// How many fragments an encrypted video frame of `size` bytes takes, or
// nothing when it would take more than 65535 (the frame cannot be sent).
std::optional<std::size_t> video_fragment_count(std::size_t size);

// Fragment `index` of an encrypted frame cut into kMaxVideoFragment pieces.
ByteView video_fragment(ByteView frame, std::size_t index);

}  // namespace orvanta
