// The ratchet tree in array form: node i holds a leaf (even i) or a parent
// (odd i), either of which may be blank. The number of leaves is a power of
// two; trailing blank nodes are dropped when the tree is encoded and added
// back when it is decoded.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "e2ee/mls/structs.hpp"
#include "e2ee/mls/tree_math.hpp"

namespace orvanta::e2ee::mls {

using tree_math::NodeIndex;
using Node = std::variant<LeafNode, ParentNode>;

// One node of a tree, or blank. Copies of a tree share their nodes until one
// of them changes a node, which it copies then: a commit works on a copy of
// its epoch's tree and changes a few nodes, so the copy costs a pointer per
// node instead of every member's keys and credentials.
// A node keeps its encoding once the tree has been encoded: every commit
// sends the whole tree in its GroupInfo and changes a few nodes of it, so the
// next encoding copies the others' bytes instead of writing them field by
// field. The copies of a tree share it with the node.
class NodeSlot {
 public:
  NodeSlot() = default;
  NodeSlot(Node n) : held_(std::make_shared<Held>(std::move(n))) {}  // NOLINT: implicit on purpose
  bool has_value() const { return held_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Node& operator*() const { return held_->node; }
  const Node* operator->() const { return &held_->node; }
  // The node to change, made this tree's own first if another shares it.
  Node& mutate();
  void reset() { held_.reset(); }
  // The node's encoding (as in the ratchet_tree extension, without the
  // presence flag and type), made on first use and valid until the node
  // changes. Safe to call from several threads at once. Not for a blank slot.
  const Bytes& encoded() const;
  bool operator==(const NodeSlot& o) const {
    return held_ == o.held_ || (held_ && o.held_ && held_->node == o.held_->node);
  }

 private:
  struct Held {
    explicit Held(Node n) : node(std::move(n)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { delete encoded.load(std::memory_order_relaxed); }
    Node node;
    // Owned; set once by whichever reader makes it first, so that reading it
    // takes a plain load (an encoding reads every node of the tree).
    mutable std::atomic<const Bytes*> encoded{nullptr};
  };
  std::shared_ptr<Held> held_;
};

class RatchetTree {
 public:
  RatchetTree() = default;
  // A tree of one member.
  explicit RatchetTree(LeafNode first);

  // The ratchet_tree extension form: optional<Node> nodes<V>.
  static Res<RatchetTree> decode(BytesView in);
  Bytes encode() const;

  std::uint32_t leaf_count() const { return leaves_; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaves_); }

  bool blank(NodeIndex n) const { return n >= nodes_.size() || !nodes_[n].has_value(); }
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex n) const;
  ParentNode* parent_node(NodeIndex n);
  const NodeSlot& node(NodeIndex n) const { return nodes_.at(n); }
  void set_parent(NodeIndex n, ParentNode p);
  void blank_node(NodeIndex n);

  // Occupied leaves in index order.
  std::vector<LeafIndex> occupied_leaves() const;
  std::optional<LeafIndex> find_leaf(const std::function<bool(const LeafNode&)>& pred) const;

  // Non-blank nodes covering the subtree (unmerged leaves follow their parent).
  std::vector<NodeIndex> resolution(NodeIndex n) const;
  // Direct path without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex l) const;

  // Tree hashes.
  Bytes tree_hash(const CipherSuite& cs) const;
  Bytes tree_hash(const CipherSuite& cs, NodeIndex n) const;
  std::vector<Bytes> tree_hashes(const CipherSuite& cs) const;
  // ParentHash of `parent` as seen from its child on the other side of
  // `copath_child`, using the sibling's original tree hash (without the
  // parent's unmerged leaves).
  Bytes parent_hash(const CipherSuite& cs, NodeIndex parent, NodeIndex copath_child) const;

  // Checks done on a tree received from elsewhere.
  Status validate_structure() const;
  Status verify_parent_hashes(const CipherSuite& cs) const;
  Status verify_leaf_signatures(const CipherSuite& cs, BytesView group_id) const;
  // No two nodes (leaves and parents) share an encryption key and no two
  // leaves a signature key.
  Status verify_unique_keys() const;

  // Membership changes.
  LeafIndex add_leaf(LeafNode leaf);
  Status update_leaf(LeafIndex l, LeafNode leaf);
  // Replaces an occupied leaf's content without touching its direct path.
  Status set_leaf(LeafIndex l, LeafNode leaf);
  Status remove_leaf(LeafIndex l);

  bool operator==(const RatchetTree& o) const { return leaves_ == o.leaves_ && nodes_ == o.nodes_; }

 private:
  Bytes hash_node(const CipherSuite& cs, NodeIndex n, const std::set<LeafIndex>& excluded,
                  std::vector<Bytes>* all) const;
  // parent_hash with the plain tree hashes at hand: the sibling's hash is
  // recomputed only when some unmerged leaf of the parent lies below it.
  Bytes parent_hash_cached(const CipherSuite& cs, NodeIndex parent, NodeIndex copath_child,
                           const std::vector<Bytes>& hashes) const;
  void truncate();
  void extend();
  // Forgets the kept tree hashes of `n` and of its ancestors.
  void touch(NodeIndex n);

  std::uint32_t leaves_ = 0;
  std::vector<NodeSlot> nodes_;
  // Tree hashes of subtrees kept between calls, by node (size 0: not known).
  // A commit changes one direct path and a few leaves, so the next epoch's
  // tree hash costs a hash per changed node instead of one per node. In one
  // block, so that copying a tree stays one allocation more.
  struct KeptHash {
    std::array<std::uint8_t, 64> value{};
    std::uint8_t size = 0;
  };
  mutable std::vector<KeptHash> kept_hashes_;
  mutable std::uint16_t kept_suite_ = 0;
  // Size of the last encoding, the room the next one starts with.
  mutable std::size_t encoded_size_ = 0;
};

}  // namespace orvanta::e2ee::mls
