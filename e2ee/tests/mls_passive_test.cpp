// Following a group as a passive member: joining from a Welcome and
// processing the commits of later epochs, checked against the epoch
// authenticators of the published scenarios.
#include <gtest/gtest.h>

#include "e2ee/mls/group.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

// Each vector sets up a member's private keys, joins from the Welcome, then applies the epochs in
// order on the same group. The first failed ASSERT ends the whole file, since later epochs build
// on the earlier ones.
void run_passive(const std::string& file) {
  auto vectors = testing::load_vectors(file);
  testing::Tally tally(file);
  for (const auto& v : vectors) {
    auto cs = testing::supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("suite " + std::to_string(cs->id()));
    auto kp_msg = deserialize<MlsMessage>(hx(v["key_package"]));
    ASSERT_TRUE(kp_msg);
    KeyPackageBundle bundle;
    bundle.key_package = std::get<KeyPackage>(kp_msg->body);
    // The private halves come from the vector and the public halves from the key package, so each
    // pair matches what the Welcome's sender saw.
    bundle.init_key = KeyPair(hx(v["init_priv"]), bundle.key_package.init_key);
    bundle.encryption_key = KeyPair(hx(v["encryption_priv"]), bundle.key_package.leaf_node.encryption_key);
    Identity id;
    id.credential = bundle.key_package.leaf_node.credential;
    id.signer = KeyPair(hx(v["signature_priv"]), bundle.key_package.leaf_node.signature_key);
    KeyStore store;
    // Must happen before the join, which is handed the store and not the bundle.
    store_key_package(store, bundle);

    GroupConfig cfg;
    cfg.cipher_suite = cs->id();
    cfg.private_only = false;
    cfg.private_handshake = false;
    cfg.max_past_epochs = 0;
    cfg.keep_proposals = true;
    // Stays empty when the vector has a null tree. The join then gets a null pointer and has to
    // find the tree in the Welcome's GroupInfo.
    std::optional<RatchetTree> tree;
    if (!v["ratchet_tree"].is_null()) {
      auto t = RatchetTree::decode(hx(v["ratchet_tree"]));
      ASSERT_TRUE(t) << t.error().message;
      tree = std::move(*t);
    }
    auto wm = deserialize<MlsMessage>(hx(v["welcome"]));
    ASSERT_TRUE(wm);
    std::map<Bytes, Bytes> psks;
    for (const auto& p : v["external_psks"]) psks.emplace(hx(p["psk_id"]), hx(p["psk"]));
    auto g = Group::join(store, id, std::get<Welcome>(wm->body), cfg, tree ? &*tree : nullptr, &psks);
    // A feature that is not supported counts as a skip; any other error is a failure.
    if (!g && g.error().code == Errc::Unsupported) {
      tally.skipped(g.error().message);
      continue;
    }
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_EQ(g->epoch_authenticator(), hx(v["initial_epoch_authenticator"]));

    // Carries a skip out of the nested loops, so that a vector is not tallied as both skipped and
    // run.
    bool skipped = false;
    std::size_t n = 0;
    for (const auto& e : v["epochs"]) {
      ++n;
      // Proposals go in before the commit, which may refer to them by hash instead of carrying
      // them.
      for (const auto& pm : e["proposals"]) {
        auto r = g->process(hx(pm));
        if (!r && r.error().code == Errc::Unsupported) {
          tally.skipped(r.error().message);
          skipped = true;
          break;
        }
        ASSERT_TRUE(r) << "epoch step " << n << ": " << r.error().message;
        ASSERT_TRUE(std::holds_alternative<ReceivedProposal>(*r));
      }
      if (skipped) break;
      auto p = g->process(hx(e["commit"]));
      if (!p && p.error().code == Errc::Unsupported) {
        tally.skipped(p.error().message);
        skipped = true;
        break;
      }
      ASSERT_TRUE(p) << "epoch step " << n << ": " << p.error().message;
      ASSERT_TRUE(std::holds_alternative<StagedCommit>(*p));
      // Processing returns the commit only staged; the authenticator of the new epoch is compared
      // after the merge.
      ASSERT_TRUE(g->merge_staged_commit(std::move(std::get<StagedCommit>(*p))));
      ASSERT_EQ(g->epoch_authenticator(), hx(e["epoch_authenticator"])) << "epoch step " << n;
      // The saved state reloads to the same group.
      auto re = Group::load(g->save());
      ASSERT_TRUE(re);
      ASSERT_EQ(re->save(), g->save());
    }
    if (!skipped) tally.ran();
  }
}

TEST(E2eeMlsPassiveClient, Welcome) { run_passive("mls/passive-client-welcome.json"); }
TEST(E2eeMlsPassiveClient, HandlingCommit) { run_passive("mls/passive-client-handling-commit.json"); }
TEST(E2eeMlsPassiveClient, Random) { run_passive("mls/passive-client-random.json"); }

}  // namespace
}  // namespace orvanta::e2ee::mls
