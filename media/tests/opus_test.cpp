/*
 * Encodes synthetic frames to Opus packets, decodes them and checks the sound, the handling of
 * losses and the error texts. A decode call gets two optional packets, the one due and the one
 * after it, and which of them are present separates ordinary decoding, recovery from the next
 * packet and concealment. Encoder and decoder carry state from frame to frame, so packets go
 * through in order and each strategy under comparison has its own decoder.
 */
#include "media/opus_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/gain.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

using Packet = std::vector<std::uint8_t>;

// One encoder takes all the frames in order, so its state runs on as in a live stream. Each packet
// starts at full buffer size and is cut to the length the encoder returns.
std::vector<Packet> encode_all(const std::vector<Frame>& frames) {
  auto enc = AudioEncoder::create();
  EXPECT_TRUE(enc);
  std::vector<Packet> out;
  for (const auto& f : frames) {
    Packet p(kOpusPacketBuffer);
    auto n = enc->encode(f, p);
    EXPECT_TRUE(n);
    EXPECT_GT(*n, 0u);
    EXPECT_LE(*n, kOpusPacketBuffer);
    p.resize(*n);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Frame> speech_frames(std::size_t n) {
  test::SpeechSource s(0.002f);
  std::vector<Frame> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(s.frame());
  return out;
}

// Mean squared difference of two frames in dB.
double difference_db(const Frame& a, const Frame& b) {
  // Needs b to be at least as long as a. The mean is floored at 1e-12, so identical frames give
  // -120 dB instead of the logarithm of zero.
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
  return 10.0 * std::log10(std::max(sum / static_cast<double>(a.size()), 1e-12));
}

// `n` frames of a continuous tone at amplitude 0.3.
std::vector<Frame> tone_frames(std::size_t n, double hz) {
  std::vector<Frame> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(test::tone_frame(0.3f, hz, k * kFrameSamples));
  return out;
}

// Compares levels, not samples, because the codec delays the signal and does not keep its exact
// waveform.
TEST(Opus, RoundTripGivesFrameSizedOutputThatFollowsTheInput) {
  auto in = tone_frames(25, 440.0);
  auto packets = encode_all(in);
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec);
  std::vector<Frame> out;
  for (const auto& p : packets) {
    auto f = decode_audio_packet(*dec, PacketView(p), std::nullopt);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), kFrameSamples);
    out.push_back(std::move(*f));
  }
  // The decoded tone keeps its level once the codec has settled.
  EXPECT_NEAR(frame_level_dbfs(out.back()), frame_level_dbfs(in.back()), 1.5);
}

TEST(Opus, ForwardErrorCorrectionRecoversALostFrameBetterThanConcealment) {
  auto frames = speech_frames(100);
  auto packets = encode_all(frames);
  // The first decoder gets every packet and supplies the reference. Measuring against its output
  // instead of the input keeps ordinary coding loss out of the comparison.
  auto whole = AudioDecoder::create();
  auto fec = AudioDecoder::create();
  auto plc = AudioDecoder::create();
  ASSERT_TRUE(whole && fec && plc);
  double fec_sum = 0.0, plc_sum = 0.0;
  int lost_count = 0;
  // Stops one short of the end because each round needs the following packet: 100 packets give 99
  // rounds.
  for (std::size_t k = 0; k + 1 < packets.size(); ++k) {
    auto reference = decode_audio_packet(*whole, PacketView(packets[k]), std::nullopt);
    ASSERT_TRUE(reference);
    // Every seventh frame in a voiced stretch is lost; one decoder has the
    // next packet at hand, the other has nothing.
    const bool lost = k >= 20 && k % 7 == 0 && frame_level_dbfs(frames[k]) > -25.0f;
    // Left empty for a lost frame, which is how the decode call learns of the loss.
    std::optional<PacketView> own;
    if (!lost) own = PacketView(packets[k]);
    auto a = decode_audio_packet(*fec, own, PacketView(packets[k + 1]));
    auto b = decode_audio_packet(*plc, own, std::nullopt);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), kFrameSamples);
    ASSERT_EQ(b->size(), kFrameSamples);
    // Received frames are still decoded by both, to keep their state in step with the stream up to
    // the next loss.
    if (!lost) continue;
    ++lost_count;
    const double fec_db = difference_db(*a, *reference), plc_db = difference_db(*b, *reference);
    fec_sum += fec_db;
    plc_sum += plc_db;
    // The recovered frame is the received one's low band: never further off
    // than a guess.
    EXPECT_LT(fec_db, plc_db + 1.0) << "frame " << k;
  }
  // Must come before the averages: it rules out a division by zero and a verdict resting on one or
  // two frames.
  ASSERT_GE(lost_count, 3);
  // A single frame may be up to 1 dB worse than concealment, but the average must be more than 3
  // dB better: with concealment at -20 dB, recovery has to lie below -23 dB.
  EXPECT_LT(fec_sum / lost_count + 3.0, plc_sum / lost_count)
      << "FEC " << fec_sum / lost_count << " dB, concealment " << plc_sum / lost_count << " dB from the received frames";
}

