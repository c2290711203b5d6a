/*
 * Finds positions in the tree by bit operations on the index alone, without stored links. The
 * level of a node gives the bit at which the child and parent steps work; sibling combines those
 * steps, and the two path functions climb with them until they return nullopt at the root.
 */
#include "e2ee/mls/tree_math.hpp"

namespace orvanta::e2ee::mls::tree_math {

std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

// With 8 leaves the width is 15, so k is 3 and the root is node 7.
NodeIndex root(std::uint32_t n) {
  std::uint32_t w = node_width(n);
  if (w == 0) return 0;
  std::uint32_t k = 0;
  while ((std::uint64_t{1} << (k + 1)) <= w) ++k;  // k = floor(log2(w))
  return static_cast<NodeIndex>((std::uint64_t{1} << k) - 1);
}

std::optional<NodeIndex> left(NodeIndex x) {
  std::uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (1u << (k - 1));
}

std::optional<NodeIndex> right(NodeIndex x) {
  std::uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  // Node 3 has level 2: flipping bits 1 and 2 gives 5, while left flips only bit 1 and gives 1.
  return x ^ (3u << (k - 1));
}

std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t n) {
  if (x >= node_width(n) || x == root(n)) return std::nullopt;
  std::uint32_t k = level(x);
  std::uint64_t b = (x >> (k + 1)) & 1;
  // For node 5, k is 1 and b is 1: setting bit 1 gives 7, and clearing bit 2 gives 3.
  return static_cast<NodeIndex>((x | (1u << k)) ^ (b << (k + 1)));
}

std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t n) {
  auto p = parent(x, n);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> d;
  for (auto p = parent(x, n); p; p = parent(*p, n)) d.push_back(*p);
  return d;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> c;
  if (x >= node_width(n)) return c;
  NodeIndex cur = x;
  while (auto s = sibling(cur, n)) {
    c.push_back(*s);
    cur = *parent(cur, n);
  }
  return c;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  std::uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  // Equal nodes returned earlier, so k is at least 1. Nodes 0 and 6 meet after three shifts,
  // giving 3.
  return static_cast<NodeIndex>((x << k) + (1u << (k - 1)) - 1);
}

bool in_subtree(NodeIndex d, NodeIndex a) {
  std::uint32_t k = level(a);
  std::uint64_t lo = a - ((std::uint64_t{1} << k) - 1);
  std::uint64_t hi = a + ((std::uint64_t{1} << k) - 1);
  return d >= lo && d <= hi;
}

}  // namespace orvanta::e2ee::mls::tree_math
