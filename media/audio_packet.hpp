// The audio datagram around one Opus packet: the 12-byte header (type,
// stream, sequence, timestamp, flags) and the packet encrypted under the
// voice group's frame keys with that header as authenticated data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "e2ee/voice/voice_group.hpp"
#include "media/media_error.hpp"

namespace orvanta::media {

// One sender's numbering: its participant number (the datagrams' stream)
// and the sequence number of its next packet.
struct AudioStream {
  std::uint32_t participant = 0;
  std::uint16_t sequence = 0;
};

inline constexpr std::uint8_t kAudioLastFlag = 1;  // the last frame of a talk spurt

// Takes the stream's next sequence number (wrapping from 65535 to 0), also
// when the encryption then fails, so that a receiver never sees a number
// twice.
Result<std::vector<std::uint8_t>, MediaError> seal_audio_datagram(AudioStream& stream,
                                                                  std::span<const std::uint8_t> packet,
                                                                  std::uint32_t timestamp, std::uint8_t flags,
                                                                  e2ee::voice::VoiceGroupSession& group);

}  // namespace orvanta::media