TEST(Opus, ConcealmentFillsAMissingFrameWithSound) {
  auto packets = encode_all(tone_frames(10, 300.0));
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec);
  // Gives the decoder a steady tone to continue; concealment builds on what was decoded before.
  for (const auto& p : packets) ASSERT_TRUE(decode_audio_packet(*dec, PacketView(p), std::nullopt));
  auto hidden = decode_audio_packet(*dec, std::nullopt, std::nullopt);
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->size(), kFrameSamples);
  EXPECT_GT(frame_level_dbfs(*hidden), -30.0);
  // A packet of no bytes goes to the ordinary decode, which conceals too.
  auto empty = decode_audio_packet(*dec, PacketView(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kFrameSamples);
}

TEST(Opus, FreshDecoderConcealsSilence) {
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec);
  auto f = decode_audio_packet(*dec, std::nullopt, std::nullopt);
  ASSERT_TRUE(f);
  // Exact comparison: with no history to extend, the output is pure zeros, not merely quiet.
  EXPECT_EQ(*f, Frame(kFrameSamples, 0.0f));
}

TEST(Opus, FailuresCarryTheCodecsText) {
  auto enc = AudioEncoder::create();
  ASSERT_TRUE(enc);
  Packet out(kOpusPacketBuffer);
  // 100 samples instead of kFrameSamples; the text names both numbers.
  auto short_frame = enc->encode(Frame(100, 0.0f), out);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(display_media_error(short_frame.error()), "Frame hat 100 statt 960 Samples");

  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec);
  // A frame length code 3 packet that claims 63 frames of 20 ms: more
  // audio than one packet may hold.
  const Packet bad{0x0b, 0xff, 0x00};
  // 63 frames of 20 ms make 1260 ms, while Opus allows 120 ms in a packet.
  auto r = decode_audio_packet(*dec, PacketView(bad), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MediaError::Kind::Opus);
  // Only the prefix is fixed here, since the rest of the text comes from the codec library.
  EXPECT_EQ(display_media_error(r.error()).rfind("Opus: ", 0), 0u) << display_media_error(r.error());

  // The loss is a percentage, so 101 is refused.
  EXPECT_FALSE(enc->set_expected_loss(101));
  EXPECT_TRUE(enc->set_expected_loss(20));
}

TEST(MediaError, DisplayTexts) {
  struct Case {
    MediaError e;
    std::string text;
  };
  // Errors that wrap another error build their expected text with the inner display function, so
  // this table pins only the prefix and not the inner wording.
  const Case cases[] = {
      {MediaError::opus("invalid argument"), "Opus: invalid argument"},
      {MediaError::bad_packet(DatagramError{DatagramError::Kind::TooShort, 3}),
       "Paketformat: " + display_datagram_error(DatagramError{DatagramError::Kind::TooShort, 3})},
      {MediaError::no_media_packet(), "kein Media-Paket"},
      {MediaError::frame_size(100), "Frame hat 100 statt 960 Samples"},
      {MediaError::invalid_video(), "ungültiges Videobild"},
      {MediaError::video_too_large(77400001), "Videobild mit 77400001 Byte ist zu groß"},
      {MediaError::other_speaker(12), "Stream 12 gehört zu einem anderen Sprecher"},
      {MediaError::encryption_failed(e2ee::E2eeError::not_member()),
       "Verschlüsselung: " + e2ee::display_e2ee_error(e2ee::E2eeError::not_member())},
  };
  for (const auto& c : cases) EXPECT_EQ(display_media_error(c.e), c.text);
}

}  // namespace
}  // namespace orvanta::media
