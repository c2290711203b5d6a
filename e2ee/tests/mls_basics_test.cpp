/*
 * Checks the lower layers of MLS: index arithmetic on the ratchet tree, the labelled operations of
 * a cipher suite, and the secret tree that hands out message keys. The first two are plain
 * computations compared with vectors. The secret tree holds state: each leaf has a handshake and
 * an application ratchet, senders take the next generation, and receivers ask for a generation by
 * number. The last tests therefore depend on the order of their calls.
 */
#include <gtest/gtest.h>

#include "e2ee/mls/cipher_suite.hpp"
#include "e2ee/mls/secret_tree.hpp"
#include "e2ee/mls/tree_math.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;
namespace tm = tree_math;

// null in the vectors means that there is no such node, such as a child of a leaf or the parent of
// the root.
std::optional<std::uint32_t> opt(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

TEST(E2eeMlsTreeMath, Vectors) {
  auto vectors = testing::load_vectors("mls/tree-math.json");
  testing::Tally tally("mls/tree-math.json");
  for (const auto& v : vectors) {
    auto n = v["n_leaves"].get<std::uint32_t>();
    SCOPED_TRACE("n_leaves " + std::to_string(n));
    EXPECT_EQ(tm::node_width(n), v["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(tm::root(n), v["root"].get<std::uint32_t>());
    // The length of left drives the index into all four lists, so they must be equally long. left
    // and right need no tree size, while parent and sibling depend on n.
    for (std::uint32_t i = 0; i < v["left"].size(); ++i) {
      EXPECT_EQ(tm::left(i), opt(v["left"][i])) << i;
      EXPECT_EQ(tm::right(i), opt(v["right"][i])) << i;
      EXPECT_EQ(tm::parent(i, n), opt(v["parent"][i])) << i;
      EXPECT_EQ(tm::sibling(i, n), opt(v["sibling"][i])) << i;
    }
    tally.ran();
  }
}

TEST(E2eeMlsTreeMath, PathsAndAncestors) {
  // 8 leaves: root 7; leaf 2 (node 4) has direct path 5, 3, 7 and copath 6, 1, 11.
  EXPECT_EQ(tm::direct_path(4, 8), (std::vector<tm::NodeIndex>{5, 3, 7}));
  EXPECT_EQ(tm::copath(4, 8), (std::vector<tm::NodeIndex>{6, 1, 11}));
  // In a tree of one leaf, node 0 is also the root, so nothing lies above it.
  EXPECT_TRUE(tm::direct_path(0, 1).empty());
  // The arguments are node indices, not leaf numbers: leaf i is node 2 * i. Nodes 0 and 6 are
  // leaves 0 and 3, which meet at node 3; nodes 2 and 12 lie on opposite sides of root 7.
  EXPECT_EQ(tm::common_ancestor(0, 6), 3u);
  EXPECT_EQ(tm::common_ancestor(4, 4), 4u);
  EXPECT_EQ(tm::common_ancestor(2, 12), 7u);
  EXPECT_TRUE(tm::in_subtree(4, 3));
  // The subtree under node 3 covers nodes 0 to 6, so node 4 is inside and node 8 is not.
  EXPECT_FALSE(tm::in_subtree(8, 3));
  // 8 leaves fill nodes 0 to 14, which makes 15 the first index outside.
  EXPECT_EQ(tm::parent(15, 8), std::nullopt) << "outside the tree";
}

TEST(E2eeMlsCryptoBasics, Vectors) {
  auto vectors = testing::load_vectors("mls/crypto-basics.json");
  testing::Tally tally("mls/crypto-basics.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("suite " + std::to_string(cs->id()));
    const auto& rh = v["ref_hash"];
    EXPECT_EQ(cs->ref_hash(rh["label"].get<std::string>(), hx(rh["value"])), hx(rh["out"]));

    const auto& ewl = v["expand_with_label"];
    EXPECT_EQ(*cs->expand_with_label(hx(ewl["secret"]), ewl["label"].get<std::string>(), hx(ewl["context"]),
                                     ewl["length"].get<std::size_t>()),
              hx(ewl["out"]));

    const auto& ds = v["derive_secret"];
    EXPECT_EQ(*cs->derive_secret(hx(ds["secret"]), ds["label"].get<std::string>()), hx(ds["out"]));

    const auto& dts = v["derive_tree_secret"];
    EXPECT_EQ(*cs->derive_tree_secret(hx(dts["secret"]), dts["label"].get<std::string>(),
                                      dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>()),
              hx(dts["out"]));

    const auto& swl = v["sign_with_label"];
    std::string label = swl["label"].get<std::string>();
    EXPECT_TRUE(cs->verify_with_label(hx(swl["pub"]), label, hx(swl["content"]), hx(swl["signature"])));
    // The new signature is checked by verifying it instead of comparing bytes, which also holds
    // for schemes that sign with randomness. The changed label below must fail, as the label is
    // part of what is signed.
    auto sig = cs->sign_with_label(hx(swl["priv"]), label, hx(swl["content"]));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(cs->verify_with_label(hx(swl["pub"]), label, hx(swl["content"]), *sig));
    EXPECT_FALSE(cs->verify_with_label(hx(swl["pub"]), label + "x", hx(swl["content"]), *sig));

    const auto& e = v["encrypt_with_label"];
    label = e["label"].get<std::string>();
    auto pt = cs->decrypt_with_label(hx(e["priv"]), label, hx(e["context"]), hx(e["kem_output"]), hx(e["ciphertext"]));
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, hx(e["plaintext"]));
    // Encryption picks a new ephemeral key, so its output cannot match the vector. Decrypting the
    // vector's ciphertext and then our own covers both directions.
    auto sealed = cs->encrypt_with_label(hx(e["pub"]), label, hx(e["context"]), hx(e["plaintext"]));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*cs->decrypt_with_label(hx(e["priv"]), label, hx(e["context"]), sealed->kem_output, sealed->ciphertext),
              hx(e["plaintext"]));
    EXPECT_FALSE(cs->decrypt_with_label(hx(e["priv"]), label + "x", hx(e["context"]), sealed->kem_output,
                                        sealed->ciphertext));
    tally.ran();
  }
  // Unsupported suites are passed over, so without this check the test could succeed having run
  // nothing.
  EXPECT_GE(tally.run(), 1);
}

TEST(E2eeMlsSecretTree, Vectors) {
  auto vectors = testing::load_vectors("mls/secret-tree.json");
  testing::Tally tally("mls/secret-tree.json");
  for (const auto& v : vectors) {
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    const auto& sd = v["sender_data"];
    // The key and nonce depend on the ciphertext as well as the secret, so a receiver must have
    // the ciphertext at hand before it can derive them.
    auto sdk = sender_data_key(*cs, hx(sd["sender_data_secret"]), hx(sd["ciphertext"]));
    ASSERT_TRUE(sdk);
    EXPECT_EQ(sdk->key, hx(sd["key"]));
    EXPECT_EQ(sdk->nonce, hx(sd["nonce"]));

    auto n = static_cast<std::uint32_t>(v["leaves"].size());
    auto tree = SecretTree::create(*cs, hx(v["encryption_secret"]), n);
    ASSERT_TRUE(tree);
    for (LeafIndex leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        auto gen = g["generation"].get<std::uint32_t>();
        // Both ratchets are asked for the same generation and must give different keys from the
        // vector; reading one must not move the other.
        auto hs = tree->get(leaf, ContentRatchet::Handshake, gen);
        auto app = tree->get(leaf, ContentRatchet::Application, gen);
        ASSERT_TRUE(hs && app) << "leaf " << leaf << " generation " << gen;
        EXPECT_EQ(hs->key, hx(g["handshake_key"]));
        EXPECT_EQ(hs->nonce, hx(g["handshake_nonce"]));
        EXPECT_EQ(app->key, hx(g["application_key"]));
        EXPECT_EQ(app->nonce, hx(g["application_nonce"]));
      }
    }
    tally.ran();
  }
  EXPECT_GE(tally.run(), 3);
}

