/*
 * Checks the ratchet tree: its encoding, resolutions, hashes, signatures and the changes made by
 * adding, updating and removing members. Vector tests compare with published results, and a small
 * hand-built tree shows the structural rules. The fixture tests start from one valid encoding,
 * decode it anew and then alter the tree or its bytes. Several of them concern encodings and
 * hashes that are kept between calls and shared by copies, so they compare a changed tree with one
 * that has nothing kept yet.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "e2ee/mls/ratchet_tree.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::mls {
namespace {

using testing::hx;

TEST(E2eeMlsTree, ValidationVectors) {
  auto vectors = testing::load_vectors("mls/tree-validation.json");
  testing::Tally tally("mls/tree-validation.json");
  for (std::size_t idx = 0; idx < vectors.size(); ++idx) {
    const auto& v = vectors[idx];
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("case " + std::to_string(idx));
    Bytes encoded = hx(v["tree"]);
    auto tree = RatchetTree::decode(encoded);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->encode(), encoded);
    // Has to stop the test on a mismatch, since the loop below uses the node index for both JSON
    // arrays.
    ASSERT_EQ(tree->node_count(), v["tree_hashes"].size());
    auto hashes = tree->tree_hashes(*cs);
    for (std::uint32_t i = 0; i < tree->node_count(); ++i) {
      EXPECT_EQ(tree->resolution(i), v["resolutions"][i].get<std::vector<std::uint32_t>>()) << "node " << i;
      EXPECT_EQ(hashes[i], hx(v["tree_hashes"][i])) << "node " << i;
    }
    EXPECT_TRUE(tree->validate_structure());
    auto ph = tree->verify_parent_hashes(*cs);
    EXPECT_TRUE(ph) << ph.error().message;
    // The group id is needed because leaves that came from an update or a commit sign it along
    // with their content.
    auto sig = tree->verify_leaf_signatures(*cs, hx(v["group_id"]));
    EXPECT_TRUE(sig) << sig.error().message;
    tally.ran();
  }
  EXPECT_GE(tally.run(), 14);
}

TEST(E2eeMlsTree, OperationVectors) {
  auto vectors = testing::load_vectors("mls/tree-operations.json");
  testing::Tally tally("mls/tree-operations.json");
  for (std::size_t idx = 0; idx < vectors.size(); ++idx) {
    const auto& v = vectors[idx];
    auto cs = supported_suite(v, tally);
    if (!cs) continue;
    SCOPED_TRACE("case " + std::to_string(idx));
    auto tree = RatchetTree::decode(hx(v["tree_before"]));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tree_hash(*cs), hx(v["tree_hash_before"]));
    auto proposal = deserialize<Proposal>(hx(v["proposal"]));
    ASSERT_TRUE(proposal) << proposal.error().message;
    // Only an update uses the sender, as it replaces the sender's own leaf. An add finds its own
    // slot, and a remove names the leaf to take out.
    auto sender = v["proposal_sender"].get<LeafIndex>();
    if (auto* add = std::get_if<AddProposal>(&*proposal)) {
      tree->add_leaf(add->key_package.leaf_node);
    } else if (auto* upd = std::get_if<UpdateProposal>(&*proposal)) {
      ASSERT_TRUE(tree->update_leaf(sender, upd->leaf_node));
    } else if (auto* rem = std::get_if<RemoveProposal>(&*proposal)) {
      ASSERT_TRUE(tree->remove_leaf(rem->removed));
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_EQ(to_hex(tree->encode()), v["tree_after"].get<std::string>());
    EXPECT_EQ(tree->tree_hash(*cs), hx(v["tree_hash_after"]));
    tally.ran();
  }
  EXPECT_EQ(tally.run(), 5);
}

// The keys are just the bytes of the name, which is enough for tests of the tree's shape. Such a
// leaf has no signature and would not pass verification.
LeafNode member(const char* name) {
  LeafNode l;
  l.encryption_key = to_bytes(name);
  l.signature_key = to_bytes(name);
  l.credential = Credential::basic(to_bytes(name));
  return l;
}

TEST(E2eeMlsTree, ResolutionAndFilteredDirectPath) {
  // Leaves a, b, c, d; d removed; parent node 1 set with c unmerged at the root.
  RatchetTree t(member("a"));
  // Leaf i sits at node 2i, so a, b, c and d are nodes 0, 2, 4 and 6. Their parents are nodes 1
  // and 5, and the root is node 3.
  t.add_leaf(member("b"));
  t.add_leaf(member("c"));
  t.add_leaf(member("d"));
  ASSERT_EQ(t.leaf_count(), 4u);
  ASSERT_TRUE(t.remove_leaf(3));
  EXPECT_EQ(t.leaf_count(), 4u) << "leaf 2 keeps the right half alive";
  t.set_parent(1, ParentNode{to_bytes("p1"), {}, {}});
  // The last field lists unmerged leaves by leaf index and not by node index: the 2 set on the
  // root below means c, which is node 4.
  t.set_parent(3, ParentNode{to_bytes("p3"), {}, {2}});
  // A filled node resolves to itself plus its unmerged leaves, so node 3 gives 3 and 4. A blank
  // parent resolves to what its children give: node 5 has c at node 4 and nothing at node 6, hence
  // only 4. A blank leaf gives nothing.
  struct Case {
    NodeIndex node;
    std::vector<NodeIndex> resolution;
  } cases[] = {{0, {0}}, {1, {1}}, {3, {3, 4}}, {5, {4}}, {6, {}}};
  for (const auto& c : cases) EXPECT_EQ(t.resolution(c.node), c.resolution) << "node " << c.node;
  // A parent stays on the filtered path if its child on the other side resolves to something. From
  // leaf 0, node 1 stays because of b at node 2, and node 3 because node 5 resolves to c.
  EXPECT_EQ(t.filtered_direct_path(0), (std::vector<NodeIndex>{1, 3}));
  EXPECT_EQ(t.filtered_direct_path(2), (std::vector<NodeIndex>{3})) << "node 5 has a blank copath child";
  EXPECT_TRUE(t.validate_structure());

  // An unmerged leaf outside the parent's subtree, or a blank one, is refused.
  RatchetTree bad = t;
  // Node 1 covers leaves 0 and 1 only, so leaf 2 lies outside it.
  bad.parent_node(1)->unmerged_leaves = {2};
  EXPECT_FALSE(bad.validate_structure());
  bad = t;
  // Leaf 3 is under the root but was removed, and a blank leaf cannot be unmerged.
  bad.parent_node(3)->unmerged_leaves = {3};
  EXPECT_FALSE(bad.validate_structure());

  // Removing the last leaf of the right half halves the tree.
  ASSERT_TRUE(t.remove_leaf(2));
  // With c and d both gone, leaves 2 and 3 are cut off: four leaves in seven nodes become two
  // leaves in three. The path of leaf 2 runs through nodes 5 and 3, so p1 at node 1 survives.
  EXPECT_EQ(t.leaf_count(), 2u);
  EXPECT_EQ(t.node_count(), 3u);
  EXPECT_FALSE(t.blank(1)) << "node 1 is off the removed leaf's path";
}

// A small valid tree from the vectors, for the failure cases below.
struct E2eeMlsTreeFixture : ::testing::Test {
  CipherSuite cs = *CipherSuite::create(1);
  Bytes encoded;
  Bytes group_id;
  // Takes the first suite 1 tree with at least four leaves and a filled parent. Without such a
  // parent, the tests that loop over parents would pass without checking anything. The bytes are
  // kept and not the tree, so that each test can decode one with no kept encodings or hashes.
  void SetUp() override {
    auto vectors = testing::load_vectors("mls/tree-validation.json");
    for (const auto& v : vectors) {
      if (v["cipher_suite"] != 1) continue;
      auto t = RatchetTree::decode(hx(v["tree"]));
      if (!t || t->leaf_count() < 4) continue;
      bool has_parent = false;
      // Parents have the odd node numbers, leaves the even ones.
      for (std::uint32_t n = 1; n < t->node_count(); n += 2) has_parent |= !t->blank(n);
      if (!has_parent) continue;
      encoded = hx(v["tree"]);
      group_id = hx(v["group_id"]);
      return;
    }
    FAIL() << "no suitable tree in the vectors";
  }
};

TEST_F(E2eeMlsTreeFixture, TamperedParentHashIsDetected) {
  auto tree = *RatchetTree::decode(encoded);
  ASSERT_TRUE(tree.verify_parent_hashes(cs));
  for (std::uint32_t n = 1; n < tree.node_count(); n += 2) {
    if (tree.blank(n)) continue;
    RatchetTree copy = tree;
    // A parent's encryption key goes into the parent hash stored below it, so changing one bit
    // breaks the link to the descendant that holds that hash.
    copy.parent_node(n)->encryption_key[0] ^= 1;
    EXPECT_FALSE(copy.verify_parent_hashes(cs)) << "node " << n;
  }
}

// Nodes keep their encoding once encoded; a node changed afterwards is
// encoded anew, in a copy that shares it and in the tree that owns it alone,
// and the tree it was copied from keeps the old bytes.
TEST_F(E2eeMlsTreeFixture, EncodingFollowsChangedNodes) {
  auto tree = *RatchetTree::decode(encoded);
  ASSERT_EQ(tree.encode(), encoded);
  for (std::uint32_t n = 1; n < tree.node_count(); n += 2) {
    if (tree.blank(n)) continue;
    // The added byte makes the encoding longer. It is written through the pointer from
    // parent_node, so no setter is told about the change itself.
    auto change = [n](RatchetTree& t) { t.parent_node(n)->parent_hash.push_back(0x5a); };
    RatchetTree fresh = *RatchetTree::decode(encoded);  // nothing encoded yet
    change(fresh);
    // This tree was not encoded before the change, so its bytes cannot be stale and serve as the
    // reference.
    const Bytes expected = fresh.encode();
    ASSERT_NE(expected, encoded);

    RatchetTree copy = tree;  // shares the encoded nodes
    change(copy);
    EXPECT_EQ(copy.encode(), expected) << "shared node " << n;
    EXPECT_EQ(tree.encode(), encoded) << "original after the copy changed node " << n;

    RatchetTree own = *RatchetTree::decode(encoded);
    // Encoding here fills the kept bytes first; otherwise the change would have nothing outdated
    // to replace.
    ASSERT_EQ(own.encode(), encoded);
    change(own);
    EXPECT_EQ(own.encode(), expected) << "node owned alone " << n;
  }
}

// Copies share their nodes' encodings: threads encoding a fresh tree and its
// copies at once all make the nodes' encodings together, and every one of
// them gets the same bytes.
TEST_F(E2eeMlsTreeFixture, CopiesEncodedFromSeveralThreadsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    // Decoded anew in each round, because the threads can compete to make the encodings only while
    // none exist yet.
    const RatchetTree tree = *RatchetTree::decode(encoded);
    std::vector<RatchetTree> copies(4, tree);
    // Two threads per copy: odd ones encode the original and even ones a copy, so thread 4 takes
    // copies[2] and thread 5 the original. Each writes to its own slot, which needs no lock, and
    // the slots are read only after all threads have joined.
    std::vector<Bytes> out(copies.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < out.size(); ++i)
      threads.emplace_back([&, i] { out[i] = (i % 2 ? tree : copies[i / 2]).encode(); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], encoded) << "round " << round << ", thread " << i;
  }
}

TEST_F(E2eeMlsTreeFixture, TamperedLeafIsDetected) {
  auto tree = *RatchetTree::decode(encoded);
  ASSERT_TRUE(tree.verify_leaf_signatures(cs, group_id));
  LeafIndex l = tree.occupied_leaves().back();
  struct Case {
    const char* why;
    std::function<void(LeafNode&)> change;
  } cases[] = {
      {"signature", [](LeafNode& n) { n.signature[0] ^= 1; }},
      {"encryption key", [](LeafNode& n) { n.encryption_key[0] ^= 1; }},
      {"credential", [](LeafNode& n) { n.credential.identity.push_back('x'); }},
  };
  for (const auto& c : cases) {
    RatchetTree t = tree;
    // The leaf is changed in a copy and put back with update_leaf, so the tree in the outer scope
    // stays valid for the next case.
    LeafNode changed = *t.leaf(l);
    c.change(changed);
    ASSERT_TRUE(t.update_leaf(l, changed));  // also blanks the path, which signatures do not cover
    EXPECT_FALSE(t.verify_leaf_signatures(cs, group_id)) << c.why;
  }
  // A leaf from a key package is signed before its owner belongs to a group, so its signature does
  // not cover a group id and would still verify under another one.
  if (tree.leaf(l)->source != LeafNodeSource::KeyPackage) {
    EXPECT_FALSE(tree.verify_leaf_signatures(cs, to_bytes("another group"))) << "group id is signed";
  }
}

TEST_F(E2eeMlsTreeFixture, MalformedEncodingsAreRefused) {
  struct Case {
    Bytes bytes;
    const char* why;
  };
  Bytes trailing_blank = encoded;
  // Append a blank node inside the outer vector by rebuilding the prefix.
  {
    // A zero byte added at the very end would only repeat the trailing byte case. Here the
    // contents are taken out of their length prefix, extended by one absent node and wrapped
    // again, so that the length is right and only the blank at the end is wrong.
    Reader r(encoded);
    Reader body = r.vec();
    Bytes inner(body.rest().begin(), body.rest().end());
    inner.push_back(0);
    Writer w;
    w.opaque(inner);
    trailing_blank = std::move(w).take();
  }
  Bytes leaf_as_parent = *from_hex("0401020000");  // one node: present, parent type, in a leaf slot
  Case cases[] = {
      {Bytes(encoded.begin(), encoded.end() - 1), "truncated"},
      {concat(encoded, Bytes{0}), "trailing byte"},
      {trailing_blank, "ends with a blank node"},
      {leaf_as_parent, "parent in a leaf slot"},
      {*from_hex("00"), "empty"},
  };
  for (const auto& c : cases) EXPECT_FALSE(RatchetTree::decode(c.bytes)) << c.why;
}

TEST_F(E2eeMlsTreeFixture, AddUsesLeftmostBlankAndRemoveTruncates) {
  auto tree = *RatchetTree::decode(encoded);
  const std::uint32_t before = tree.leaf_count();
  // The changed signature key sets this leaf apart from the one it was copied from. The same leaf
  // is then added several times, as add_leaf does not ask for unique keys.
  LeafNode extra = *tree.leaf(tree.occupied_leaves().front());
  extra.signature_key[0] ^= 1;
  // Fill every blank, then one more forces the tree to double.
  std::uint32_t blanks = before - static_cast<std::uint32_t>(tree.occupied_leaves().size());
  for (std::uint32_t i = 0; i < blanks; ++i) tree.add_leaf(extra);
  EXPECT_EQ(tree.leaf_count(), before);
  // With no blank left, the new leaf takes the first index past the old width: a full tree of 8
  // leaves gives index 8 and grows to 16.
  LeafIndex added = tree.add_leaf(extra);
  EXPECT_EQ(added, before);
  EXPECT_EQ(tree.leaf_count(), before * 2);
  // Every non-blank ancestor lists the new leaf as unmerged.
  for (auto p : tree_math::direct_path(tree_math::leaf_to_node(added), tree.leaf_count())) {
    if (const ParentNode* pn = tree.parent_node(p)) {
      EXPECT_NE(std::find(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end(), added), pn->unmerged_leaves.end());
    }
  }
  EXPECT_TRUE(tree.remove_leaf(added));
  EXPECT_EQ(tree.leaf_count(), before) << "the empty right half is cut off";
  // An index beyond the width is reported as a failure by both remove and update; it does not make
  // the tree grow.
  EXPECT_FALSE(tree.remove_leaf(added)) << "leaf no longer exists";
  EXPECT_FALSE(tree.update_leaf(before * 4, extra));
}

// Tree hashes are kept between calls: after every kind of change, and in a
// copy changed apart from its original, the hash equals that of the same
// tree decoded afresh.
TEST_F(E2eeMlsTreeFixture, KeptTreeHashesFollowEveryChange) {
  auto tree = *RatchetTree::decode(encoded);
  // Going through the encoding leaves behind any kept hashes, so this result is computed from the
  // nodes alone.
  auto fresh_hash = [&](const RatchetTree& t) { return RatchetTree::decode(t.encode())->tree_hash(cs); };
  const LeafIndex first = tree.occupied_leaves().front();
  const LeafNode original = *tree.leaf(first);
  LeafNode extra = original;
  extra.signature_key[0] ^= 1;
  // Ends because the fixture only accepts trees with at least one filled parent.
  NodeIndex some_parent = 1;
  while (tree.blank(some_parent)) some_parent += 2;
  LeafIndex added = 0;
  struct Step {
    const char* what;
    std::function<void(RatchetTree&)> change;
  };
  // The steps run in order on one tree and build on each other. The added index is shared, so the
  // replaced leaf is the one added just before. The parent has to be set before it is changed in
  // place, because the leaf update may have blanked it.
  const Step steps[] = {
      {"leaves added until the tree doubled",
       [&](RatchetTree& t) {
         // The width is saved because the adds change it. With 6 of 8 leaves taken, two adds fill
         // the blanks and the third doubles the tree to 16.
         const std::uint32_t width = t.leaf_count();
         while (t.leaf_count() == width) added = t.add_leaf(extra);
       }},
      {"leaf added into the doubled tree", [&](RatchetTree& t) { added = t.add_leaf(extra); }},
      {"leaf updated", [&](RatchetTree& t) { ASSERT_TRUE(t.update_leaf(first, extra)); }},
      {"leaf replaced", [&](RatchetTree& t) { ASSERT_TRUE(t.set_leaf(added, original)); }},
      {"parent set", [&](RatchetTree& t) { t.set_parent(some_parent, ParentNode{to_bytes("p"), {}, {}}); }},
      {"parent changed in place", [&](RatchetTree& t) { t.parent_node(some_parent)->encryption_key[0] ^= 1; }},
      {"parent blanked", [&](RatchetTree& t) { t.blank_node(some_parent); }},
      {"right half emptied, the tree halved",
       [&](RatchetTree& t) {
         // The first step filled the old width completely, so the left half still has its last
         // leaf. Taking out everything from width / 2 upward therefore halves the tree once and no
         // further, for example from 16 to 8.
         const std::uint32_t width = t.leaf_count();
         for (LeafIndex l : t.occupied_leaves())
           if (l >= width / 2) ASSERT_TRUE(t.remove_leaf(l));
         ASSERT_EQ(t.leaf_count(), width / 2);
       }},
      {"leaf added after the tree shrank", [&](RatchetTree& t) { added = t.add_leaf(extra); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    (void)tree.tree_hash(cs);
    // Copied after the hash was computed, so that both trees start with kept hashes. On a tree
    // with none, an outdated hash could not show up.
    const RatchetTree before = tree;
    const Bytes before_hash = before.tree_hash(cs);
    step.change(tree);
    EXPECT_EQ(tree.tree_hash(cs), fresh_hash(tree));
    EXPECT_NE(tree.tree_hash(cs), before_hash);
    EXPECT_EQ(before.tree_hash(cs), before_hash) << "the copy keeps its own hashes";
    // Compares every node and not just the root, so an outdated hash deeper in the tree is found
    // too.
    EXPECT_EQ(tree.tree_hashes(cs), RatchetTree::decode(tree.encode())->tree_hashes(cs));
  }
}

}  // namespace
}  // namespace orvanta::e2ee::mls
