/*
 * Runs HPKE through the RFC 9180 vectors and then through behaviour the vectors do not show. A
 * suite gives an Hpke object; the sender encapsulates to the receiver's public key and gets enc
 * and a shared secret, the receiver recovers that secret from enc, and the key schedule turns it
 * into a context for sealing, opening and exporting. Both contexts count messages, and an open
 * succeeds only at the sequence number used to seal.
 */
#include <gtest/gtest.h>

#include "e2ee/hpke.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::hpke {
namespace {

using testing::hx;

TEST(E2eeHpke, Rfc9180Vectors) {
  auto vectors = testing::load_vectors("hpke/rfc9180-appendix-a.json");
  testing::Tally tally("hpke/rfc9180-appendix-a.json");
  int x25519_base_auth = 0;
  for (const auto& v : vectors) {
    Suite suite{v["kem_id"].get<std::uint16_t>(), v["kdf_id"].get<std::uint16_t>(), v["aead_id"].get<std::uint16_t>()};
    const auto mode = static_cast<Mode>(v["mode"].get<int>());
    SCOPED_TRACE(v["suite_name"].get<std::string>() + " mode " + std::to_string(int(mode)));
    // Vectors for other suites are recorded as skipped, not failed. The count after the loop
    // guards against too much being skipped.
    if (!supported(suite)) {
      tally.skipped("kem " + std::to_string(suite.kem));
      continue;
    }
    auto hpke = Hpke::create(suite);
    ASSERT_TRUE(hpke);

    auto eph = hpke->derive_key_pair(hx(v["ikmE"]));
    auto rcp = hpke->derive_key_pair(hx(v["ikmR"]));
    ASSERT_TRUE(eph && rcp);
    EXPECT_EQ(eph->priv, hx(v["skEm"]));
    EXPECT_EQ(eph->pub, hx(v["pkEm"]));
    EXPECT_EQ(rcp->priv, hx(v["skRm"]));
    EXPECT_EQ(rcp->pub, hx(v["pkRm"]));
    // Stays empty unless the vector has sender key material; the calls below then pass a null
    // sender key and an empty sender public key, which means no sender authentication.
    std::optional<KeyPair> snd;
    if (v.contains("ikmS")) {
      auto s = hpke->derive_key_pair(hx(v["ikmS"]));
      ASSERT_TRUE(s);
      EXPECT_EQ(s->priv, hx(v["skSm"]));
      EXPECT_EQ(s->pub, hx(v["pkSm"]));
      snd = *s;
    }

    Bytes info = hx(v["info"]);
    Bytes psk = v.contains("psk") ? hx(v["psk"]) : Bytes{};
    Bytes psk_id = v.contains("psk_id") ? hx(v["psk_id"]) : Bytes{};
    Inputs in{info, psk, psk_id};

    // Handing in the ephemeral pair takes the randomness out of encapsulation, so enc and the
    // shared secret can be compared with the vector.
    auto encap = hpke->encap(rcp->pub, snd ? &*snd : nullptr, &*eph);
    ASSERT_TRUE(encap);
    EXPECT_EQ(encap->enc, hx(v["enc"]));
    EXPECT_EQ(encap->shared_secret, hx(v["shared_secret"]));
    auto decap = hpke->decap(hx(v["enc"]), rcp->priv, snd ? BytesView(snd->pub) : BytesView{});
    ASSERT_TRUE(decap);
    EXPECT_EQ(*decap, hx(v["shared_secret"]));

    // The schedule is checked on its own with its inner values, so a mismatch shows which step
    // went wrong. The setup calls below only show the finished contexts.
    auto ks = hpke->key_schedule(mode, encap->shared_secret, in);
    ASSERT_TRUE(ks);
    EXPECT_EQ(ks->key_schedule_context, hx(v["key_schedule_context"]));
    EXPECT_EQ(ks->secret, hx(v["secret"]));
    EXPECT_EQ(ks->key, hx(v["key"]));
    EXPECT_EQ(ks->base_nonce, hx(v["base_nonce"]));
    EXPECT_EQ(ks->exporter_secret, hx(v["exporter_secret"]));

    // No mode is passed here: it has to follow from whether a PSK and a sender key are present,
    // and the ciphertexts below fail to match if it comes out wrong.
    auto sender = hpke->setup_sender(rcp->pub, in, snd ? &*snd : nullptr, &*eph);
    auto receiver = hpke->setup_receiver(hx(v["enc"]), rcp->priv, in, snd ? BytesView(snd->pub) : BytesView{});
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(sender->enc, hx(v["enc"]));
    for (const auto& e : v["encryptions"]) {
      auto seq = e["sequence_number"].get<std::uint64_t>();
      // The listed sequence numbers need not be consecutive, so both contexts are moved to the
      // wanted number before each message.
      sender->context.set_sequence(seq);
      receiver->set_sequence(seq);
      EXPECT_EQ(sender->context.nonce(seq), hx(e["nonce"]));
      auto ct = sender->context.seal(hx(e["aad"]), hx(e["pt"]));
      ASSERT_TRUE(ct);
      EXPECT_EQ(*ct, hx(e["ct"])) << "seq " << seq;
      auto pt = receiver->open(hx(e["aad"]), hx(e["ct"]));
      ASSERT_TRUE(pt) << "seq " << seq;
      EXPECT_EQ(*pt, hx(e["pt"]));
    }
    for (const auto& x : v["exports"]) {
      auto out = receiver->export_secret(hx(x["exporter_context"]), x["L"].get<std::size_t>());
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, hx(x["exported_value"]));
    }
    if (suite.kem == kKemX25519 && (mode == Mode::Base || mode == Mode::Auth)) ++x25519_base_auth;
    tally.ran();
  }
  // Three suites in two modes give 6. The check fails if supported() starts to refuse one of them,
  // which the loop would otherwise pass over.
  EXPECT_EQ(x25519_base_auth, 6) << "base and auth vectors of the three X25519 suites";
}

