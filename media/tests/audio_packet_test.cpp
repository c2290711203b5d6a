/*
 * Tests sealing audio packets into datagrams by a round trip: one member of a two-member voice
 * group seals, the datagram is parsed, and the other member opens it. Each test builds its own
 * group, so no session state passes between them. Together they pin down that the header is
 * protected along with the payload and that each attempt to seal uses up a sequence number.
 */
#include "media/audio_packet.hpp"

#include <gtest/gtest.h>

#include "media/audio_send.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

namespace voice = e2ee::voice;

struct Members {
  voice::VoiceGroupSession sender, receiver;
};

// A voice group of two: the sender created it and added the receiver.
Members two_members() {
  std::optional<voice::VoiceIdentity> pending;
  auto a = voice::create_voice_group(pending, 5, 1);
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(a);
  auto id = voice::new_voice_identity(2);
  EXPECT_TRUE(id);
  auto kp = voice::build_voice_key_package(*id);
  EXPECT_TRUE(kp);
  auto commit = voice::add_voice_members(*a, 2, {*kp});
  EXPECT_TRUE(commit && commit->welcome);
  auto b = voice::join_voice_group(std::move(*id), *commit->welcome);
  EXPECT_TRUE(b);
  return {std::move(*a), std::move(*b)};
}

TEST(AudioPacket, ChainOutputSealsIntoDatagramsTheGroupOpens) {
  auto [g, other] = two_members();
  auto chain = AudioSendChain::create({GateKind::always_open, -45.0f, false, false});
  ASSERT_TRUE(chain);
  // Starts two short of the 16-bit limit so that three packets cross the wrap to 0.
  AudioStream stream{7, 65534};
  std::vector<std::uint16_t> sequences;
  for (int k = 0; k < 3; ++k) {
    auto out = chain->process(test::tone_frame(0.2f, 440.0, static_cast<std::size_t>(k) * kFrameSamples));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->packets.size(), 1u);
    const auto& p = out->packets[0];
    auto d = seal_audio_datagram(stream, p.packet, p.timestamp, p.last ? kAudioLastFlag : 0, g);
    ASSERT_TRUE(d);
    auto parsed = parse_media_datagram(*d);
    ASSERT_TRUE(parsed);
    const auto* audio = std::get_if<media_packet::Audio>(&*parsed);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->stream, 7u);
    EXPECT_EQ(audio->timestamp, static_cast<std::uint32_t>(k) * 960u);
    EXPECT_EQ(audio->flags, 0u);
    sequences.push_back(audio->sequence);
    auto opened = voice::decrypt_media_frame(other, audio->payload, audio->header);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->context, 0u);
    EXPECT_EQ(opened->plaintext, p.packet);
  }
  EXPECT_EQ(sequences, (std::vector<std::uint16_t>{65534, 65535, 0}));
}

TEST(AudioPacket, ChangedHeaderDoesNotOpen) {
  auto [g, other] = two_members();
  AudioStream stream{7, 0};
  const std::vector<std::uint8_t> packet{1, 2, 3};
  // The untouched second round shows that the refusal comes from the changed byte and that a
  // failed opening does not spoil the receiver's session.
  for (bool tamper : {true, false}) {
    auto d = seal_audio_datagram(stream, packet, 960, kAudioLastFlag, g);
    ASSERT_TRUE(d);
    // The flag was set when sealing, so the XOR clears it. The datagram still parses; only
    // decryption notices.
    if (tamper) (*d)[11] ^= kAudioLastFlag;  // the flags byte
    auto parsed = parse_media_datagram(*d);
    ASSERT_TRUE(parsed);
    const auto& audio = std::get<media_packet::Audio>(*parsed);
    EXPECT_EQ(voice::decrypt_media_frame(other, audio.payload, audio.header).has_value(), !tamper);
  }
}

TEST(AudioPacket, FailedEncryptionStillUsesUpTheSequenceNumber) {
  auto [g, other] = two_members();
  g.group.reset();  // no longer a member
  AudioStream stream{1, 9};
  const std::vector<std::uint8_t> packet{1};
  auto d = seal_audio_datagram(stream, packet, 0, 0, g);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, MediaError::Kind::Encryption);
  // rfind from position 0 is a prefix test, which leaves the rest of the message free.
  EXPECT_EQ(display_media_error(d.error()).rfind("Verschlüsselung: ", 0), 0u);
  // The number moves from 9 to 10 although no datagram came out.
  EXPECT_EQ(stream.sequence, 10u);
}

}  // namespace
}  // namespace orvanta::media
