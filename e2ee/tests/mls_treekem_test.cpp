// Update paths: merging and decrypting the published paths for every member,
// and paths made here decrypting for every member as well.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "e2ee/mls/treekem.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

// The tree decoded from a vector stays unchanged: merges and new paths work on copies, so each
// path starts from the same state. A published path must merge and open for the members whose
// private keys are known, damaged copies must fail, and then the sender makes a path of its own
// for the same members to open.
TEST(E2eeMlsTreeKem, Vectors) {
  auto vectors = testing::load_vectors("mls/treekem.json");
  testing::Tally tally("mls/treekem.json");
  for (const auto& v : vectors) {
    auto cs = testing::supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("suite " + std::to_string(cs->id()));
    auto tree = RatchetTree::decode(hx(v["ratchet_tree"]));
    ASSERT_TRUE(tree) << tree.error().message;
    const Bytes group_id = hx(v["group_id"]);

    std::map<LeafIndex, treekem::NodeKeys> keys;
    std::map<LeafIndex, Bytes> signature_priv;
    for (const auto& lp : v["leaves_private"]) {
      const LeafIndex l = lp["index"].get<LeafIndex>();
      const LeafNode* leaf = tree->leaf(l);
      ASSERT_TRUE(leaf);
      auto& k = keys[l];
      // Keys are filed by node index, not leaf index: leaf 3 sits at node 6. The private half
      // comes from the vector and the public half from the tree.
      k.emplace(tree_math::leaf_to_node(l), KeyPair(hx(lp["encryption_priv"]), leaf->encryption_key));
      signature_priv[l] = hx(lp["signature_priv"]);
      for (const auto& ps : lp["path_secrets"]) {
        const NodeIndex n = ps["node"].get<NodeIndex>();
        auto d = treekem::derive_path(*cs, *tree, {n}, 0, hx(ps["path_secret"]));
        ASSERT_TRUE(d) << "private state does not match the tree at node " << n;
        // Later secrets may give a node that is already filed, so the newer pair replaces the
        // older one.
        for (auto& [node, kp] : d->keys) k.insert_or_assign(node, std::move(kp));
      }
    }

    GroupContext ctx;
    ctx.cipher_suite = cs->id();
    ctx.group_id = group_id;
    ctx.epoch = v["epoch"].get<std::uint64_t>();
    ctx.confirmed_transcript_hash = hx(v["confirmed_transcript_hash"]);

    for (const auto& up : v["update_paths"]) {
      const LeafIndex sender = up["sender"].get<LeafIndex>();
      auto path = deserialize<UpdatePath>(hx(up["update_path"]));
      ASSERT_TRUE(path);
      RatchetTree after = *tree;
      ASSERT_TRUE(treekem::merge(*cs, after, sender, *path, group_id));
      ASSERT_EQ(after.tree_hash(*cs), hx(up["tree_hash_after"]));
      // The path secrets are encrypted under the context with the tree hash after the merge, so
      // this must be set before the context is serialized. The other fields stay the same for the
      // vector's paths.
      ctx.tree_hash = after.tree_hash(*cs);
      const Bytes ctx_bytes = serialize(ctx);
      for (const auto& [j, k] : keys) {
        if (j == sender) continue;
        auto d = treekem::decrypt(*cs, after, sender, j, *path, k, ctx_bytes, {});
        ASSERT_TRUE(d) << "leaf " << j << ": " << d.error().message;
        // The path secret depends on where the receiver's branch meets the sender's path, so it is
        // looked up by leaf. The commit secret is one value shared by the whole group.
        EXPECT_EQ(d->path_secret, hx(up["path_secrets"][j])) << "leaf " << j;
        EXPECT_EQ(d->commit_secret, hx(up["commit_secret"])) << "leaf " << j;
      }
      // Damaged copies: refused when merged, or when decrypted.
      if (!path->nodes.empty()) {
        // The edits use front, back and pop_back, which need at least one node; the enclosing
        // check ensures that.
        const std::vector<std::pair<const char*, std::function<void(UpdatePath&)>>> merge_damage = {
            {"path key", [](UpdatePath& u) { u.nodes.back().encryption_key[0] ^= 1; }},
            {"missing node", [](UpdatePath& u) { u.nodes.pop_back(); }},
            {"extra node", [](UpdatePath& u) { u.nodes.push_back(u.nodes.back()); }},
            {"leaf key", [](UpdatePath& u) { u.leaf_node.encryption_key[0] ^= 1; }},
            {"leaf parent hash", [](UpdatePath& u) { u.leaf_node.parent_hash[0] ^= 1; }},
            {"leaf source", [](UpdatePath& u) { u.leaf_node.source = LeafNodeSource::Update; }},
            {"short key", [](UpdatePath& u) { u.nodes.front().encryption_key.pop_back(); }},
        };
        // Each edit gets a fresh path and tree, so a refusal comes from that edit alone and not
        // from what an earlier attempt left behind.
        for (const auto& [name, damage] : merge_damage) {
          UpdatePath bad = *path;
          damage(bad);
          RatchetTree t = *tree;
          EXPECT_FALSE(treekem::merge(*cs, t, sender, bad, group_id)) << name;
        }
        // merge takes a tree it can modify, so the throwaway copy is held by a pointer and
        // dereferenced. The path itself is intact; only the group id its leaf signature covers
        // differs.
        EXPECT_FALSE(treekem::merge(*cs, *std::make_unique<RatchetTree>(*tree), sender, *path, to_bytes("other")))
            << "signed for another group";
        // Takes the first member with known keys, or the second when the first is the sender, who
        // has nothing to decrypt.
        const LeafIndex j = keys.begin()->first == sender ? std::next(keys.begin())->first : keys.begin()->first;
        EXPECT_FALSE(treekem::decrypt(*cs, after, sender, j, *path, keys[j], to_bytes("other context"), {}))
            << "other context";
        // Every node that has ciphertexts loses its last one, so the damage is there whichever
        // node this receiver uses.
        UpdatePath fewer = *path;
        for (auto& n : fewer.nodes)
          if (!n.encrypted_path_secret.empty()) n.encrypted_path_secret.pop_back();
        EXPECT_FALSE(treekem::decrypt(*cs, after, sender, j, fewer, keys[j], ctx_bytes, {})) << "missing ciphertext";
        EXPECT_FALSE(treekem::decrypt(*cs, after, sender, j, *path, {}, ctx_bytes, {})) << "no keys";
      }

      // A new path from the same sender, made here.
      if (!signature_priv.count(sender)) continue;
      RatchetTree mine = *tree;
      auto np = treekem::generate(*cs, mine, sender, *mine.leaf(sender), signature_priv[sender], group_id);
      ASSERT_TRUE(np) << np.error().message;
      GroupContext c2 = ctx;
      // generate has already put the new keys into this tree. Its hash must go into the context
      // before encrypt, or receivers would open the path under a different context.
      c2.tree_hash = mine.tree_hash(*cs);
      auto made = treekem::encrypt(*cs, mine, sender, *np, serialize(c2), {});
      ASSERT_TRUE(made);
      RatchetTree theirs = *tree;
      ASSERT_TRUE(treekem::merge(*cs, theirs, sender, *made, group_id));
      // Merging the published form must rebuild the same tree that generate left on the sender's
      // side; otherwise the contexts would differ and decryption would fail.
      ASSERT_EQ(theirs.tree_hash(*cs), c2.tree_hash);
      for (const auto& [j, k] : keys) {
        if (j == sender) continue;
        auto d = treekem::decrypt(*cs, theirs, sender, j, *made, k, serialize(c2), {});
        ASSERT_TRUE(d) << "leaf " << j << ": " << d.error().message;
        EXPECT_EQ(d->commit_secret, np->commit_secret);
      }
    }
    tally.ran();
  }
}

}  // namespace
}  // namespace orvanta::e2ee::mls
