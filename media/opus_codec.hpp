// The Opus encoder and decoder of the voice path: 48 kHz mono, one 960-sample
// frame per call, in-band forward error correction on the sending side and
// its recovery or concealment on the receiving side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "media/media_error.hpp"
#include "media/sample_pipeline.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace orvanta::media {

inline constexpr std::int32_t kOpusBitrate = 32000;
inline constexpr int kOpusExpectedLossPercent = 5;
inline constexpr std::size_t kOpusPacketBuffer = 1000;

class AudioEncoder {
 public:
  // VoIP mode, 32000 bit/s, 5 % expected loss, in-band FEC on.
  static Result<AudioEncoder, MediaError> create();

  // Encodes exactly 960 samples into `out` (zero-filled first, at most 1000
  // bytes used) and returns the packet's length.
  Result<std::size_t, MediaError> encode(std::span<const float> frame, std::span<std::uint8_t> out);
  // The voice session tunes this from the loss it measures.
  Result<void, MediaError> set_expected_loss(int percent);

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  explicit AudioEncoder(::OpusEncoder* e) : enc_(e) {}
  std::unique_ptr<::OpusEncoder, Free> enc_;
};

class AudioDecoder {
 public:
  static Result<AudioDecoder, MediaError> create();
  // One call of the codec; `fec` reads the forward error correction data of
  // the packet (the frame before it). Returns the sample count.
  Result<std::size_t, MediaError> decode(std::span<const std::uint8_t> packet, bool fec, std::span<float> out);
  // Conceals one lost frame.
  Result<std::size_t, MediaError> conceal(std::span<float> out);

 private:
  struct Free {
    void operator()(::OpusDecoder* d) const;
  };
  explicit AudioDecoder(::OpusDecoder* d) : dec_(d) {}
  std::unique_ptr<::OpusDecoder, Free> dec_;
};

using PacketView = std::span<const std::uint8_t>;

// The samples of one frame: from its packet when there is one, else from
// the next packet's forward error correction data (or concealment where it
// carries none), else concealed. Always 960 samples; what the codec did not
// fill is silence.
Result<Frame, MediaError> decode_audio_packet(AudioDecoder& decoder, std::optional<PacketView> packet,
                                              std::optional<PacketView> next);

}  // namespace orvanta::media
