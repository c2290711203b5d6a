// Index arithmetic of the left-balanced binary tree in array form: leaves at
// even node indices (leaf i at 2i), parents at odd ones, the level of a node
// is the number of trailing one bits of its index. Trees here always have a
// power-of-two number of leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvanta::e2ee::mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline constexpr NodeIndex leaf_to_node(LeafIndex l) { return 2 * l; }
inline constexpr LeafIndex node_to_leaf(NodeIndex n) { return n / 2; }
inline constexpr bool is_leaf(NodeIndex n) { return (n & 1) == 0; }

std::uint32_t level(NodeIndex x);
// Number of nodes of a tree with n leaves (0 for n = 0).
std::uint32_t node_width(std::uint32_t n_leaves);
NodeIndex root(std::uint32_t n_leaves);

// Children of a parent node; nullopt for leaves.
std::optional<NodeIndex> left(NodeIndex x);
std::optional<NodeIndex> right(NodeIndex x);
// Parent and sibling within a tree of n leaves; nullopt at the root or when x
// lies outside the tree.
std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t n_leaves);
std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t n_leaves);

// Ancestors of x from its parent up to and including the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves);
// Siblings of x and of each direct-path node below the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves);
// Lowest common ancestor of two nodes.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// True when `descendant` lies in the subtree rooted at `ancestor`.
bool in_subtree(NodeIndex descendant, NodeIndex ancestor);

}  // namespace orvanta::e2ee::mls::tree_math
