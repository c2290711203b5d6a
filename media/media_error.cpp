/*
 * Turns a media error into the German text for the log, reading just the fields that belong to the
 * error's kind.
 */
#include "media/media_error.hpp"

#include "media/sample_pipeline.hpp"

namespace orvanta::media {

std::string display_media_error(const MediaError& e) {
  using K = MediaError::Kind;
  switch (e.kind) {
    case K::Opus: return "Opus: " + e.message;
    case K::Encryption: return "Verschlüsselung: " + e2ee::display_e2ee_error(e.encryption);
    case K::Packet: return "Paketformat: " + display_datagram_error(e.packet);
    case K::NoMediaPacket: return "kein Media-Paket";
    case K::FrameSize:
      return "Frame hat " + std::to_string(e.count) + " statt " + std::to_string(kFrameSamples) + " Samples";
    case K::InvalidVideo: return "ungültiges Videobild";
    case K::VideoTooLarge: return "Videobild mit " + std::to_string(e.count) + " Byte ist zu groß";
    case K::OtherSpeaker: return "Stream " + std::to_string(e.count) + " gehört zu einem anderen Sprecher";
  }
  // Reached only when kind holds no declared value, since each case returns. Without a default,
  // compilers can warn about a new kind that has no text.
  return {};
}

}  // namespace orvanta::media