struct E2eeMlsRatchet : ::testing::Test {
  CipherSuite cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  // A constant secret lets separate ratchets and trees start from the same state, so their keys
  // can be compared.
  Bytes secret = Bytes(32, 0x33);
};

TEST_F(E2eeMlsRatchet, ReceivingOrderRules) {
  struct Step {
    std::uint32_t generation;
    std::optional<Errc> error;
  };
  struct Case {
    const char* name;
    // The two numbers are how many skipped keys are kept and how far ahead a request may go. With
    // 5 kept, asking for 6 first skips 0 to 5 and drops 0. After 1000 the next generation is 1001,
    // so 2001 is exactly 1000 ahead and allowed, while 2002 is refused. After a refused 1001 at
    // the start, 0 still works, which shows that a refusal does not advance the ratchet.
    RatchetConfig config;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {5, 1000}, {{0, {}}, {1, {}}, {2, {}}}},
      {"each key once", {5, 1000}, {{0, {}}, {0, Errc::Replay}}},
      {"skipped keys kept up to the tolerance",
       {5, 1000},
       {{6, {}}, {1, {}}, {5, {}}, {0, Errc::Replay}, {1, Errc::Replay}}},
      {"no tolerance", {0, 1000}, {{3, {}}, {2, Errc::Replay}}},
      {"forward distance is inclusive", {5, 1000}, {{1000, {}}, {2002, Errc::TooFarAhead}, {2001, {}}}},
      {"too far ahead", {5, 1000}, {{1001, Errc::TooFarAhead}, {0, {}}}},
  };
  for (const auto& c : cases) {
    // One ratchet lives through the steps of a case, so each step's result depends on those before
    // it.
    HashRatchet r(cs, secret, c.config);
    for (const auto& s : c.steps) {
      auto k = r.get(s.generation);
      if (s.error) {
        ASSERT_FALSE(k) << c.name << " generation " << s.generation;
        EXPECT_EQ(k.error().code, *s.error) << c.name << " generation " << s.generation;
      } else {
        ASSERT_TRUE(k) << c.name << " generation " << s.generation << ": " << k.error().message;
        EXPECT_EQ(k->generation, s.generation);
        // A new ratchet goes straight to the generation; its forward limit of 5000 covers the
        // highest one used, 2001.
        HashRatchet fresh(cs, secret, RatchetConfig{0, 5000});
        EXPECT_EQ(fresh.get(s.generation)->key, k->key) << c.name << ": key does not depend on the order";
      }
    }
  }
}

