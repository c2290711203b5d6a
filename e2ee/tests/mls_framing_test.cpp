/*
 * Exercises MLS message framing against stored vectors and against itself. For each supported
 * vector, the stored messages are opened with the vector's keys, then the same contents are
 * signed, protected and opened again as public and private messages. The fixture tests keep a
 * sender's and a receiver's secret tree that start from one secret and advance separately; they
 * cover replay, damage, padding and what the signature binds. The last test needs no keys and
 * feeds the decoder shortened and lengthened messages.
 */
#include <gtest/gtest.h>

#include "e2ee/mls/framing.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

// Keys and group context of one vector. The test fills it by position, so reordering the Bytes
// members would swap secrets without a compile error.
struct Protection {
  CipherSuite cs;
  GroupContext ctx;
  Bytes sig_priv, sig_pub, encryption_secret, sender_data_secret, membership_key;

  // Builds a new tree on each call, because protecting or opening a private message uses up
  // ratchet keys. Two leaves are enough for the sender at leaf 1.
  SecretTree tree() const { return *SecretTree::create(cs, encryption_secret, 2); }

  FramedContent framed(Content c) const {
    FramedContent f;
    f.group_id = ctx.group_id;
    f.epoch = ctx.epoch;
    f.sender = Sender::member(1);
    f.content = std::move(c);
    return f;
  }

  // Unprotects an MLSMessage from the vectors and returns its serialised content body.
  Bytes open(const Bytes& message_bytes) const {
    auto msg = deserialize<MlsMessage>(message_bytes);
    // ASSERT_* works only in functions returning void, so this one reports with EXPECT and leaves
    // before it would use a failed result.
    EXPECT_TRUE(msg);
    if (!msg) return {};
    EXPECT_EQ(serialize(*msg), message_bytes);
    // Starts as an error, so a message whose body is neither public nor private fails the check
    // below.
    Res<AuthenticatedContent> ac = fail(Errc::Decode, "no message");
    if (auto* pub = std::get_if<PublicMessage>(&msg->body)) {
      ac = framing::unprotect_public(cs, *pub, membership_key, ctx);
    } else if (auto* priv = std::get_if<PrivateMessage>(&msg->body)) {
      SecretTree t = tree();
      ac = framing::unprotect_private(cs, *priv, t, sender_data_secret);
    }
    EXPECT_TRUE(ac) << (ac ? "" : ac.error().message);
    if (!ac) return {};
    EXPECT_EQ(ac->content.sender, Sender::member(1));
    EXPECT_TRUE(framing::verify_signature(cs, *ac, sig_pub, ctx));
    return body(ac->content.content);
  }

  static Bytes body(const Content& c) {
    Writer w;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Application bytes are written as they are, the form in which the vectors hold them;
          // proposals and commits are compared in their encoded form.
          if constexpr (std::is_same_v<T, ApplicationData>)
            w.raw(x.data);
          else
            encode(w, x);
        },
        c);
    return std::move(w).take();
  }

  // Protects `content` both ways and checks that it comes back.
  void round_trip(const Content& content, bool public_allowed) const {
    FramedContent f = framed(content);
    // The wire format is part of what is signed, so the private message below needs a signature of
    // its own. A failed ASSERT leaves only this helper; the calling test goes on.
    auto signed_pub = framing::sign(cs, WireFormat::PublicMessage, f, sig_priv, ctx);
    ASSERT_TRUE(signed_pub);
    // Set after signing, yet open() still verifies the signature, so the tag lies outside the
    // signed data. It has to be there before protect_public, whose membership tag covers it.
    if (f.type() == ContentType::Commit) signed_pub->auth.confirmation_tag = Bytes(32, 0xcc);
    auto pub = framing::protect_public(cs, *signed_pub, membership_key, ctx);
    if (!public_allowed) {
      EXPECT_FALSE(pub) << "application data as a public message";
    } else {
      ASSERT_TRUE(pub);
      EXPECT_EQ(open(serialize(MlsMessage{kProtocolVersionMls10, *pub})), body(content));
      // Only one bit of the tag differs, so content and signature are still valid and the refusal
      // comes from the membership check.
      PublicMessage forged = *pub;
      forged.membership_tag[0] ^= 1;
      EXPECT_FALSE(framing::unprotect_public(cs, forged, membership_key, ctx));
    }

    auto signed_priv = framing::sign(cs, WireFormat::PrivateMessage, f, sig_priv, ctx);
    ASSERT_TRUE(signed_priv);
    if (f.type() == ContentType::Commit) signed_priv->auth.confirmation_tag = Bytes(32, 0xcc);
    // This tree and the one open() builds start from the same secret, so both derive the same
    // first key for leaf 1.
    SecretTree sender = tree();
    auto priv = framing::protect_private(cs, *signed_priv, sender, sender_data_secret);
    ASSERT_TRUE(priv);
    EXPECT_EQ(open(serialize(MlsMessage{kProtocolVersionMls10, *priv})), body(content));
  }
};