// Member order matters: r is generated with hpke, so hpke must be declared and initialised first.
struct E2eeHpkeFixture : ::testing::Test {
  Hpke hpke = *Hpke::create(Suite{});
  KeyPair r = *hpke.generate_key_pair();
};

TEST_F(E2eeHpkeFixture, SealedMessagesOpenInOrderOnly) {
  auto s = hpke.setup_sender(r.pub, {to_bytes("info"), {}, {}});
  ASSERT_TRUE(s);
  auto c1 = s->context.seal({}, to_bytes("one"));
  auto c2 = s->context.seal({}, to_bytes("two"));
  auto rc = hpke.setup_receiver(s->enc, r.priv, {to_bytes("info"), {}, {}});
  ASSERT_TRUE(c1 && c2 && rc);
  // c2 was sealed at sequence 1 while the receiver still stands at 0, so the nonces differ.
  // Because the failure leaves the count at 0, c1 and then c2 open afterwards.
  EXPECT_FALSE(rc->open({}, *c2)) << "second message with the first nonce";
  EXPECT_EQ(rc->sequence(), 0u) << "a failed open does not use up a sequence number";
  EXPECT_EQ(*rc->open({}, *c1), to_bytes("one"));
  EXPECT_EQ(*rc->open({}, *c2), to_bytes("two"));
}

TEST_F(E2eeHpkeFixture, ReceiverWithOtherInputsCannotOpen) {
  auto sealed = hpke.seal(r.pub, to_bytes("info"), to_bytes("aad"), to_bytes("secret"));
  ASSERT_TRUE(sealed);
  auto other = *hpke.generate_key_pair();
  EXPECT_FALSE(hpke.open(sealed->enc, r.priv, to_bytes("info2"), to_bytes("aad"), sealed->ct));
  EXPECT_FALSE(hpke.open(sealed->enc, r.priv, to_bytes("info"), to_bytes("aaX"), sealed->ct));
  EXPECT_FALSE(hpke.open(sealed->enc, other.priv, to_bytes("info"), to_bytes("aad"), sealed->ct));
  // An all-zero enc is a low-order X25519 point, so decapsulation fails before any decryption.
  EXPECT_FALSE(hpke.open(Bytes(32, 0), r.priv, to_bytes("info"), to_bytes("aad"), sealed->ct));
  EXPECT_EQ(*hpke.open(sealed->enc, r.priv, to_bytes("info"), to_bytes("aad"), sealed->ct), to_bytes("secret"));
}