TEST_F(E2eeMlsRatchet, SendingAndReceivingAgree) {
  auto tree_a = SecretTree::create(cs, secret, 4);
  auto tree_b = SecretTree::create(cs, secret, 4);
  for (int i = 0; i < 3; ++i) {
    auto sent = tree_a->next(2, ContentRatchet::Application);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->generation, static_cast<std::uint32_t>(i));
    // Tree b is never told to send. It derives the key from the generation number alone, as a
    // receiver does.
    EXPECT_EQ(tree_b->get(2, ContentRatchet::Application, sent->generation)->key, sent->key);
  }
  auto hs = tree_a->next(2, ContentRatchet::Handshake);
  EXPECT_EQ(hs->generation, 0u) << "handshake and application ratchets are separate";
  // Tree b has already handed out application generations 0 to 2, and a key is given out only
  // once, so 3 is the next one it can supply.
  EXPECT_NE(hs->key, tree_b->get(2, ContentRatchet::Application, 3)->key);
  // 4 leaves are numbered 0 to 3. The argument is a leaf number here, unlike the node indices of
  // the tree arithmetic.
  EXPECT_FALSE(tree_a->next(4, ContentRatchet::Application)) << "leaf outside the tree";
}

}  // namespace
}  // namespace orvanta::e2ee::mls
