/*
 * Stores the ratchet tree as a flat array, leaves at even indices and parents at odd ones, and
 * edits, hashes, encodes and checks it. Copies of a tree can share nodes: a slot clones a shared
 * node before handing it out for change. Node hashes are kept between calls, so code that changes
 * a node must also call touch, which drops the hashes the change made stale. decode checks only
 * the shape of its input; structure, key uniqueness, parent hashes and leaf signatures each have
 * their own check, which the caller runs.
 */
#include "e2ee/mls/ratchet_tree.hpp"

#include <algorithm>

namespace orvanta::e2ee::mls {

namespace tm = tree_math;

// Copy on write: a node shared with another slot is cloned, so the other holder does not see the
// change. A sole owner keeps its node but drops the cached encoding. Finish writing through the
// reference before calling encoded() or copying the slot, or the change misses the cache or shows
// in both copies.
Node& NodeSlot::mutate() {
  if (held_.use_count() > 1)
    held_ = std::make_shared<Held>(held_->node);
  else
    delete held_->encoded.exchange(nullptr, std::memory_order_acq_rel);  // the caller changes the node
  return held_->node;
}

const Bytes& NodeSlot::encoded() const {
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished bytes.
  if (const Bytes* e = held_->encoded.load(std::memory_order_acquire)) return *e;
  Writer w;
  if (const auto* l = std::get_if<LeafNode>(&held_->node))
    mls::encode(w, *l);
  else
    mls::encode(w, std::get<ParentNode>(held_->node));
  auto made = std::make_unique<const Bytes>(std::move(w).take());
  const Bytes* first = nullptr;
  // Several threads may encode the same node at once. The first to swap its pointer in wins and
  // the node takes ownership; a loser frees its own copy and returns the winner's. The reference
  // holds until the node is changed or dropped.
  if (held_->encoded.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *made.release();
  return *first;  // another thread made it meanwhile
}

RatchetTree::RatchetTree(LeafNode first) : leaves_(1), nodes_(1) { nodes_[0] = Node(std::move(first)); }

Res<RatchetTree> RatchetTree::decode(BytesView in) {
  Reader r(in);
  Reader list = r.vec();
  std::vector<NodeSlot> nodes;
  while (list.more()) {
    if (!list.optional_flag()) {
      nodes.emplace_back();
      continue;
    }
    std::uint8_t type = list.u8();
    // The count of nodes read so far is the index of the one being read: 0 and 2 are leaves, 1 and
    // 3 are parents.
    const bool leaf_slot = nodes.size() % 2 == 0;
    if (type == 1 && leaf_slot) {
      LeafNode l;
      mls::decode(list, l);
      nodes.emplace_back(Node(std::move(l)));
    } else if (type == 2 && !leaf_slot) {
      ParentNode p;
      mls::decode(list, p);
      nodes.emplace_back(Node(std::move(p)));
    } else {
      list.fail("node type does not fit its position in the tree");
    }
  }
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  if (nodes.empty()) return fail(Errc::Decode, "empty ratchet tree");
  // encode() drops trailing blanks, so accepting them here would give one tree several encodings.
  if (!nodes.back()) return fail(Errc::Decode, "ratchet tree ends with a blank node");
  // Extend to the full width 2^(d+1) - 1.
  std::uint32_t leaves = 1;
  // With 5 nodes read, the widths tried are 1, 3 and 7 for 1, 2 and 4 leaves, and two blank nodes
  // are appended. The limit of 2^30 leaves keeps the width within 32 bits.
  while (tm::node_width(leaves) < nodes.size()) {
    if (leaves >= (1u << 30)) return fail(Errc::Decode, "ratchet tree too large");
    leaves *= 2;
  }
  nodes.resize(tm::node_width(leaves));
  RatchetTree t;
  t.leaves_ = leaves;
  t.nodes_ = std::move(nodes);
  return t;
}

Bytes RatchetTree::encode() const {
  // Blank nodes at the end are left out; decode() puts them back when it widens the tree.
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  Writer w;
  // A tree changes little from one encoding to the next: with room for the
  // last size and some the buffer is neither grown nor moved as it fills.
  w.reserve(encoded_size_ + encoded_size_ / 16 + 256);
  w.vec([&](Writer& b) {
    for (std::size_t i = 0; i < end; ++i) {
      b.optional_flag(nodes_[i].has_value());
      if (!nodes_[i]) continue;
      b.u8(std::holds_alternative<LeafNode>(*nodes_[i]) ? 1 : 2);
      b.raw(nodes_[i].encoded());
    }
  });
  encoded_size_ = w.size();
  return std::move(w).take();
}

const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  NodeIndex n = tm::leaf_to_node(l);
  if (l >= leaves_ || !nodes_[n]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[n]);
}

const ParentNode* RatchetTree::parent_node(NodeIndex n) const {
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[n]);
}
// This overload drops the kept hashes from n up to the root and clones a shared node even if
// nothing is then written. Code that only reads should use the const one.
ParentNode* RatchetTree::parent_node(NodeIndex n) {
  // The caller may change the node through the pointer.
  touch(n);
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[n].mutate());
}