TEST_F(E2eeHpkeFixture, AuthModeBindsTheSender) {
  auto s = *hpke.generate_key_pair(), impostor = *hpke.generate_key_pair();
  auto setup = hpke.setup_sender(r.pub, {}, &s);
  ASSERT_TRUE(setup);
  auto ct = setup->context.seal({}, to_bytes("hi"));
  ASSERT_TRUE(ct);
  // Setup with the wrong sender key succeeds, as any valid public key yields some shared secret.
  // The mismatch only shows when a message is opened.
  auto wrong = hpke.setup_receiver(setup->enc, r.priv, {}, impostor.pub);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->open({}, *ct));
  auto right = hpke.setup_receiver(setup->enc, r.priv, {}, s.pub);
  EXPECT_EQ(*right->open({}, *ct), to_bytes("hi"));
}

TEST_F(E2eeHpkeFixture, PskInputsMustComeTogether) {
  Bytes ss(32, 1), psk(32, 2), id = to_bytes("id");
  struct Case {
    Mode mode;
    Bytes psk, psk_id;
    // A PSK and its id must both be present in Psk mode and both absent in Base mode; one without
    // the other is refused.
    bool ok;
  } cases[] = {{Mode::Base, {}, {}, true},      {Mode::Psk, psk, id, true},   {Mode::Psk, {}, {}, false},
               {Mode::Base, psk, id, false},    {Mode::Psk, psk, {}, false},  {Mode::Psk, {}, id, false}};
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(hpke.key_schedule(c.mode, ss, {{}, c.psk, c.psk_id})), c.ok) << int(c.mode);
}

TEST(E2eeHpke, ExportOnlyContextRefusesToSeal) {
  auto hpke = Hpke::create(Suite{kKemX25519, kKdfSha256, kAeadExportOnly});
  ASSERT_TRUE(hpke);
  auto r = hpke->generate_key_pair();
  auto s = hpke->setup_sender(r->pub, {});
  ASSERT_TRUE(s);
  // An export-only suite has no AEAD, so sealing must return an error while exporting secrets goes
  // on working.
  EXPECT_FALSE(s->context.seal({}, to_bytes("x")));
  EXPECT_TRUE(s->context.export_secret(to_bytes("ctx"), 32));
}

TEST(E2eeHpke, SequenceNumberExhaustionIsAnError) {
  auto hpke = *Hpke::create(Suite{});
  auto r = *hpke.generate_key_pair();
  auto s = hpke.setup_sender(r.pub, {});
  // Starts at 2^64 - 2: the first seal uses that number and moves the count to 2^64 - 1, where the
  // next seal must stop. Wrapping to 0 would use a nonce twice.
  s->context.set_sequence(~std::uint64_t{0} - 1);
  EXPECT_TRUE(s->context.seal({}, {}));
  auto last = s->context.seal({}, {});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, Errc::Exhausted);
}

TEST(E2eeHpke, UnsupportedSuitesAreRefused) {
  // Each line spoils one of the three ids and keeps the others valid, so each id has to be
  // checked.
  EXPECT_FALSE(Hpke::create(Suite{0x0010, kKdfSha256, kAeadAes128Gcm}));  // P-256
  EXPECT_FALSE(Hpke::create(Suite{kKemX25519, 0x0009, kAeadAes128Gcm}));
  EXPECT_FALSE(Hpke::create(Suite{kKemX25519, kKdfSha256, 0x0009}));
}

}  // namespace
}  // namespace orvanta::e2ee::hpke
