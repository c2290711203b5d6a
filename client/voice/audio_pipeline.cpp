/*
 * Turns one captured frame into sealed datagrams and sends them. Sending takes two passes over the
 * same buffers: every packet is sealed first, and only then does the first one go out, so a
 * failure partway sends nothing. The buffers are reused from frame to frame, and the sequence
 * number runs on across calls.
 */
#include "client/voice/audio_pipeline.hpp"

#include <algorithm>

#include "e2ee/sframe.hpp"
#include "media/audio_packet.hpp"
#include "media/log.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {

Result<AudioPipeline, media::MediaError> AudioPipeline::create(std::uint32_t participant,
                                                               const media::SendSettings& settings) {
  auto chain = media::AudioSendChain::create(settings);
  if (!chain) return unexpected(std::move(chain.error()));
  AudioPipeline pipeline(std::move(*chain), participant);
  // `send_frame` indexes these buffers by packet without a bounds check, so there must be one for
  // each packet a frame can yield: the pre-roll plus the current one.
  pipeline.sealed_.resize(media::AudioSendChain::kPreRoll + 1);
  // Reserving the largest size up front lets the later resizes work without allocating while audio
  // is running.
  for (auto& d : pipeline.sealed_) d.reserve(kAudioHeaderSize + e2ee::sframe::protected_size(media::kOpusPacketBuffer));
  return pipeline;
}

Result<bool, media::MediaError> AudioPipeline::send_frame(std::span<const float> frame, const CaptureState& capture,
                                                          e2ee::voice::FrameKeyRing& keys, const DatagramSend& send,
                                                          MediaCounters& counters) {
  auto fail = [](media::MediaError e) -> Result<bool, media::MediaError> {
    // The text has to be made before the error is moved out on the next line.
    media::log_line(LogLevel::warning, "Voice senden: " + media::display_media_error(e));
    return unexpected(std::move(e));
  };
  auto outcome = chain_.process(frame, capture.push_to_talk_pressed, capture.muted);
  if (!outcome) return fail(std::move(outcome.error()));
  const std::size_t count = outcome->packets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const media::EncodedAudio& packet = outcome->packets[i];
    // The 16-bit number wraps from 65535 to 0; `extend_sequence` on the receiving side unwraps it
    // by signed difference.
    const auto header = audio_header(participant_, sequence_, packet.timestamp, packet.last ? media::kAudioLastFlag : 0);
    // The number is taken also when sealing fails, so that a receiver
    // never sees one number on two different frames.
    ++sequence_;
    auto& datagram = sealed_[i];
    datagram.resize(kAudioHeaderSize + e2ee::sframe::protected_size(packet.packet.size()));
    std::copy(header.begin(), header.end(), datagram.begin());
    auto n = keys.encrypt_into(e2ee::voice::kContextAudio, packet.packet, header, datagram.data() + kAudioHeaderSize,
                               datagram.size() - kAudioHeaderSize);
    // Numbers already taken stay used: if the second of three packets starting at 10 fails, 10 and
    // 11 are never sent and the next frame starts at 12.
    if (!n) return fail(media::MediaError::encryption_failed(std::move(n.error())));
    // The buffer was sized for the upper bound; cutting it to the bytes written keeps leftovers
    // out of the datagram.
    datagram.resize(kAudioHeaderSize + *n);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (send(sealed_[i])) counters.sent_bytes += sealed_[i].size();
  // True means packets were produced, even if sending them failed; failed sends only go uncounted
  // in `sent_bytes`.
  return count > 0;
}

}  // namespace orvanta::client