// A leaf index or an index past the tree is ignored without an error.
void RatchetTree::set_parent(NodeIndex n, ParentNode p) {
  if (n < nodes_.size() && !tm::is_leaf(n)) {
    nodes_[n] = Node(std::move(p));
    touch(n);
  }
}

void RatchetTree::blank_node(NodeIndex n) {
  if (n < nodes_.size()) {
    nodes_[n].reset();
    touch(n);
  }
}

// A node's hash covers its whole subtree, so a change at n makes n and its ancestors stale and
// nothing else. In a tree of 4 leaves, touching node 2 clears 2, 1 and 3, while 0 and the right
// half stay kept. Size 0 marks a hash as missing; the kept list can be shorter than the tree,
// hence the bounds checks.
void RatchetTree::touch(NodeIndex n) {
  if (n < kept_hashes_.size()) kept_hashes_[n].size = 0;
  for (NodeIndex p : tm::direct_path(n, leaves_))
    if (p < kept_hashes_.size()) kept_hashes_[p].size = 0;
}

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex l = 0; l < leaves_; ++l)
    if (nodes_[tm::leaf_to_node(l)]) out.push_back(l);
  return out;
}

std::optional<LeafIndex> RatchetTree::find_leaf(const std::function<bool(const LeafNode&)>& pred) const {
  for (LeafIndex l = 0; l < leaves_; ++l)
    if (const LeafNode* ln = leaf(l); ln && pred(*ln)) return l;
  return std::nullopt;
}

// Lists the nodes whose keys together reach the members below n. If parent 1 is filled and leaf 1
// is unmerged there, the result is nodes 1 and 2; if parent 1 is blank over two occupied leaves,
// it is 0 and 2. A blank leaf gives nothing. Left comes before right because MLS matches path
// ciphertexts to this list by position.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n) const {
  std::vector<NodeIndex> out;
  if (n >= nodes_.size()) return out;
  if (nodes_[n]) {
    out.push_back(n);
    if (const auto* p = std::get_if<ParentNode>(&*nodes_[n]))
      for (auto l : p->unmerged_leaves) out.push_back(tm::leaf_to_node(l));
    return out;
  }
  if (tm::is_leaf(n)) return out;
  auto left = resolution(*tm::left(n));
  auto right = resolution(*tm::right(n));
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  NodeIndex cur = tm::leaf_to_node(l);
  while (auto p = tm::parent(cur, leaves_)) {
    // The copath child's resolution is empty exactly when its whole
    // subtree (a contiguous index range) is blank.
    NodeIndex s = *tm::sibling(cur, leaves_);
    std::uint32_t k = tm::level(s);
    // A node at level k spans 2^k - 1 indices to either side: node 5 at level 1 covers 4 to 6. In
    // a tree of 4 leaves with leaf 1 blank and leaf 2 occupied, the path of leaf 0 skips node 1,
    // whose other child is blank, and keeps the root, node 3.
    NodeIndex lo = s - ((1u << k) - 1), hi = s + ((1u << k) - 1);
    bool empty = true;
    for (NodeIndex i = lo; i <= hi && empty; ++i) empty = !nodes_[i].has_value();
    if (!empty) out.push_back(*p);
    cur = *p;
  }
  return out;
}

