/*
 * Exercises the Base64 decoder, the two parsers and the verification chain. The table tests use
 * fixed strings, while the signing tests make new key pairs with the minisign tool and skip
 * without it. The refusal test varies the package, the signed version, the key, the comment or the
 * signature kind, so that different checks in the chain have to say no.
 */
#include "client/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "keys.hpp"

using namespace orvanta::client::updater;
using namespace orvanta::client::updater::testing;

TEST(MinisignBase64, StrictStandardAlphabetWithPadding) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},          {"Zg==", "f"},       {"Zm8=", "fo"},   {"Zm9v", "foo"},
      {"Zg", std::nullopt},  {"Zg=", std::nullopt}, {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zm-_", std::nullopt},
      {"Z=g=", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    auto got = base64_decode(in);
    if (!out) {
      EXPECT_FALSE(got) << in;
    } else {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(std::string(got->begin(), got->end()), *out) << in;
    }
  }
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  for (const char* key : {"", "not base64", "RWQ=", "UldRZm9v"}) EXPECT_FALSE(parse_public_key(key)) << key;
  // The four-line text has the right shape and fails on length: "AAAA" decodes to 3 bytes where 74
  // and 64 are needed.
  for (const char* sig : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                          "untrusted comment: x\n"}) {
    EXPECT_FALSE(parse_signature(sig)) << sig;
  }
}

TEST(Minisign, SignedVersionIsTheVersionField) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"version:0.5.0", "0.5.0"},
      {"timestamp:1 file:pkg version:1.2.3-rc.1 hashed", "1.2.3-rc.1"},
      {"timestamp:1\tversion:2.0.0", "2.0.0"},
      {"timestamp:1 file:pkg hashed", std::nullopt},
      {"version:", std::nullopt},
      {"myversion:0.5.0", std::nullopt},
  };
  for (const auto& [comment, version] : cases) {
    // signed_version reads the comment alone, so the other fields can stay zero.
    Signature s;
    s.trusted_comment = comment;
    EXPECT_EQ(signed_version(s), version) << comment;
  }
}

TEST(Minisign, ToolSignaturesOfBothKindsVerify) {
  if (!have_minisign()) GTEST_SKIP() << "no minisign";
  KeyPair keys;
  ASSERT_TRUE(keys.ok);
  auto key = parse_public_key(keys.build_key());
  ASSERT_TRUE(key) << key.error();
  // Passes the key line alone, cut after the first newline. Its own line ending remains, which the
  // parser has to trim before decoding.
  EXPECT_TRUE(parse_public_key(read_file(keys.dir / "key.pub").substr(read_file(keys.dir / "key.pub").find('\n') + 1)));
  const std::string data = "package bytes\n" + std::string(5000, '\x01');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = keys.sign(data, "version:0.5.0 file:pkg", legacy);
    ASSERT_FALSE(text.empty());
    // The raw text and its Base64 must parse to the same result.
    for (const std::string& form : {text, base64(text)}) {
      auto sig = parse_signature(form);
      ASSERT_TRUE(sig) << sig.error();
      EXPECT_EQ(sig->prehashed, !legacy);
      EXPECT_TRUE(verify_update(*key, *sig, data, "0.5.0"));
    }
  }
}

TEST(Minisign, TamperingAndWrongVersionsAreRefused) {
  if (!have_minisign()) GTEST_SKIP() << "no minisign";
  KeyPair keys, other;
  ASSERT_TRUE(keys.ok && other.ok);
  auto key = *parse_public_key(keys.build_key());
  const std::string data = "the real package";
  const std::string good = keys.sign(data, "version:0.5.0", false);

  std::string tampered = data;
  // Turns the space at index 3 into "!", so the length stays the same and only the content
  // differs.
  tampered[3] ^= 1;
  EXPECT_FALSE(verify_update(key, *parse_signature(good), tampered, "0.5.0"));
  // Signed for another version than the one announced, or for none.
  EXPECT_FALSE(verify_update(key, *parse_signature(keys.sign(data, "version:0.4.9", false)), data, "0.5.0"));
  // The signature itself is valid here; the refusal comes from the absent version field.
  EXPECT_FALSE(verify_update(key, *parse_signature(keys.sign(data, "timestamp:1", false)), data, "0.5.0"));
  // Another key.
  EXPECT_FALSE(verify_update(key, *parse_signature(other.sign(data, "version:0.5.0", false)), data, "0.5.0"));
  // A trusted comment changed after signing.
  auto sig = *parse_signature(good);
  // The package signature still matches and the announced version agrees with the edited comment,
  // so only the global signature can refuse this.
  sig.trusted_comment = "version:0.6.0";
  EXPECT_FALSE(verify_update(key, sig, data, "0.6.0"));
  // A signature kind switched from prehashed to plain.
  sig = *parse_signature(good);
  // verify() now checks the signature against the raw package instead of its digest.
  sig.prehashed = false;
  EXPECT_FALSE(verify_update(key, sig, data, "0.5.0"));
}