TEST(E2eeMlsFraming, MessageProtectionVectors) {
  auto vectors = testing::load_vectors("mls/message-protection.json");
  testing::Tally tally("mls/message-protection.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("suite " + std::to_string(cs->id()));
    Protection p{*cs, {}, hx(v["signature_priv"]), hx(v["signature_pub"]), hx(v["encryption_secret"]),
                 hx(v["sender_data_secret"]), hx(v["membership_key"])};
    // The context must be complete before the first open(), which checks membership tags and
    // signatures against it.
    p.ctx.cipher_suite = cs->id();
    p.ctx.group_id = hx(v["group_id"]);
    p.ctx.epoch = v["epoch"].get<std::uint64_t>();
    p.ctx.tree_hash = hx(v["tree_hash"]);
    p.ctx.confirmed_transcript_hash = hx(v["confirmed_transcript_hash"]);

    EXPECT_EQ(p.open(hx(v["proposal_pub"])), hx(v["proposal"]));
    EXPECT_EQ(p.open(hx(v["proposal_priv"])), hx(v["proposal"]));
    EXPECT_EQ(p.open(hx(v["commit_pub"])), hx(v["commit"]));
    EXPECT_EQ(p.open(hx(v["commit_priv"])), hx(v["commit"]));
    EXPECT_EQ(p.open(hx(v["application_priv"])), hx(v["application"]));

    auto proposal = deserialize<Proposal>(hx(v["proposal"]));
    auto commit = deserialize<Commit>(hx(v["commit"]));
    ASSERT_TRUE(proposal && commit);
    p.round_trip(*proposal, true);
    p.round_trip(*commit, true);
    p.round_trip(ApplicationData{hx(v["application"])}, false);
    tally.ran();
  }
  // Unsupported suites are skipped above, so without this check a run that tested none would pass.
  EXPECT_GE(tally.run(), 1);
}

struct E2eeMlsPrivate : ::testing::Test {
  CipherSuite cs = *CipherSuite::create(1);
  GroupContext ctx;
  KeyPair sig = *ed25519_generate();
  Bytes encryption_secret = Bytes(32, 1), sender_data_secret = Bytes(32, 2);
  // GoogleTest builds a new fixture for each test, so both trees start at generation 0 every time.
  // They are declared after cs and encryption_secret because their initialisers read those
  // members.
  SecretTree sender_tree = *SecretTree::create(cs, encryption_secret, 4);
  SecretTree receiver_tree = *SecretTree::create(cs, encryption_secret, 4);

  void SetUp() override {
    ctx.cipher_suite = 1;
    ctx.group_id = to_bytes("group");
    ctx.epoch = 3;
  }
  // Returns application data from leaf 2, signed for the private wire format but not yet
  // encrypted. Group id, epoch and signature all follow ctx as it is at the time of the call.
  AuthenticatedContent app(const char* text) {
    FramedContent f;
    f.group_id = ctx.group_id;
    f.epoch = ctx.epoch;
    f.sender = Sender::member(2);
    f.content = ApplicationData{to_bytes(text)};
    return *framing::sign(cs, WireFormat::PrivateMessage, f, sig.priv, ctx);
  }
};

TEST_F(E2eeMlsPrivate, SameMessageTwiceIsRefused) {
  auto m = framing::protect_private(cs, app("hello"), sender_tree, sender_data_secret);
  ASSERT_TRUE(m);
  auto first = framing::unprotect_private(cs, *m, receiver_tree, sender_data_secret);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ApplicationData>(first->content.content).data, to_bytes("hello"));
  EXPECT_EQ(first->content.sender, Sender::member(2));
  // The first opening used up this generation's key, so the code is Replay and not Authentication.
  auto second = framing::unprotect_private(cs, *m, receiver_tree, sender_data_secret);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Errc::Replay);
}

