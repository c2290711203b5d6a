/*
 * Wraps libopus for single frames of 960 mono samples. Encoder and decoder each own their codec
 * state, and negative return codes become MediaError values. That state carries over from frame to
 * frame, so one object serves one stream, in frame order. On the receiving side
 * decode_audio_packet chooses between normal decoding, recovery and concealment.
 */
#include "media/opus_codec.hpp"

#include <opus.h>

#include <algorithm>

namespace orvanta::media {

namespace {

MediaError opus_error(int code) { return MediaError::opus(opus_strerror(code)); }

}  // namespace

void AudioEncoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
void AudioDecoder::Free::operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }

Result<AudioEncoder, MediaError> AudioEncoder::create() {
  int err = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(kEngineRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || raw == nullptr) return unexpected(opus_error(err));
  // Owned from here on, so a setting that fails below destroys the encoder on return.
  AudioEncoder enc(raw);
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(kOpusBitrate)); rc != OPUS_OK) return unexpected(opus_error(rc));
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(kOpusExpectedLossPercent)); rc != OPUS_OK)
    return unexpected(opus_error(rc));
  // libopus adds recovery data only when the expected loss is above zero, so this setting relies
  // on the one before it.
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1)); rc != OPUS_OK) return unexpected(opus_error(rc));
  return enc;
}

Result<std::size_t, MediaError> AudioEncoder::encode(std::span<const float> frame, std::span<std::uint8_t> out) {
  if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
  // A 400-byte buffer gives room 400, a 4000-byte one gives 1000; bytes past room stay untouched.
  const std::size_t room = std::min(out.size(), kOpusPacketBuffer);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(room), std::uint8_t{0});
  const opus_int32 n = opus_encode_float(enc_.get(), frame.data(), static_cast<int>(kFrameSamples), out.data(),
                                         static_cast<opus_int32>(room));
  if (n < 0) return unexpected(opus_error(n));
  return static_cast<std::size_t>(n);
}

Result<void, MediaError> AudioEncoder::set_expected_loss(int percent) {
  if (int rc = opus_encoder_ctl(enc_.get(), OPUS_SET_PACKET_LOSS_PERC(percent)); rc != OPUS_OK)
    return unexpected(opus_error(rc));
  return {};
}

Result<AudioDecoder, MediaError> AudioDecoder::create() {
  int err = OPUS_OK;
  ::OpusDecoder* raw = opus_decoder_create(kEngineRate, 1, &err);
  if (err != OPUS_OK || raw == nullptr) return unexpected(opus_error(err));
  return AudioDecoder(raw);
}

Result<std::size_t, MediaError> AudioDecoder::decode(std::span<const std::uint8_t> packet, bool fec,
                                                     std::span<float> out) {
  // A null packet tells libopus that the frame was lost, so an empty packet is concealed. The
  // sample limit keeps the codec from writing past out.
  const int n = opus_decode_float(dec_.get(), packet.empty() ? nullptr : packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.data(),
                                  static_cast<int>(std::min(out.size(), kFrameSamples)), fec ? 1 : 0);
  if (n < 0) return unexpected(opus_error(n));
  return static_cast<std::size_t>(n);
}

Result<std::size_t, MediaError> AudioDecoder::conceal(std::span<float> out) {
  const int n = opus_decode_float(dec_.get(), nullptr, 0, out.data(),
                                  static_cast<int>(std::min(out.size(), kFrameSamples)), 0);
  if (n < 0) return unexpected(opus_error(n));
  return static_cast<std::size_t>(n);
}

Result<Frame, MediaError> decode_audio_packet(AudioDecoder& decoder, std::optional<PacketView> packet,
                                              std::optional<PacketView> next) {
  Frame out(kFrameSamples, 0.0f);
  Result<std::size_t, MediaError> got = std::size_t{0};
  // The frame's own packet wins. When next is used, it yields just the lost frame before it, and
  // must be passed again as packet for its own frame.
  if (packet) got = decoder.decode(*packet, false, out);
  else if (next) got = decoder.decode(*next, true, out);
  else got = decoder.conceal(out);
  if (!got) return unexpected(std::move(got.error()));
  // If the codec returns 480 samples, indexes 480 to 959 are set to zero.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(*got, kFrameSamples)), out.end(), 0.0f);
  return out;
}

}  // namespace orvanta::media
