/*
 * Converts media datagrams to a variant of packet structs and back, and cuts video frames into
 * pieces that fit a datagram. Both directions share one table of fixed sizes and depend on the
 * variant's order: alternative i has type value i + 1, so reordering the alternatives changes the
 * wire format. The parser settles length, version and type before it reads a field, which is why
 * the field reads carry no bounds checks of their own. The writer takes its audio and video
 * headers from the same builders that callers can use, so both yield identical bytes.
 */
#include "sdk/voice/media_packet.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

namespace orvanta {

namespace {

constexpr std::uint8_t kVersion = 1;
// Fixed part of each type, by type value - 1.
constexpr std::array<std::size_t, 8> kFixedSize = {17, 5, kAudioHeaderSize, 13, 13, 1, kVideoHeaderSize, 6};

// The be and put helpers check no bounds; the caller guarantees the bytes are there. Example: 0x03
// 0xC0 reads as 3 * 256 + 192 = 960.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so the most significant byte lands first whatever the host's byte
  // order.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}

// Takes the variant index, not the type value: index 0 gives 64 | 1 = 0x41, index 7 gives 64 | 8 =
// 0x48.
constexpr std::uint8_t type_byte(std::size_t variant_index) {
  return static_cast<std::uint8_t>((kVersion << 6) | (variant_index + 1));
}

}  // namespace

std::string display_datagram_error(const DatagramError& e) {
  switch (e.kind) {
    case DatagramError::Kind::Empty:
      return "leeres Datagramm";
    case DatagramError::Kind::UnsupportedVersion:
      return "Version " + std::to_string(e.value) + " wird nicht unterstützt";
    case DatagramError::Kind::UnknownType:
      return "unbekannter Pakettyp " + std::to_string(e.value);
    case DatagramError::Kind::TooShort:
      return "Paket zu kurz";
    case DatagramError::Kind::TooLong:
      return "Paket zu lang";
  }
  // The switch covers all the enumerators, so this is reached only by a kind outside them.
  return {};
}

Result<MediaPacket, DatagramError> parse_media_datagram(ByteView d) {
  using K = DatagramError::Kind;
  if (d.size() > kMaxDatagramSize) return unexpected(DatagramError{K::TooLong});
  if (d.empty()) return unexpected(DatagramError{K::Empty});
  const std::uint8_t version = d[0] >> 6;
  if (version != kVersion) return unexpected(DatagramError{K::UnsupportedVersion, version});
  const std::uint8_t type = d[0] & 0x3F;
  // Refusing type 0 here also keeps `type - 1` below from wrapping around as a table index.
  if (type < 1 || type > kFixedSize.size()) return unexpected(DatagramError{K::UnknownType, type});
  // From here on the fixed part is known to be present. For video that means 19 bytes, and the
  // last header read, be16 at offset 17, ends exactly there.
  if (d.size() < kFixedSize[type - 1]) return unexpected(DatagramError{K::TooShort});

  const std::uint8_t* p = d.data();
  switch (type) {
    case 1: {
      media_packet::Hello h;
      std::copy(p + 1, p + 17, h.ticket.begin());
      return MediaPacket(h);
    }
    case 2:
      return MediaPacket(media_packet::Welcome{be32(p + 1)});
    case 3: {
      media_packet::Audio a;
      a.stream = be32(p + 1);
      a.sequence = be16(p + 5);
      a.timestamp = be32(p + 7);
      a.flags = p[11];
      a.header = d.first(kAudioHeaderSize);
      a.payload = d.subspan(kAudioHeaderSize);
      return MediaPacket(std::move(a));
    }
    case 4:
      return MediaPacket(media_packet::Ping{be32(p + 1), be64(p + 5)});
    case 5:
      return MediaPacket(media_packet::Pong{be32(p + 1), be64(p + 5)});
    case 6:
      return MediaPacket(media_packet::Blank{});
    case 7: {
      media_packet::Video v;
      v.stream = be32(p + 1);
      v.source = p[5];
      v.frame_id = be32(p + 6);
      v.timestamp = be32(p + 10);
      v.flags = p[14];
      v.fragment_index = be16(p + 15);
      v.fragment_count = be16(p + 17);
      v.payload = d.subspan(kVideoHeaderSize);
      return MediaPacket(std::move(v));
    }
    // Only type 8 can get here, because the range check above has refused everything outside 1 to
    // 8.
    default:
      return MediaPacket(media_packet::KeyframeRequest{be32(p + 1), p[5]});
  }
}

std::array<std::uint8_t, kAudioHeaderSize> audio_header(std::uint32_t stream, std::uint16_t sequence,
                                                        std::uint32_t timestamp, std::uint8_t flags) {
  std::array<std::uint8_t, kAudioHeaderSize> h{};
  // Variant index 2 is type 3, so the byte written is 0x43.
  h[0] = type_byte(2);
  put32(&h[1], stream);
  put16(&h[5], sequence);
  put32(&h[7], timestamp);
  h[11] = flags;
  return h;
}

std::array<std::uint8_t, kVideoAuthHeaderSize> video_auth_header(std::uint32_t stream, std::uint8_t source,
                                                                 std::uint32_t frame_id, std::uint32_t timestamp,
                                                                 std::uint8_t flags) {
  std::array<std::uint8_t, kVideoAuthHeaderSize> h{};
  // Index 6 gives 0x47. The fragment index and count are left out because they differ between the
  // fragments of a frame, while these 15 bytes must be the same for all of them.
  h[0] = type_byte(6);
  put32(&h[1], stream);
  h[5] = source;
  put32(&h[6], frame_id);
  put32(&h[10], timestamp);
  h[14] = flags;
  return h;
}

std::vector<std::uint8_t> serialize_media_datagram(const MediaPacket& packet) {
  std::vector<std::uint8_t> out(kFixedSize[packet.index()]);
  // Points into `out`, so it may dangle once `append` grows the vector. Header bytes must
  // therefore be written before the payload is appended.
  std::uint8_t* p = out.data();
  p[0] = type_byte(packet.index());
  auto append = [&out](ByteView payload) { out.insert(out.end(), payload.begin(), payload.end()); };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Blank matches no branch: its datagram is the type byte already set above.
        if constexpr (std::is_same_v<T, media_packet::Hello>) {
          std::copy(v.ticket.begin(), v.ticket.end(), p + 1);
        } else if constexpr (std::is_same_v<T, media_packet::Welcome>) {
          put32(p + 1, v.participant);
        } else if constexpr (std::is_same_v<T, media_packet::Audio>) {
          const auto h = audio_header(v.stream, v.sequence, v.timestamp, v.flags);
          std::copy(h.begin(), h.end(), p);
          append(v.payload);
        } else if constexpr (std::is_same_v<T, media_packet::Ping> || std::is_same_v<T, media_packet::Pong>) {
          put32(p + 1, v.counter);
          put64(p + 5, v.sent_micros);
        } else if constexpr (std::is_same_v<T, media_packet::Video>) {
          const auto h = video_auth_header(v.stream, v.source, v.frame_id, v.timestamp, v.flags);
          std::copy(h.begin(), h.end(), p);
          // The position goes into bytes 15 to 18, between the authenticated header and the
          // payload.
          put16(p + 15, v.fragment_index);
          put16(p + 17, v.fragment_count);
          append(v.payload);
        } else if constexpr (std::is_same_v<T, media_packet::KeyframeRequest>) {
          put32(p + 1, v.stream);
          p[5] = v.source;
        }
      },
      packet);
  return out;
}

std::optional<std::size_t> video_fragment_count(std::size_t size) {
  // An empty frame still travels as one (empty) fragment: a count of 0 is
  // refused by every receiver.
  const std::size_t n = size == 0 ? 1 : (size + kMaxVideoFragment - 1) / kMaxVideoFragment;
  // The count must fit the 16-bit fragment_count field.
  if (n > kMaxVideoFragments) return std::nullopt;
  return n;
}

ByteView video_fragment(ByteView frame, std::size_t index) {
  // An index past the end is clamped to the frame's size and yields an empty view. For 1182 bytes,
  // index 0 covers 1181 bytes and index 1 the last one. The result points into `frame`, which must
  // outlive it.
  const std::size_t start = std::min(frame.size(), index * kMaxVideoFragment);
  return frame.subspan(start, std::min(kMaxVideoFragment, frame.size() - start));
}

}  // namespace orvanta