TEST_F(E2eeMlsPrivate, DamagedCopyDoesNotUseUpTheKey) {
  auto m0 = framing::protect_private(cs, app("zero"), sender_tree, sender_data_secret);
  auto m1 = framing::protect_private(cs, app("one"), sender_tree, sender_data_secret);
  ASSERT_TRUE(m0 && m1);
  // "zero" has generation 0 and "one" generation 1. Opening m1 makes the receiver keep the key for
  // 0, which m0 then needs, so the genuine copies use one new key and one kept key.
  for (const auto* m : {&*m1, &*m0}) {  // the later generation first, then the skipped one
    PrivateMessage damaged = *m;
    damaged.ciphertext[0] ^= 1;
    auto bad = framing::unprotect_private(cs, damaged, receiver_tree, sender_data_secret);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Errc::Authentication);
    EXPECT_TRUE(framing::unprotect_private(cs, *m, receiver_tree, sender_data_secret));
    EXPECT_FALSE(framing::unprotect_private(cs, *m, receiver_tree, sender_data_secret)) << "but only once";
  }
}

TEST_F(E2eeMlsPrivate, PaddingIsStripped) {
  framing::PrivateOptions opts;
  opts.padding = 37;
  auto m = framing::protect_private(cs, app("pad"), sender_tree, sender_data_secret, opts);
  ASSERT_TRUE(m);
  auto plain = framing::unprotect_private(cs, *m, receiver_tree, sender_data_secret);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<ApplicationData>(plain->content.content).data, to_bytes("pad"));
  // app() signed the content before the padding was added, so the signature still holds once the
  // padding is gone.
  EXPECT_TRUE(framing::verify_signature(cs, *plain, sig.pub, ctx));
}

TEST_F(E2eeMlsPrivate, TamperedFieldsAreRejected) {
  auto base = framing::protect_private(cs, app("x"), sender_tree, sender_data_secret);
  ASSERT_TRUE(base);
  // Each case changes one field of a copy. unprotect_private is given no group context to compare
  // with, so a changed epoch or group id is caught only because decryption authenticates those
  // fields.
  struct Case {
    const char* why;
    std::function<void(PrivateMessage&)> change;
  } cases[] = {
      {"ciphertext", [](PrivateMessage& m) { m.ciphertext[3] ^= 1; }},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; }},
      {"group id", [](PrivateMessage& m) { m.group_id.push_back(0); }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(1); }},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::Proposal; }},
  };
  for (const auto& c : cases) {
    PrivateMessage m = *base;
    c.change(m);
    // A tree per case means no refusal can come from a generation already used. The untouched
    // message opening at the end ties the refusals to the changes.
    SecretTree fresh = *SecretTree::create(cs, encryption_secret, 4);
    EXPECT_FALSE(framing::unprotect_private(cs, m, fresh, sender_data_secret)) << c.why;
  }
  SecretTree fresh = *SecretTree::create(cs, encryption_secret, 4);
  EXPECT_TRUE(framing::unprotect_private(cs, *base, fresh, sender_data_secret));
}

TEST_F(E2eeMlsPrivate, SignatureCoversTheGroupContext) {
  auto ac = app("sig");
  EXPECT_TRUE(framing::verify_signature(cs, ac, sig.pub, ctx));
  GroupContext other = ctx;
  // The signature was made at epoch 3 and is checked here against epoch 4, with the message itself
  // unchanged.
  other.epoch += 1;
  EXPECT_FALSE(framing::verify_signature(cs, ac, sig.pub, other));
  ac.wire_format = WireFormat::PublicMessage;
  EXPECT_FALSE(framing::verify_signature(cs, ac, sig.pub, ctx)) << "wire format is signed";
}

TEST(E2eeMlsStructs, TruncatedMessagesNeverDecode) {
  auto vectors = testing::load_vectors("mls/message-protection.json");
  ASSERT_FALSE(vectors.empty());
  for (const char* field : {"proposal_pub", "commit_pub", "commit_priv", "application_priv"}) {
    Bytes full = hx(vectors[0][field]);
    ASSERT_TRUE(deserialize<MlsMessage>(full)) << field;
    // Runs from the empty input up to one byte short of the full message, which was shown to
    // decode just above.
    for (std::size_t cut = 0; cut < full.size(); ++cut)
      ASSERT_FALSE(deserialize<MlsMessage>(BytesView(full).first(cut))) << field << " cut at " << cut;
    EXPECT_FALSE(deserialize<MlsMessage>(concat(full, Bytes{0}))) << field << " with a trailing byte";
  }
}

}  // namespace
}  // namespace orvanta::e2ee::mls