// Hashes the subtree at n recursively, treating the excluded leaves as blank. When all is given it
// must have a slot for each node, and the hash of every node visited is written there.
Bytes RatchetTree::hash_node(const CipherSuite& cs, NodeIndex n, const std::set<LeafIndex>& excluded,
                             std::vector<Bytes>* all) const {
  // Hashes with leaves left out are made for parent hashes only; they are
  // neither kept nor taken from what is kept.
  const bool keep = excluded.empty();
  if (keep) {
    // Kept hashes belong to one cipher suite; asking with another discards them.
    if (kept_suite_ != cs.id()) {
      kept_hashes_.clear();
      kept_suite_ = cs.id();
    }
    if (kept_hashes_.size() < nodes_.size()) kept_hashes_.resize(nodes_.size());
    const KeptHash& k = kept_hashes_[n];
    // No early return when all is wanted, because the entries of the nodes below would stay empty.
    if (k.size != 0 && !all) return Bytes(k.value.begin(), k.value.begin() + k.size);
  }
  Writer w;
  if (tm::is_leaf(n)) {
    LeafIndex l = tm::node_to_leaf(n);
    w.u8(1);
    // The leaf's position is part of its hash, so the same leaf, or a blank one, hashes
    // differently elsewhere in the tree.
    w.u32(l);
    const bool present = nodes_[n].has_value() && !excluded.count(l);
    w.optional_flag(present);
    if (present) mls::encode(w, std::get<LeafNode>(*nodes_[n]));
  } else {
    Bytes left = hash_node(cs, *tm::left(n), excluded, all);
    Bytes right = hash_node(cs, *tm::right(n), excluded, all);
    w.u8(2);
    w.optional_flag(nodes_[n].has_value());
    if (nodes_[n]) {
      const auto& p = std::get<ParentNode>(*nodes_[n]);
      if (excluded.empty()) {
        mls::encode(w, p);
      } else {
        // Excluded leaves must also vanish from the unmerged lists, or the hash would still depend
        // on them.
        ParentNode copy = p;
        std::erase_if(copy.unmerged_leaves, [&](LeafIndex u) { return excluded.count(u) != 0; });
        mls::encode(w, copy);
      }
    }
    w.opaque(left);
    w.opaque(right);
  }
  Bytes h = cs.hash(w.bytes());
  // A hash too long for the fixed array is simply not kept and is computed afresh each time.
  if (keep && h.size() <= kept_hashes_[n].value.size()) {
    KeptHash& k = kept_hashes_[n];
    std::copy(h.begin(), h.end(), k.value.begin());
    k.size = static_cast<std::uint8_t>(h.size());
  }
  if (all) (*all)[n] = h;
  return h;
}

Bytes RatchetTree::tree_hash(const CipherSuite& cs) const { return tree_hash(cs, root()); }

Bytes RatchetTree::tree_hash(const CipherSuite& cs, NodeIndex n) const {
  if (n >= nodes_.size()) return {};
  return hash_node(cs, n, {}, nullptr);
}

std::vector<Bytes> RatchetTree::tree_hashes(const CipherSuite& cs) const {
  std::vector<Bytes> all(nodes_.size());
  if (!nodes_.empty()) hash_node(cs, root(), {}, &all);
  return all;
}

