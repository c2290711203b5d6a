/*
 * Checks that MLS structures decode and encode back to the same bytes, and that a Welcome can be
 * sealed, matched to its member, opened and verified. Two tests read byte strings from JSON
 * vectors; the others build a GroupInfo with suite 1 and fresh keys. Opening a Welcome follows a
 * fixed order: the key package reference finds the entry, the init private key opens it, and the
 * joiner secret inside opens the GroupInfo. That joiner secret also yields the epoch keys that
 * check the confirmation tag.
 */
#include <gtest/gtest.h>

#include "e2ee/mls/ratchet_tree.hpp"
#include "e2ee/mls/welcome.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

template <class T>
void expect_round_trip(const Bytes& bytes, const char* field) {
  // A failed ASSERT here leaves only this helper, so the caller goes on with its next field; the
  // field name in the output tells them apart.
  auto v = deserialize<T>(bytes);
  ASSERT_TRUE(v) << field << ": " << v.error().message;
  EXPECT_EQ(serialize(*v), bytes) << field;
}

// A proposal body without its type, decoded through the Proposal union.
void expect_proposal_body(ProposalType type, const Bytes& body, const char* field) {
  // The union picks its alternative from this leading 16-bit type, so it must come before the
  // body. The comparison at the end includes the prefix as well.
  Writer w;
  w.u16(static_cast<std::uint16_t>(type));
  w.raw(body);
  auto p = deserialize<Proposal>(w.bytes());
  ASSERT_TRUE(p) << field << ": " << p.error().message;
  EXPECT_EQ(proposal_type(*p), type) << field;
  EXPECT_EQ(serialize(*p), w.bytes()) << field;
}

TEST(E2eeMlsMessages, WireFormatVectorsRoundTrip) {
  auto vectors = testing::load_vectors("mls/messages.json");
  testing::Tally tally("mls/messages.json");
  for (const auto& v : vectors) {
    for (const char* f : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                          "public_message_proposal", "public_message_commit", "private_message"})
      expect_round_trip<MlsMessage>(hx(v[f]), f);
    expect_round_trip<GroupSecrets>(hx(v["group_secrets"]), "group_secrets");
    expect_round_trip<Commit>(hx(v["commit"]), "commit");
    expect_proposal_body(ProposalType::Add, hx(v["add_proposal"]), "add_proposal");
    expect_proposal_body(ProposalType::Update, hx(v["update_proposal"]), "update_proposal");
    expect_proposal_body(ProposalType::Remove, hx(v["remove_proposal"]), "remove_proposal");
    expect_proposal_body(ProposalType::Psk, hx(v["pre_shared_key_proposal"]), "pre_shared_key_proposal");
    expect_proposal_body(ProposalType::ReInit, hx(v["re_init_proposal"]), "re_init_proposal");
    expect_proposal_body(ProposalType::ExternalInit, hx(v["external_init_proposal"]), "external_init_proposal");
    expect_proposal_body(ProposalType::GroupContextExtensions, hx(v["group_context_extensions_proposal"]),
                         "group_context_extensions_proposal");
    // The tree has its own decode and encode instead of the deserialize template, so it cannot go
    // through expect_round_trip.
    Bytes tree = hx(v["ratchet_tree"]);
    auto t = RatchetTree::decode(tree);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->encode(), tree);
    tally.ran();
    // Failures inside the helpers do not stop this loop, so it looks for them itself and ends
    // after the first bad vector.
    if (::testing::Test::HasFailure()) break;
  }
  // An exact count makes a short or empty vector file fail, where the loop alone would pass
  // without checking anything.
  EXPECT_EQ(tally.run(), 300);
}

TEST(E2eeMlsWelcome, Vectors) {
  auto vectors = testing::load_vectors("mls/welcome.json");
  testing::Tally tally("mls/welcome.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("suite " + std::to_string(cs->id()));
    auto kp_msg = deserialize<MlsMessage>(hx(v["key_package"]));
    auto w_msg = deserialize<MlsMessage>(hx(v["welcome"]));
    // Both decodes must succeed before the next lines, which take references into the two
    // messages. std::get throws if a message holds another kind of body.
    ASSERT_TRUE(kp_msg && w_msg);
    const auto& kp = std::get<KeyPackage>(kp_msg->body);
    const auto& w = std::get<Welcome>(w_msg->body);
    EXPECT_TRUE(kp.verify(*cs));

    const EncryptedGroupSecrets* entry = welcome::find_secrets(w, kp.ref(*cs));
    ASSERT_NE(entry, nullptr);
    auto secrets = welcome::open_group_secrets(*cs, w, *entry, hx(v["init_priv"]));
    ASSERT_TRUE(secrets) << secrets.error().message;
    auto info = welcome::open_group_info(*cs, w, secrets->joiner_secret, {});
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(welcome::verify_group_info(*cs, *info, hx(v["signer_pub"])));

    // The tag ties the results together: it is a MAC over the confirmed transcript hash, under a
    // key derived from the joiner secret and the group context. It verifies only if the opened
    // secrets and the GroupInfo belong to the same epoch.
    auto epoch = key_schedule::from_joiner(*cs, secrets->joiner_secret, {}, info->group_context);
    ASSERT_TRUE(epoch);
    EXPECT_TRUE(transcript::verify_confirmation_tag(*cs, epoch->confirmation_key,
                                                    info->group_context.confirmed_transcript_hash,
                                                    info->confirmation_tag));
    // An unrelated private key of 32 bytes, each 9, has to give an error and not unreadable
    // secrets.
    EXPECT_FALSE(welcome::open_group_secrets(*cs, w, *entry, Bytes(32, 9)));
    tally.ran();
  }
  EXPECT_GE(tally.run(), 1);
}

