// Frame keys without a group: key ids, the choice between the current and
// the previous epoch, every refusal with its text, and replay protection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee/voice/frame_keys.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::e2ee::voice {
namespace {

const Bytes kBase(16, 0x11);
const Bytes kOtherBase(16, 0x22);

// The identity is the text of 100 plus the leaf, so leaf 0 is "100" and a test can tell from the
// identity which leaf sent a frame.
std::map<std::uint32_t, Bytes> members(std::initializer_list<std::uint32_t> leaves) {
  std::map<std::uint32_t, Bytes> m;
  for (auto l : leaves) m.emplace(l, to_bytes(std::to_string(100 + l)));
  return m;
}

FrameKeys keys(std::uint64_t epoch, std::uint32_t own, const Bytes& base = kBase,
               std::map<std::uint32_t, Bytes> m = members({0, 1, 2, 3})) {
  auto k = FrameKeys::make(base, std::move(m), epoch, own);
  EXPECT_TRUE(k);
  return std::move(*k);
}

// A single rotation leaves the previous set empty, so such a ring opens frames of this one epoch
// only.
FrameKeyRing ring(std::uint64_t epoch, std::uint32_t own, const Bytes& base = kBase) {
  FrameKeyRing r;
  r.rotate(keys(epoch, own, base));
  return r;
}

// Key id and counter are read from the header without any key.
std::uint64_t kid_of(const Bytes& frame) { return sframe::parse_header(frame)->kid; }
std::uint64_t ctr_of(const Bytes& frame) { return sframe::parse_header(frame)->ctr; }

std::string text(const E2eeError& e) { return display_e2ee_error(e); }

TEST(FrameKeys, KeyIdsCarryContextLeafAndEpochBits) {
  // 3 * 16 + 18 % 16 = 48 + 2 = 0x32. The camera id below is 2 * 65536 + 16 + 21 % 16, which is
  // 0x20015.
  EXPECT_EQ(frame_key_id(kContextAudio, 3, 18), 0x32u);
  EXPECT_EQ(frame_key_id(kContextCamera, 1, 21), 0x20015u);

  struct Case {
    std::uint64_t context;
    std::uint32_t own;
    std::uint64_t epoch;
    std::uint64_t kid;
  };
  // The last row is the largest id that is accepted: 7 * 65536 + 4095 * 16 + 15 = 0x7FFFF. In the
  // row before it, epoch 16 contributes 0 to the low bits.
  const std::vector<Case> cases = {
      {kContextAudio, 3, 18, 0x32}, {kContextCamera, 1, 21, 0x20015}, {kContextScreen, 0, 15, 0x1000F},
      {kContextAudio, 4095, 16, 0xFFF0}, {7, 4095, 31, 0x7FFFF},
  };
  for (const auto& c : cases) {
    std::map<std::uint32_t, Bytes> m = members({0});
    // When the own leaf is 0, emplace keeps the existing entry. Encrypting does not read the
    // member map, so the identity makes no difference here.
    m.emplace(c.own, to_bytes("self"));
    FrameKeyRing r;
    r.rotate(keys(c.epoch, c.own, kBase, m));
    auto f = r.encrypt(c.context, to_bytes("x"), {});
    ASSERT_TRUE(f) << text(f.error());
    EXPECT_EQ(kid_of(*f), c.kid);
  }
}

TEST(FrameKeys, MembersOpenEachOthersFramesWithTheHeaderBound) {
  // Both rings hold the same base key and members and differ only in the own leaf. Each side
  // derives the same frame key from the key id, here 0 * 16 + 5 = 5 for frames from a.
  FrameKeyRing a = ring(5, 0), b = ring(5, 1);
  const auto header = audio_header(7, 1, 960, 0);
  const BytesView aad(header);
  const Bytes opus = to_bytes("opus packet");
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto f = a.encrypt(kContextAudio, opus, aad);
    ASSERT_TRUE(f);
    // The first frame of a context carries counter 0, and each further frame adds one.
    EXPECT_EQ(ctr_of(*f), i);
    auto d = b.decrypt(*f, aad);
    ASSERT_TRUE(d) << text(d.error());
    EXPECT_EQ(d->plaintext, opus);
    EXPECT_EQ(d->sender, to_bytes("100"));
    EXPECT_EQ(d->epoch, 5u);
    EXPECT_EQ(d->context, kContextAudio);
  }
  // Each context counts on its own.
  auto video = a.encrypt(kContextCamera, opus, {});
  EXPECT_EQ(ctr_of(*video), 0u);
  EXPECT_EQ(b.decrypt(*video, {})->context, kContextCamera);
}