// Leaves unmerged at the parent joined after it was set. Leaving them out gives the sibling
// subtree the hash it had at that time, which is the one the parent hash was made with. A blank
// parent gives an empty result.
Bytes RatchetTree::parent_hash(const CipherSuite& cs, NodeIndex parent, NodeIndex copath_child) const {
  const ParentNode* p = parent_node(parent);
  if (!p) return {};
  std::set<LeafIndex> excluded(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
  Bytes sibling_hash = hash_node(cs, copath_child, excluded, nullptr);
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(sibling_hash);
  return cs.hash(w.bytes());
}

// If no unmerged leaf lies below the copath child, leaving them out changes nothing there and the
// full hash can be reused; otherwise it falls back to parent_hash. The hashes must come from
// tree_hashes on this same tree, unchanged since.
Bytes RatchetTree::parent_hash_cached(const CipherSuite& cs, NodeIndex parent, NodeIndex copath_child,
                                      const std::vector<Bytes>& hashes) const {
  const ParentNode* p = parent_node(parent);
  if (!p) return {};
  for (LeafIndex u : p->unmerged_leaves)
    if (tm::in_subtree(tm::leaf_to_node(u), copath_child)) return parent_hash(cs, parent, copath_child);
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(hashes[copath_child]);
  return cs.hash(w.bytes());
}

Status RatchetTree::verify_unique_keys() const {
  // Views sorted once: no copies of the keys, n log n at any group size.
  std::vector<BytesView> enc, sig;
  enc.reserve(nodes_.size());
  sig.reserve(leaves_);
  for (const auto& n : nodes_) {
    if (!n) continue;
    if (const auto* l = std::get_if<LeafNode>(&*n)) {
      enc.push_back(l->encryption_key);
      sig.push_back(l->signature_key);
    } else {
      enc.push_back(std::get<ParentNode>(*n).encryption_key);
    }
  }
  auto less = bytes_less;
  auto equal = [](BytesView a, BytesView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
  // Sorting puts equal keys side by side, so comparing neighbours is enough. Encryption keys of
  // leaves and parents are checked as one set, signature keys among leaves only.
  std::sort(enc.begin(), enc.end(), less);
  if (std::adjacent_find(enc.begin(), enc.end(), equal) != enc.end())
    return fail(Errc::Protocol, "two nodes of the tree share an encryption key");
  std::sort(sig.begin(), sig.end(), less);
  if (std::adjacent_find(sig.begin(), sig.end(), equal) != sig.end())
    return fail(Errc::Protocol, "two leaves of the tree share a signature key");
  return {};
}

Status RatchetTree::validate_structure() const {
  if (leaves_ == 0 || nodes_.size() != tm::node_width(leaves_)) return fail(Errc::Protocol, "malformed tree");
  for (NodeIndex n = 1; n < nodes_.size(); n += 2) {
    const ParentNode* p = parent_node(n);
    if (!p) continue;
    for (std::size_t i = 0; i < p->unmerged_leaves.size(); ++i) {
      LeafIndex u = p->unmerged_leaves[i];
      if (u >= leaves_ || !tm::in_subtree(tm::leaf_to_node(u), n))
        return fail(Errc::Protocol, "unmerged leaf outside the parent's subtree");
      if (!leaf(u)) return fail(Errc::Protocol, "unmerged leaf is blank");
      // Searches only the entries before i: in the list 3, 5, 3 the last one is found at position
      // 0 and refused.
      if (std::find(p->unmerged_leaves.begin(), p->unmerged_leaves.begin() + i, u) != p->unmerged_leaves.begin() + i)
        return fail(Errc::Protocol, "unmerged leaf listed twice");
      // A leaf unmerged at a node is unmerged at every non-blank ancestor below it too.
      for (auto a = tm::parent(tm::leaf_to_node(u), leaves_); a && *a != n; a = tm::parent(*a, leaves_)) {
        const ParentNode* pa = parent_node(*a);
        if (pa && std::find(pa->unmerged_leaves.begin(), pa->unmerged_leaves.end(), u) == pa->unmerged_leaves.end())
          return fail(Errc::Protocol, "unmerged leaf missing from a lower parent");
      }
    }
  }
  return {};
}

Status RatchetTree::verify_parent_hashes(const CipherSuite& cs) const {
  std::vector<bool> covered(nodes_.size(), false);
  const std::vector<Bytes> hashes = tree_hashes(cs);
  for (LeafIndex l = 0; l < leaves_; ++l) {
    const LeafNode* ln = leaf(l);
    // Only a leaf that came from a commit starts a chain of parent hashes.
    if (!ln || ln->source != LeafNodeSource::Commit) continue;
    // Follow the chain of parent hashes from the leaf up its filtered direct
    // path; each link must name the next non-blank node.
    NodeIndex child = tm::leaf_to_node(l);
    Bytes expected = ln->parent_hash;
    for (NodeIndex p : filtered_direct_path(l)) {
      if (blank(p)) continue;
      if (expected.empty()) break;
      // The chain climbs through one child of p; the hash needs the other one.
      NodeIndex copath_child = tm::in_subtree(child, *tm::left(p)) ? *tm::right(p) : *tm::left(p);
      // A mismatch ends this chain but is no error yet: a later commit from another leaf replaces
      // the upper nodes they share. The loop at the end fails only if a filled parent was reached
      // by no chain at all.
      if (!ct_equal(expected, parent_hash_cached(cs, p, copath_child, hashes))) break;
      covered[p] = true;
      child = p;
      expected = parent_node(p)->parent_hash;
    }
  }
  for (NodeIndex n = 1; n < nodes_.size(); n += 2)
    if (nodes_[n] && !covered[n]) return fail(Errc::Authentication, "parent hash mismatch at node " + std::to_string(n));
  return {};
}

Status RatchetTree::verify_leaf_signatures(const CipherSuite& cs, BytesView group_id) const {
  for (LeafIndex l = 0; l < leaves_; ++l) {
    const LeafNode* ln = leaf(l);
    if (ln && !ln->verify(cs, group_id, l))
      return fail(Errc::Authentication, "invalid leaf signature at leaf " + std::to_string(l));
  }
  return {};
}

void RatchetTree::extend() {
  if (leaves_ == 0) {
    leaves_ = 1;
    nodes_.resize(1);
    return;
  }
  // Existing nodes keep their indices and their kept hashes, since the old tree becomes the left
  // half of the new one: 4 leaves with root 3 become 8 leaves with root 7.
  leaves_ *= 2;
  nodes_.resize(tm::node_width(leaves_));
}

void RatchetTree::truncate() {
  // Halves the tree while its right half has no occupied leaf. With 8 leaves and leaf 2 the last
  // one occupied, leaves 4 to 7 go and the width falls from 15 to 7; the next round finds leaf 2
  // and stops. One leaf always remains, even a blank one.
  while (leaves_ > 1) {
    bool right_blank = true;
    for (LeafIndex l = leaves_ / 2; l < leaves_ && right_blank; ++l)
      if (nodes_[tm::leaf_to_node(l)]) right_blank = false;
    if (!right_blank) break;
    leaves_ /= 2;
    nodes_.resize(tm::node_width(leaves_));
  }
  // Shrinks along with the nodes, or a later extend() would find old hashes waiting for its new
  // blank nodes.
  if (kept_hashes_.size() > nodes_.size()) kept_hashes_.resize(nodes_.size());
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf_node) {
  LeafIndex l = 0;
  while (l < leaves_ && nodes_[tm::leaf_to_node(l)]) ++l;
  // With no blank leaf to reuse, l equals the old leaf count and becomes the first leaf of the new
  // right half: a full tree of 4 places the newcomer at leaf 4, node 8.
  if (l == leaves_) extend();
  for (auto p : tm::direct_path(tm::leaf_to_node(l), leaves_)) {
    if (ParentNode* pn = parent_node(p)) {
      pn->unmerged_leaves.push_back(l);
    }
  }
  nodes_[tm::leaf_to_node(l)] = Node(std::move(leaf_node));
  touch(tm::leaf_to_node(l));
  return l;
}

Status RatchetTree::update_leaf(LeafIndex l, LeafNode leaf_node) {
  if (!leaf(l)) return fail(Errc::Protocol, "update of a blank leaf");
  nodes_[tm::leaf_to_node(l)] = Node(std::move(leaf_node));
  // The parents above the leaf are blanked along with the update, which is the difference from
  // set_leaf, where they stay. The single touch below covers them, as it clears the same path.
  for (auto p : tm::direct_path(tm::leaf_to_node(l), leaves_)) nodes_[p].reset();
  touch(tm::leaf_to_node(l));
  return {};
}

// Replaces the leaf and leaves its parents as they are, so a caller that needs new parent nodes
// has to set them itself.
Status RatchetTree::set_leaf(LeafIndex l, LeafNode leaf_node) {
  if (!leaf(l)) return fail(Errc::Protocol, "update of a blank leaf");
  nodes_[tm::leaf_to_node(l)] = Node(std::move(leaf_node));
  touch(tm::leaf_to_node(l));
  return {};
}

Status RatchetTree::remove_leaf(LeafIndex l) {
  if (!leaf(l)) return fail(Errc::Protocol, "removal of a blank leaf");
  nodes_[tm::leaf_to_node(l)].reset();
  // Any parent that may list l as unmerged lies on this path, so blanking it also removes those
  // mentions.
  for (auto p : tm::direct_path(tm::leaf_to_node(l), leaves_)) nodes_[p].reset();
  touch(tm::leaf_to_node(l));
  // Comes last because the path and the touch above need the tree's old width.
  truncate();
  return {};
}

}  // namespace orvanta::e2ee::mls