TEST(E2eeMlsWelcome, SealedWelcomeOpensOnlyForItsMember) {
  auto cs = *CipherSuite::create(1);
  auto sig = *ed25519_generate();
  auto init = *cs.generate_hpke_key_pair();
  KeyPackage kp;
  kp.cipher_suite = 1;
  kp.init_key = init.pub;
  kp.leaf_node.signature_key = sig.pub;
  // Only the public half is kept: opening a Welcome needs the init key, and no commit path is
  // decrypted in this test.
  kp.leaf_node.encryption_key = cs.generate_hpke_key_pair()->pub;
  kp.leaf_node.credential = Credential::basic(to_bytes("42"));
  // The leaf is signed first because the key package signature covers the whole leaf, its
  // signature included. In the other order kp.verify would fail.
  ASSERT_TRUE(kp.leaf_node.sign(cs, sig.priv, {}, 0));
  ASSERT_TRUE(kp.sign(cs, sig.priv));
  ASSERT_TRUE(kp.verify(cs));

  GroupInfo info;
  info.group_context.cipher_suite = 1;
  info.group_context.group_id = to_bytes("g");
  info.confirmation_tag = Bytes(32, 1);
  ASSERT_TRUE(welcome::sign_group_info(cs, info, sig.priv));
  Bytes joiner(32, 0x55);
  // No path secret and no PSK ids, in step with the empty PSK secret given to seal.
  GroupSecrets secrets{joiner, std::nullopt, {}};
  auto w = welcome::seal(cs, info, joiner, {}, {{kp, secrets}});
  ASSERT_TRUE(w);
  EXPECT_EQ(welcome::find_secrets(*w, to_bytes("other ref")), nullptr);
  const auto* entry = welcome::find_secrets(*w, kp.ref(cs));
  ASSERT_NE(entry, nullptr);
  auto opened = welcome::open_group_secrets(cs, *w, *entry, init.priv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secrets);
  auto gi = welcome::open_group_info(cs, *w, opened->joiner_secret, {});
  ASSERT_TRUE(gi);
  EXPECT_EQ(*gi, info);
  EXPECT_TRUE(welcome::verify_group_info(cs, *gi, sig.pub));
  // Each line gets one input wrong: first a joiner secret of 0x56 bytes in place of 0x55, then the
  // right joiner secret with a PSK secret that was not used for sealing.
  EXPECT_FALSE(welcome::open_group_info(cs, *w, Bytes(32, 0x56), {}));
  EXPECT_FALSE(welcome::open_group_info(cs, *w, joiner, Bytes(32, 1))) << "PSK secret is bound";
}

// The GroupInfo signed and encoded in one buffer is the GroupInfo's own
// encoding and carries a signature that verifies, whatever the width of the
// to-be-signed part's length prefix (1, 2 or 4 bytes: the body is moved up
// for the shorter ones).
TEST(E2eeMlsWelcome, GroupInfoSignedAndEncodedOnce) {
  auto cs = *CipherSuite::create(1);
  auto sig = *ed25519_generate();
  // Without an extension the signed part is 55 bytes, so its length fits in one byte (up to 63). A
  // 20-byte tree adds 23 bytes, giving 78 and a two-byte prefix, and 70000 is past 16383 and takes
  // four.
  for (std::size_t tree_size : {std::size_t{0}, std::size_t{20}, std::size_t{200}, std::size_t{70000}}) {
    GroupInfo info;
    info.group_context.cipher_suite = 1;
    info.group_context.group_id = to_bytes("g");
    info.confirmation_tag = Bytes(32, 1);
    info.signer = 3;
    if (tree_size) info.extensions.push_back(Extension{kExtRatchetTree, Bytes(tree_size, 0x2a)});
    // The call also stores the signature in info, which is why info itself can be serialized and
    // verified below.
    auto encoded = welcome::sign_and_encode_group_info(cs, info, sig.priv);
    ASSERT_TRUE(encoded) << tree_size;
    EXPECT_EQ(Bytes(encoded->bytes().begin(), encoded->bytes().end()), serialize(info)) << tree_size;
    EXPECT_TRUE(welcome::verify_group_info(cs, info, sig.pub)) << tree_size;
    auto decoded = deserialize<GroupInfo>(encoded->bytes());
    ASSERT_TRUE(decoded) << tree_size;
    EXPECT_EQ(*decoded, info) << tree_size;
  }
}

}  // namespace
}  // namespace orvanta::e2ee::mls
