// Shared pieces of the voice audio tests: two members' frame keys of one
// epoch, sealed audio datagrams, tones and their levels, and a playback sink
// whose ring the test drains itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "e2ee/voice/frame_keys.hpp"
#include "media/opus_codec.hpp"
#include "media/sample_pipeline.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client::testing {

inline e2ee::Bytes text_bytes(std::string_view s) { return e2ee::Bytes(s.begin(), s.end()); }

// The frame keys of one epoch as the member at `own_leaf` holds them; leaf
// 0 is user "7", leaf 1 user "9", leaf 2 an identity that is no number.
inline e2ee::voice::FrameKeyRing member_keys(std::uint32_t own_leaf) {
  e2ee::voice::FrameKeyRing ring;
  auto keys = e2ee::voice::FrameKeys::make(e2ee::Bytes(16, 0x5A),
                                           {{0, text_bytes("7")}, {1, text_bytes("9")}, {2, text_bytes("bot")}},
                                           3, own_leaf);
  ring.rotate(std::move(*keys));
  return ring;
}

// An audio datagram as a sender with `keys` makes it.
inline std::vector<std::uint8_t> seal_audio(e2ee::voice::FrameKeyRing& keys, std::uint32_t stream,
                                            std::uint16_t sequence, std::uint32_t timestamp, std::uint8_t flags,
                                            const std::vector<std::uint8_t>& payload) {
  const auto header = audio_header(stream, sequence, timestamp, flags);
  auto sealed = keys.encrypt(e2ee::voice::kContextAudio, payload, header);
  std::vector<std::uint8_t> d(header.begin(), header.end());
  d.insert(d.end(), sealed->begin(), sealed->end());
  return d;
}

// A sine frame of 960 samples at `hz`, continuing from sample `start`.
inline media::Frame tone(double hz, double amplitude, std::size_t start = 0) {
  media::Frame f(media::kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000.0));
  return f;
}

// A 1 kHz frame (20 whole periods) whose level is `dbfs`.
inline media::Frame frame_at(double dbfs) { return tone(1000.0, std::sqrt(2.0 * std::pow(10.0, dbfs / 10.0))); }

// An Opus packet of a tone frame, for buffers that must decode.
inline std::vector<std::uint8_t> opus_packet(media::AudioEncoder& enc, double amplitude = 0.3, std::size_t start = 0) {
  std::vector<std::uint8_t> out(media::kOpusPacketBuffer);
  auto f = tone(440.0, amplitude, start);
  auto n = enc.encode(f, out);
  out.resize(*n);
  return out;
}

// A 48 kHz playback sink and the consumer end of its ring.
struct TestSink {
  media::SharedPlaybackSink shared;
  media::RingConsumer drain;
  TestSink() {
    auto [producer, consumer] = media::make_ring(media::playback_ring_samples(48000));
    shared.sink.ring = std::move(producer);
    shared.sink.rate = 48000;
    shared.sink.resampler = media::playback_resampler(48000);
    drain = std::move(consumer);
  }
  std::vector<float> take(std::size_t n) {
    std::vector<float> out(n);
    out.resize(drain.pop(out));
    return out;
  }
};

// The strongest frequency of `samples` between 50 and 2000 Hz, in 5 Hz steps
// (a Goertzel scan).
inline double dominant_hz(const std::vector<float>& samples) {
  double best_hz = 0, best = -1;
  for (double hz = 50; hz <= 2000; hz += 5) {
    const double w = 2 * std::numbers::pi * hz / 48000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
      const double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > best) best = power, best_hz = hz;
  }
  return best_hz;
}

}  // namespace orvanta::client::testing