TEST(FrameKeys, RefusalsHaveTheirTexts) {
  const Bytes body(32, 0);
  // Builds a frame by hand with a chosen key id, counter 0 and a body that was never encrypted.
  // The checks on the key id can thus be reached one by one, and a frame that passes them all
  // fails in SFrame.
  auto frame_with_kid = [&](std::uint64_t kid) { return concat(sframe::encode_header(kid, 0), body); };
  // Epoch 0 and own leaf 1 decide the ids below: 0x10 is the own leaf, 0x70 is leaf 7, which has
  // no member, and 0x20 is member 2. Id 0x80000 has epoch bits 0, so it passes the epoch choice
  // and is refused by the range check after it.
  FrameKeyRing r = ring(0, 1);
  FrameKeyRing empty;
  FrameKeyRing big;
  // make counts members, not leaf indexes, so two members pass although one sits at leaf 4096. The
  // refusal comes when that leaf asks for a sender.
  big.rotate(keys(0, 4096, kBase, members({0, 4096})));

  struct Case {
    const char* name;
    E2eeResult<DecryptedFrame> result;
    E2eeError::Kind kind;
    std::string text;
  };
  Case cases[] = {
      {"no keys", empty.decrypt(frame_with_kid(0), {}), E2eeError::Kind::NotMember,
       "nicht mehr Mitglied der Gruppe"},
      {"unreadable header", r.decrypt(Bytes{0x08}, {}), E2eeError::Kind::SFrame, ""},
      {"epoch bits of neither set", r.decrypt(frame_with_kid(5), {}), E2eeError::Kind::UnknownEpoch,
       "unbekannte Epoche (untere Bits 5)"},
      {"context 8", r.decrypt(frame_with_kid(0x80000), {}), E2eeError::Kind::InvalidKeyId,
       "ungültige Key-ID 0x80000"},
      {"own leaf", r.decrypt(frame_with_kid(0x10), {}), E2eeError::Kind::UnknownSender, "unbekannter Sprecher 1"},
      {"empty leaf", r.decrypt(frame_with_kid(0x70), {}), E2eeError::Kind::UnknownSender,
       "unbekannter Sprecher 7"},
      {"forged body", r.decrypt(frame_with_kid(0x20), {}), E2eeError::Kind::SFrame, ""},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.name;
    const std::string t = text(c.result.error());
    if (c.kind == E2eeError::Kind::SFrame) {
      // rfind with position 0 matches only at the start, which makes it a prefix test. The prefix
      // is 8 characters long, so the next check demands some detail after it.
      EXPECT_EQ(t.rfind("SFrame: ", 0), 0u) << c.name << ": " << t;
      EXPECT_GT(t.size(), 8u) << c.name;
    } else {
      EXPECT_EQ(t, c.text) << c.name;
    }
  }

  struct EncryptCase {
    const char* name;
    E2eeResult<Bytes> result;
    std::string text;
  };
  // Context 8 from leaf 1 in epoch 0 gives 8 * 65536 + 16 = 0x80010, above the limit of 0x7FFFF.
  EncryptCase sends[] = {
      {"no keys", empty.encrypt(kContextAudio, body, {}), "nicht mehr Mitglied der Gruppe"},
      {"own leaf 4096", big.encrypt(kContextAudio, body, {}), "Gruppe zu groß für die Key-ID"},
      {"context 8", r.encrypt(8, body, {}), "ungültige Key-ID 0x80010"},
  };
  for (auto& c : sends) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(text(c.result.error()), c.text) << c.name;
  }

  // Leaves 0 to 4095 are exactly 4096 members and still accepted; one more is refused. Empty
  // identities will do, since make does not look at them.
  std::map<std::uint32_t, Bytes> full;
  for (std::uint32_t l = 0; l < 4096; ++l) full.emplace(l, Bytes{});
  EXPECT_TRUE(FrameKeys::make(kBase, full, 0, 0));
  full.emplace(4096, Bytes{});
  auto too_many = FrameKeys::make(kBase, full, 0, 0);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(text(too_many.error()), "Gruppe zu groß für die Key-ID");
}

