/*
 * Checks how MLS epoch secrets, PSK secrets and transcript hashes are derived, mostly against JSON
 * vectors. The epochs of a key schedule vector form a chain in which the init secret derived for
 * one epoch is an input to the next, so they must run in order. Every epoch is also derived a
 * second time from its joiner secret, as a new member would do it. The transcript test goes from
 * the confirmed hash to the confirmation tag and on to the interim hash.
 */
#include <gtest/gtest.h>

#include "e2ee/mls/key_schedule.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

TEST(E2eeMlsKeySchedule, Vectors) {
  auto vectors = testing::load_vectors("mls/key-schedule.json");
  testing::Tally tally("mls/key-schedule.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    // The vector supplies this value for the first epoch only; later epochs use the init secret
    // derived here.
    Bytes init = hx(v["initial_init_secret"]);
    std::uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      SCOPED_TRACE("suite " + std::to_string(cs->id()) + " epoch " + std::to_string(epoch));
      GroupContext ctx;
      ctx.cipher_suite = cs->id();
      ctx.group_id = hx(v["group_id"]);
      ctx.epoch = epoch;
      ctx.tree_hash = hx(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hx(e["confirmed_transcript_hash"]);
      // Compared before the derivation because the encoded context goes into it: a wrong field
      // shows up here first, and not only as a row of wrong secrets.
      EXPECT_EQ(serialize(ctx), hx(e["group_context"]));

      auto s = key_schedule::next_epoch(*cs, init, hx(e["commit_secret"]), hx(e["psk_secret"]), ctx);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->joiner_secret, hx(e["joiner_secret"]));
      EXPECT_EQ(s->welcome_secret, hx(e["welcome_secret"]));
      EXPECT_EQ(s->init_secret, hx(e["init_secret"]));
      EXPECT_EQ(s->sender_data_secret, hx(e["sender_data_secret"]));
      EXPECT_EQ(s->encryption_secret, hx(e["encryption_secret"]));
      EXPECT_EQ(s->exporter_secret, hx(e["exporter_secret"]));
      EXPECT_EQ(s->epoch_authenticator, hx(e["epoch_authenticator"]));
      EXPECT_EQ(s->external_secret, hx(e["external_secret"]));
      EXPECT_EQ(s->confirmation_key, hx(e["confirmation_key"]));
      EXPECT_EQ(s->membership_key, hx(e["membership_key"]));
      EXPECT_EQ(s->resumption_psk, hx(e["resumption_psk"]));
      // The external secret is the seed of an HPKE key pair, so the same secret has to give the
      // same public key.
      EXPECT_EQ(key_schedule::external_key_pair(*cs, s->external_secret)->pub, hx(e["external_pub"]));
      const auto& x = e["exporter"];
      EXPECT_EQ(*key_schedule::export_secret(*cs, s->exporter_secret, x["label"].get<std::string>(),
                                             hx(x["context"]), x["length"].get<std::size_t>()),
                hx(x["secret"]));

      // A joiner reaches the same epoch from the joiner secret alone.
      auto joined = key_schedule::from_joiner(*cs, s->joiner_secret, hx(e["psk_secret"]), ctx);
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->epoch_authenticator, s->epoch_authenticator);
      EXPECT_EQ(joined->init_secret, s->init_secret);

      // Using the derived value and not one from the file means that an error in one epoch carries
      // into all that follow.
      init = s->init_secret;
      ++epoch;
    }
    tally.ran();
  }
  EXPECT_GE(tally.run(), 1);
}

TEST(E2eeMlsKeySchedule, PskSecretVectors) {
  auto vectors = testing::load_vectors("mls/psk_secret.json");
  testing::Tally tally("mls/psk_secret.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    // The order of the file is kept: every PSK is mixed in with its index and the total count, so
    // the same PSKs in another order give another secret.
    std::vector<std::pair<PreSharedKeyId, Bytes>> psks;
    for (const auto& p : v["psks"]) {
      PreSharedKeyId pid;
      pid.type = PskType::External;
      pid.psk_id = hx(p["psk_id"]);
      pid.psk_nonce = hx(p["psk_nonce"]);
      psks.emplace_back(pid, hx(p["psk"]));
    }
    auto secret = key_schedule::psk_secret(*cs, psks);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, hx(v["psk_secret"])) << psks.size() << " PSKs";
    tally.ran();
  }
  EXPECT_GE(tally.run(), 11);
}

// A commit without a path has no commit secret, and an epoch without PSKs has no PSK secret. Both
// are then replaced by zeros of the hash length, 32 bytes for suite 1, so callers can pass empty
// values.
TEST(E2eeMlsKeySchedule, EmptyCommitAndPskSecretsMeanZeros) {
  auto cs = *CipherSuite::create(1);
  GroupContext ctx;
  ctx.cipher_suite = 1;
  Bytes init(32, 5), zeros(32, 0);
  auto a = key_schedule::next_epoch(cs, init, {}, {}, ctx);
  auto b = key_schedule::next_epoch(cs, init, zeros, zeros, ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->epoch_authenticator, b->epoch_authenticator);
  // Only the epoch number changes, from 0 to 1, while all secrets stay the same, so a different
  // authenticator can come only from the context.
  ctx.epoch = 1;
  auto c = key_schedule::next_epoch(cs, init, {}, {}, ctx);
  EXPECT_NE(c->epoch_authenticator, a->epoch_authenticator) << "the group context is bound";
}

TEST(E2eeMlsTranscript, Vectors) {
  auto vectors = testing::load_vectors("mls/transcript-hashes.json");
  testing::Tally tally("mls/transcript-hashes.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    Bytes raw = hx(v["authenticated_content"]);
    auto ac = deserialize<AuthenticatedContent>(raw);
    ASSERT_TRUE(ac) << ac.error().message;
    // The hashes below are computed from the decoded fields, so those must encode to exactly the
    // bytes that were read.
    EXPECT_EQ(serialize(*ac), raw);
    ASSERT_EQ(ac->content.type(), ContentType::Commit);
    // The confirmed hash covers the wire format, the content and the signature but not the tag,
    // because the tag is itself a MAC over this hash. The interim hash then adds the tag, ready
    // for the next commit.
    Bytes confirmed = transcript::confirmed_hash(*cs, hx(v["interim_transcript_hash_before"]), ac->wire_format,
                                                 ac->content, ac->auth.signature);
    EXPECT_EQ(confirmed, hx(v["confirmed_transcript_hash_after"]));
    EXPECT_TRUE(transcript::verify_confirmation_tag(*cs, hx(v["confirmation_key"]), confirmed,
                                                    ac->auth.confirmation_tag));
    Bytes bad = ac->auth.confirmation_tag;
    // Flipping a single bit is enough: the tag has to match in full.
    bad[0] ^= 1;
    EXPECT_FALSE(transcript::verify_confirmation_tag(*cs, hx(v["confirmation_key"]), confirmed, bad));
    EXPECT_EQ(transcript::interim_hash(*cs, confirmed, ac->auth.confirmation_tag),
              hx(v["interim_transcript_hash_after"]));
    tally.ran();
  }
  EXPECT_GE(tally.run(), 1);
}

}  // namespace
}  // namespace orvanta::e2ee::mls
