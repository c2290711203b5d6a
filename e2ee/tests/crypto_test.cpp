/*
 * Checks the hash, key derivation, AEAD, X25519 and Ed25519 functions against published answers,
 * then the behaviour those answers do not reach: refused input and state kept between calls. Key
 * pairs and AEAD keys hold prepared state and some contexts live per thread, so several tests make
 * a failing or different call first and then expect the next good call to match a fresh
 * computation. Results test false on failure; a bare dereference means that the test takes success
 * for granted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2ee/crypto.hpp"

namespace orvanta::e2ee {
namespace {

// Dereferences without a check, so it is only fit for well-formed hex literals.
Bytes h(const char* hex) { return *from_hex(hex); }

TEST(E2eeCrypto, HkdfMatchesRfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes prk = hkdf_extract(HashAlg::Sha256, h("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two SHA-256 blocks, 32 from the first and 10 from the second, so both the
  // chaining of blocks and the final cut are covered.
  auto okm = hkdf_expand(HashAlg::Sha256, prk, h("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// HMAC pads a short key with zeros up to its 64-byte block, so no salt and 32 zero bytes end up as
// the same key.
TEST(E2eeCrypto, HkdfEmptySaltEqualsZeroSalt) {
  Bytes ikm = h("0102");
  EXPECT_EQ(hkdf_extract(HashAlg::Sha256, {}, ikm), hkdf_extract(HashAlg::Sha256, Bytes(32, 0), ikm));
}

TEST(E2eeCrypto, HkdfRefusesOverlongOutput) {
  // HKDF numbers its output blocks with a single byte, which caps the output at 255 * 32 = 8160
  // bytes for SHA-256. One byte more has to fail rather than wrap the counter.
  EXPECT_TRUE(hkdf_expand(HashAlg::Sha256, Bytes(32, 1), {}, 255 * 32));
  EXPECT_FALSE(hkdf_expand(HashAlg::Sha256, Bytes(32, 1), {}, 255 * 32 + 1));
}

// HMAC is built on a digest context kept per thread: RFC 4231 cases 2 and 6
// (a key longer than the block, hashed first) and the empty key, for every
// hash; the data given in parts gives the same MAC.
TEST(E2eeCrypto, HmacMatchesRfc4231ForEveryHash) {
  struct Case {
    Bytes key;
    const char* data;
    const char* mac[3];  // SHA-256, SHA-384, SHA-512
  };
  const Case cases[] = {
      {to_bytes("Jefe"), "what do ya want for nothing?",
       {"5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"}},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       {"60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"}},
      {Bytes{}, "abc",
       {"fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351",
        "948f7c5caa500c31d7d4a0f52f3e3da7e33c8a9fe6ef528b8a9ac3e4adc4e24d908e6f40b737510e82354759dc5e9f06",
        "29689f6b79a8dd686068c2eeae97fd8769ad3ba65cb5381f838358a8045a358ee3ba1739c689c7805e31734fb6072f87261d1256995370d55725cba00d10bdd0"}},
  };
  // The order must match the columns of mac, since the same index picks both.
  const HashAlg hashes[] = {HashAlg::Sha256, HashAlg::Sha384, HashAlg::Sha512};
  for (const Case& c : cases) {
    const Bytes data = to_bytes(c.data);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(to_hex(hmac(hashes[i], c.key, data)), c.mac[i]) << c.data << " " << i;
      const BytesView d(data);
      // Splits the data into its first byte, an empty part and the rest; the empty part must not
      // change the MAC. first(1) needs at least one byte of data, so a case with an empty message
      // would need another split.
      EXPECT_EQ(to_hex(hmac(hashes[i], c.key, {d.first(1), {}, d.subspan(1)})), c.mac[i]) << "in parts";
    }
  }
}

// An AEAD key sets up each direction on first use and gives the expected tag
// with the nonce: a failed open must not spoil the next one, and a key that
// opened first must still seal.
TEST(E2eeCrypto, AeadKeyRecoversFromFailuresInEitherOrder) {
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::ChaCha20Poly1305}) {
    const Bytes key_bytes(aead_key_size(alg), 7), nonce(12, 1), aad = h("0a0b"), pt(33, 0x42);
    auto sealer = AeadKey::create(alg, key_bytes);
    auto opener = AeadKey::create(alg, key_bytes);
    ASSERT_TRUE(sealer && opener);
    // seal_into and open_into write through a bare pointer, so the caller has to provide the room:
    // the plaintext size plus 16 tag bytes for sealing, the plaintext size for opening.
    Bytes ct(pt.size() + 16), bad, out(pt.size());
    ASSERT_TRUE(sealer->seal_into(nonce, aad, pt, ct.data()));
    bad = ct;
    bad[3] ^= 1;
    EXPECT_FALSE(opener->open_into(nonce, aad, bad, out.data()));
    ASSERT_TRUE(opener->open_into(nonce, aad, ct, out.data())) << "after a refused frame";
    EXPECT_EQ(out, pt);
    Bytes back(pt.size() + 16);
    // Until here opener has only opened, so this call is the first use of its sealing direction.
    // Key, nonce, aad and plaintext equal the sealer's, so the output must be the same bytes.
    ASSERT_TRUE(opener->seal_into(nonce, aad, pt, back.data())) << "sealing after opening";
    EXPECT_EQ(back, ct);
    // opener is used again after the move on purpose: the source must refuse to work, while the
    // new owner keeps working with the state that was already set up.
    AeadKey moved = std::move(*opener);
    EXPECT_FALSE(opener->seal_into(nonce, aad, pt, back.data())) << "a moved-from key is empty";
    EXPECT_TRUE(moved.open_into(nonce, aad, ct, out.data()));
  }
}

// Signing and X25519 contexts are kept with their key pair and verification
// contexts per thread: threads sharing one pair, and more public keys than a
// thread keeps, must all get the results of fresh keys.
TEST(E2eeCrypto, KeptContextsServeManyThreadsAndManyKeys) {
  auto signer = ed25519_generate(), own = x25519_generate(), peer = x25519_generate();
  ASSERT_TRUE(signer && own && peer);
  const Bytes msg = h("0102030405");
  const Bytes expected_sig = *ed25519_sign(signer->priv, msg);  // Ed25519 is deterministic
  const Bytes expected_dh = *x25519_dh(own->priv, peer->pub);
  std::vector<KeyPair> verifiers;
  std::vector<Bytes> sigs;
  for (int i = 0; i < 40; ++i) {
    verifiers.push_back(*ed25519_generate());
    sigs.push_back(*ed25519_sign(verifiers.back(), msg));
  }
  // Workers only count mismatches, and the main thread checks the total after the joins. The key
  // and signature lists are filled before the first thread starts and are only read afterwards, so
  // they need no lock.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (*ed25519_sign(*signer, msg) != expected_sig) ++wrong;
        if (*x25519_dh(*own, peer->pub) != expected_dh) ++wrong;
        // Threads start 7 keys apart and each walks 30 of the 40, so they overlap without moving
        // in step. Thread 3 runs from 21 to 39 and then wraps to 0 through 10.
        const std::size_t k = static_cast<std::size_t>(t * 7 + i) % verifiers.size();
        if (!ed25519_verify(verifiers[k].pub, msg, sigs[k])) ++wrong;
        // Another key's signature under a kept context.
        if (ed25519_verify(verifiers[k].pub, msg, sigs[(k + 1) % sigs.size()])) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(E2eeCrypto, AeadRejectsEveryTamperedInput) {
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::Aes256Gcm, AeadAlg::ChaCha20Poly1305}) {
    Bytes key(aead_key_size(alg), 7), nonce(12, 9), aad = h("a1a2"), pt = h("0001020304");
    auto ct = aead_seal(alg, key, nonce, aad, pt);
    ASSERT_TRUE(ct);
    ASSERT_EQ(ct->size(), pt.size() + kAeadTagSize);
    EXPECT_EQ(*aead_open(alg, key, nonce, aad, *ct), pt);

    // Each altered copy differs from the good input in one bit, and each case below swaps in one
    // changed input, so a case that opens points at the input that was not authenticated.
    Bytes bad_ct = *ct;
    bad_ct[0] ^= 1;
    Bytes bad_tag = *ct;
    // The tag follows the ciphertext, so the last byte belongs to the tag and the first to the
    // encrypted text.
    bad_tag.back() ^= 0x80;
    Bytes bad_nonce = nonce;
    bad_nonce[11] ^= 1;
    Bytes bad_key = key;
    bad_key[0] ^= 1;
    // The reference members bind to the locals above. The shortened ciphertext is a temporary, and
    // brace initialisation of an aggregate extends its life to that of the array; giving Case a
    // constructor would end that and leave ct dangling. aad is held by value.
    struct Case {
      const Bytes& key;
      const Bytes& nonce;
      Bytes aad;
      const Bytes& ct;
      const char* why;
    } cases[] = {{key, nonce, aad, bad_ct, "ciphertext"},    {key, nonce, aad, bad_tag, "tag"},
                 {key, bad_nonce, aad, *ct, "nonce"},        {bad_key, nonce, aad, *ct, "key"},
                 {key, nonce, h("a1"), *ct, "aad"},          {key, nonce, aad, Bytes(ct->begin(), ct->end() - 1), "cut"}};
    for (const auto& c : cases) {
      auto r = aead_open(alg, c.key, c.nonce, c.aad, c.ct);
      ASSERT_FALSE(r) << c.why;
      // The cut input has 5 + 16 - 1 = 20 bytes, still longer than a tag, so it fails as a wrong
      // tag and not as a wrong size.
      EXPECT_EQ(r.error().code, Errc::Authentication) << c.why;
    }
  }
}

TEST(E2eeCrypto, AeadKeyLeavesNoPlaintextOnFailure) {
  auto key = AeadKey::create(AeadAlg::Aes128Gcm, Bytes(16, 3));
  ASSERT_TRUE(key);
  Bytes nonce(12, 0), pt(64, 0x5a), ct(pt.size() + 16);
  ASSERT_TRUE(key->seal_into(nonce, {}, pt, ct.data()));
  ct.back() ^= 1;
  // The 0xee filling tells a wiped buffer from an untouched one: only an explicit clearing after
  // the failed open can leave zeros here.
  Bytes out(pt.size(), 0xee);
  EXPECT_FALSE(key->open_into(nonce, {}, ct, out.data()));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
}

TEST(E2eeCrypto, AeadRefusesWrongSizes) {
  EXPECT_FALSE(aead_seal(AeadAlg::Aes128Gcm, Bytes(15, 0), Bytes(12, 0), {}, {}));
  EXPECT_FALSE(aead_seal(AeadAlg::Aes128Gcm, Bytes(16, 0), Bytes(8, 0), {}, {}));
  // 15 bytes cannot even hold the 16-byte tag; the two calls above have a key one byte short and a
  // nonce of 8 bytes instead of 12.
  EXPECT_FALSE(aead_open(AeadAlg::Aes128Gcm, Bytes(16, 0), Bytes(12, 0), {}, Bytes(15, 0)));
}

TEST(E2eeCrypto, X25519AgreesAndRefusesLowOrderPoints) {
  auto a = x25519_generate(), b = x25519_generate();
  ASSERT_TRUE(a && b);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(*x25519_dh(a->priv, b->pub), *x25519_dh(b->priv, a->pub));
  EXPECT_EQ(*x25519_public(a->priv), a->pub);
  // The zero point and the point of order 2 give an all-zero shared secret.
  EXPECT_FALSE(x25519_dh(a->priv, Bytes(32, 0)));
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519_dh(a->priv, one));
  EXPECT_FALSE(x25519_dh(a->priv, Bytes(31, 9)));
}

TEST(E2eeCrypto, Ed25519MatchesRfc8032Test1) {
  Bytes priv = h("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(to_hex(*ed25519_public(priv)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519_sign(priv, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  Bytes pub = *ed25519_public(priv);
  EXPECT_TRUE(ed25519_verify(pub, {}, *sig));
  Bytes bad = *sig;
  bad[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, {}, bad));
  // The signature was made over an empty message, so even a single zero byte must break it. The
  // next two checks cut the signature to 63 bytes and the public key to 31.
  EXPECT_FALSE(ed25519_verify(pub, h("00"), *sig));
  EXPECT_FALSE(ed25519_verify(pub, {}, Bytes(sig->begin(), sig->end() - 1)));
  EXPECT_FALSE(ed25519_verify(Bytes(31, 0), {}, *sig));
}

// A key pair keeps its parsed key between uses; the kept key must always be
// the one `priv` holds now, in the pair and in its copies.
TEST(E2eeCrypto, KeyPairParsedKeyFollowsItsPrivateKey) {
  const Bytes seed1 = h("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes seed2 = h("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  KeyPair pair(seed1, *ed25519_public(seed1));
  const Bytes msg = h("72");
  ASSERT_TRUE(ed25519_sign(pair, msg));
  EXPECT_EQ(*ed25519_sign(pair, msg), *ed25519_sign(seed1, msg)) << "pair and raw bytes agree";
  KeyPair copy = pair;
  // The pair has already signed with seed1, so a parsed key for the old bytes exists when priv
  // changes. The copy was taken before the change and must go on signing with seed1.
  pair.priv = seed2;
  EXPECT_EQ(*ed25519_sign(pair, msg), *ed25519_sign(seed2, msg)) << "changed private key";
  EXPECT_EQ(*ed25519_sign(copy, msg), *ed25519_sign(seed1, msg)) << "copy keeps its own key";
  KeyPair moved = std::move(copy);
  EXPECT_EQ(*ed25519_sign(moved, msg), *ed25519_sign(seed1, msg));
  // The same bytes used as another kind of key.
  auto other = x25519_generate();
  ASSERT_TRUE(other);
  // The pair last signed as Ed25519 with seed2. The X25519 calls get the same 32 bytes, so a kept
  // key matched on its bytes alone would be of the wrong kind.
  EXPECT_EQ(*x25519_dh(pair, other->pub), *x25519_dh(seed2, other->pub));
  EXPECT_EQ(*x25519_public(pair), *x25519_public(seed2));
  // Building a pair does not report the wrong length; the failure comes at first use.
  // x25519_key_pair has to derive the public key, so it refuses at once.
  KeyPair bad(Bytes(31, 1), {});
  EXPECT_FALSE(ed25519_sign(bad, msg));
  EXPECT_FALSE(x25519_key_pair(Bytes(31, 1)));
  auto derived = x25519_key_pair(seed2);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->pub, *x25519_public(seed2));
}

TEST(E2eeCrypto, ConstantTimeEqualityHandlesLengths) {
  EXPECT_TRUE(ct_equal({}, {}));
  EXPECT_TRUE(ct_equal(h("0102"), h("0102")));
  EXPECT_FALSE(ct_equal(h("0102"), h("0103")));
  // The shorter value is a prefix of the longer one, so the lengths must be compared as well as
  // the bytes.
  EXPECT_FALSE(ct_equal(h("0102"), h("010200")));
}

}  // namespace
}  // namespace orvanta::e2ee