TEST(FrameKeys, EveryErrorKindHasItsText) {
  using K = E2eeError::Kind;
  // The number in an error is printed in decimal for epoch bits and leaves but in hex for key ids,
  // where the largest 64-bit value must come out whole.
  const std::vector<std::pair<E2eeError, std::string>> cases = {
      {E2eeError::mls("Wrong wire format"), "MLS: Wrong wire format"},
      {E2eeError::unexpected_message("Commit erwartet"), "unerwartete MLS-Nachricht: Commit erwartet"},
      {E2eeError::not_member(), "nicht mehr Mitglied der Gruppe"},
      {E2eeError::sframe(Error{Errc::Authentication, "tag"}), "SFrame: tag"},
      {E2eeError{K::UnknownEpoch, {}, 15}, "unbekannte Epoche (untere Bits 15)"},
      {E2eeError{K::UnknownSender, {}, 4095}, "unbekannter Sprecher 4095"},
      {E2eeError{K::InvalidKeyId, {}, 0xFFFFFFFFFFFFFFFF}, "ungültige Key-ID 0xffffffffffffffff"},
      {E2eeError::group_too_large(), "Gruppe zu groß für die Key-ID"},
  };
  for (const auto& [e, t] : cases) EXPECT_EQ(display_e2ee_error(e), t);
}

TEST(FrameKeys, ThePreviousEpochOpensUntilTheNextRotation) {
  FrameKeyRing a = ring(1, 0), b = ring(1, 1);
  // Encrypted before either ring rotates, so this frame carries epoch bits 1 and is opened later,
  // once by the previous set and once too late.
  const Bytes one = *a.encrypt(kContextAudio, to_bytes("epoch 1"), {});
  a.rotate(keys(2, 0, kOtherBase));
  b.rotate(keys(2, 1, kOtherBase));
  // The sender restarts at counter 0 in the new epoch.
  const Bytes two = *a.encrypt(kContextAudio, to_bytes("epoch 2"), {});
  EXPECT_EQ(ctr_of(two), 0u);
  EXPECT_EQ(kid_of(two), 2u);
  EXPECT_EQ(b.decrypt(two, {})->epoch, 2u);
  auto late = b.decrypt(one, {});
  ASSERT_TRUE(late) << text(late.error());
  EXPECT_EQ(late->epoch, 1u);

  // b now holds epochs 3 and 2. Epoch 3 reuses the base key of epoch 1, yet the old frame is
  // refused, because the epoch bits are matched before any key is tried.
  b.rotate(keys(3, 1, kBase));
  auto gone = b.decrypt(one, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(text(gone.error()), "unbekannte Epoche (untere Bits 1)");
  b.reset();
  EXPECT_EQ(b.decrypt(two, {}).error().kind, E2eeError::Kind::NotMember);
}

TEST(FrameKeys, EqualEpochBitsTryTheCurrentKeysOnly) {
  FrameKeyRing a = ring(1, 0), b = ring(1, 1);
  const Bytes old = *a.encrypt(kContextAudio, to_bytes("epoch 1"), {});
  // 17 % 16 is 1, the same bits as epoch 1. The frame is tried with the other base key of epoch 17
  // and fails authentication, although the previous set could have opened it.
  b.rotate(keys(17, 1, kOtherBase));
  auto r = b.decrypt(old, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eeError::Kind::SFrame);
}

TEST(FrameKeys, ReplaysAndCountersBehindTheWindowAreRefused) {
  FrameKeyRing a = ring(4, 0), b = ring(4, 1);
  std::vector<Bytes> frames;
  // The frames carry counters 0 to 101, two more than the window is wide, so the oldest can fall
  // behind it.
  for (int i = 0; i < 102; ++i) frames.push_back(*a.encrypt(kContextAudio, to_bytes("f"), {}));
  ASSERT_TRUE(b.decrypt(frames[1], {}));
  auto again = b.decrypt(frames[1], {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, E2eeError::Kind::SFrame);
  // Accepting counter 101 moves the window forward. Counter 50 is then 51 behind and still inside.
  ASSERT_TRUE(b.decrypt(frames[101], {}));
  // Counter 0 arrives 101 frames late: outside the window of 100.
  EXPECT_EQ(b.decrypt(frames[0], {}).error().kind, E2eeError::Kind::SFrame);
  // Within the window, out of order is fine.
  EXPECT_TRUE(b.decrypt(frames[50], {}));
  // A frame that failed authentication does not use up its counter.
  Bytes forged = frames[60];
  // One flipped bit in the last byte breaks the frame and leaves its header, and with it the
  // counter, as it was.
  forged.back() ^= 1;
  EXPECT_FALSE(b.decrypt(forged, {}));
  EXPECT_TRUE(b.decrypt(frames[60], {}));
}

}  // namespace
}  // namespace orvanta::e2ee::voice
