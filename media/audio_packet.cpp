/*
 * Turns one Opus packet into a datagram by building its header, encrypting the packet with the
 * voice session and joining the two.
 */
#include "media/audio_packet.hpp"

namespace orvanta::media {

namespace {
constexpr std::uint64_t kAudioContext = 0;
}

Result<std::vector<std::uint8_t>, MediaError> seal_audio_datagram(AudioStream& stream,
                                                                  std::span<const std::uint8_t> packet,
                                                                  std::uint32_t timestamp, std::uint8_t flags,
                                                                  e2ee::voice::VoiceGroupSession& group) {
  const auto header = audio_header(stream.participant, stream.sequence, timestamp, flags);
  ++stream.sequence;
  // The header is authenticated but not encrypted, so the receiver must pass exactly these bytes
  // as associated data; a changed timestamp or flag makes decryption fail.
  auto sealed = e2ee::voice::encrypt_media_frame(group, kAudioContext, packet, header);
  if (!sealed) return unexpected(MediaError::encryption_failed(std::move(sealed.error())));
  std::vector<std::uint8_t> datagram;
  datagram.reserve(header.size() + sealed->size());
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  return datagram;
}

}  // namespace orvanta::media
