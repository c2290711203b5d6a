/*
 * Makes, seals, applies and opens the fresh keys that a commit places between one leaf and the
 * root. A committer runs generate, which changes its tree, and then encrypt; a receiver runs merge
 * and then decrypt against the updated tree. Both sides must derive the same filtered direct path
 * and use the same excluded set, because ciphertexts are matched by position. Each path secret
 * yields a node key pair and the next secret, and the one left after the last node is the commit
 * secret.
 */
#include "e2ee/mls/treekem.hpp"

#include <algorithm>

namespace orvanta::e2ee::mls::treekem {

namespace tm = tree_math;

namespace {

// Returns a reference into the tree, or to a shared empty value for a blank node, so it must not
// be kept across a change to that node.
const Bytes& node_public_key(const RatchetTree& t, NodeIndex n) {
  static const Bytes empty;
  if (t.blank(n)) return empty;
  const Node& node = *t.node(n);
  if (const auto* l = std::get_if<LeafNode>(&node)) return l->encryption_key;
  return std::get<ParentNode>(node).encryption_key;
}

// Returns the child of parent that does not contain node: for parent 3 and node 0 the children are
// 1 and 5, and the result is 5. The parent must not be a leaf, since both children are
// dereferenced.
NodeIndex copath_child(NodeIndex parent, NodeIndex node) {
  NodeIndex l = *tm::left(parent), r = *tm::right(parent);
  return tm::in_subtree(node, l) ? r : l;
}

// Excluded are nodes that get no ciphertext, such as leaves added by the same commit, which
// receive their secret in the Welcome. Erasing keeps the order of the rest.
std::vector<NodeIndex> resolution_without(const RatchetTree& tree, NodeIndex n, const std::set<NodeIndex>& excluded) {
  std::vector<NodeIndex> res = tree.resolution(n);
  std::erase_if(res, [&](NodeIndex x) { return excluded.count(x) > 0; });
  return res;
}

// Sets the parent hashes down the filtered direct path of `leaf` and
// returns the value the leaf itself must carry.
Bytes chain_parent_hashes(const CipherSuite& cs, RatchetTree& tree, LeafIndex leaf, const std::vector<NodeIndex>& fdp) {
  const NodeIndex leaf_node = tm::leaf_to_node(leaf);
  Bytes ph;
  // Runs from the top down, because each hash covers the node's own parent_hash field, which must
  // be set first. The top node gets an empty hash, and an empty path returns one.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    // Dereferenced without a check, so the caller must have filled every node of the path
    // beforehand.
    ParentNode* p = tree.parent_node(fdp[i]);
    p->parent_hash = ph;
    ph = tree.parent_hash(cs, fdp[i], copath_child(fdp[i], leaf_node));
  }
  return ph;
}

}  // namespace

// Also runs when generate returns early on an error, so secrets derived up to that point are
// cleared.
NewPath::~NewPath() {
  for (auto& s : path_secrets) wipe(s);
  wipe(commit_secret);
}

Decrypted::~Decrypted() {
  wipe(path_secret);
  wipe(commit_secret);
}

Res<NewPath> generate(const CipherSuite& cs, RatchetTree& tree, LeafIndex leaf, LeafNode base,
                      PrivateKey signature_priv, BytesView group_id, BytesView first_path_secret) {
  NewPath out;
  E2EE_TRY_ASSIGN(KeyPair leaf_key, cs.generate_hpke_key_pair());
  base.encryption_key = leaf_key.pub;
  base.source = LeafNodeSource::Commit;
  base.lifetime = Lifetime{};
  base.parent_hash.clear();
  // The leaf enters the tree unsigned for now: its parent hash depends on path nodes that do not
  // exist yet.
  E2EE_TRY(tree.update_leaf(leaf, base));
  out.fdp = tree.filtered_direct_path(leaf);
  Bytes ps(first_path_secret.begin(), first_path_secret.end());
  // An empty first_path_secret asks for a random start; otherwise the given one fixes all the path
  // secrets, though the leaf key is still random.
  if (ps.empty()) {
    E2EE_TRY_ASSIGN(ps, random_bytes(cs.hash_size()));
  }
  for (NodeIndex n : out.fdp) {
    E2EE_TRY_ASSIGN(Bytes node_secret, cs.derive_secret(ps, "node"));
    E2EE_TRY_ASSIGN(KeyPair kp, cs.derive_hpke_key_pair(node_secret));
    wipe(node_secret);
    tree.set_parent(n, ParentNode{kp.pub, {}, {}});
    out.keys.emplace(n, std::move(kp));
    E2EE_TRY_ASSIGN(Bytes next, cs.derive_secret(ps, "path"));
    // Entry i belongs to fdp[i]. With two path nodes the first two secrets are stored here and the
    // third becomes the commit secret.
    out.path_secrets.push_back(std::move(ps));
    ps = std::move(next);
  }
  out.commit_secret = std::move(ps);
  // Needs the public keys set in the loop, and must precede signing because the signature covers
  // the parent hash.
  base.parent_hash = chain_parent_hashes(cs, tree, leaf, out.fdp);
  E2EE_TRY(base.sign(cs, signature_priv, group_id, leaf));
  E2EE_TRY(tree.set_leaf(leaf, base));
  out.leaf = std::move(base);
  out.keys.emplace(tm::leaf_to_node(leaf), std::move(leaf_key));
  return out;
}

// Expects the tree as generate left it, since the public keys of the path are read from it rather
// than from path.
Res<UpdatePath> encrypt(const CipherSuite& cs, const RatchetTree& tree, LeafIndex leaf, const NewPath& path,
                        BytesView context, const std::set<NodeIndex>& excluded) {
  UpdatePath up;
  up.leaf_node = path.leaf;
  const NodeIndex leaf_node = tm::leaf_to_node(leaf);
  for (std::size_t i = 0; i < path.fdp.size(); ++i) {
    UpdatePathNode un;
    un.encryption_key = node_public_key(tree, path.fdp[i]);
    for (NodeIndex r : resolution_without(tree, copath_child(path.fdp[i], leaf_node), excluded)) {
      // The same secret is sealed separately to every recipient node; whoever opens it derives all
      // the higher ones itself.
      E2EE_TRY_ASSIGN(auto sealed, cs.encrypt_with_label(node_public_key(tree, r), "UpdatePathNode", context,
                                                         path.path_secrets[i]));
      un.encrypted_path_secret.push_back(HpkeCiphertext{std::move(sealed.kem_output), std::move(sealed.ciphertext)});
    }
    up.nodes.push_back(std::move(un));
  }
  return up;
}

Status merge(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
             BytesView group_id) {
  const LeafNode& leaf = path.leaf_node;
  if (!tree.leaf(sender)) return fail(Errc::Protocol, "update path from an empty leaf");
  if (leaf.source != LeafNodeSource::Commit) return fail(Errc::Protocol, "path leaf has the wrong source");
  // Checked at the sender's index before the tree is touched, which ties the leaf to its position.
  if (!leaf.verify(cs, group_id, sender)) return fail(Errc::Authentication, "path leaf signature does not verify");
  if (leaf.encryption_key.size() != kX25519Size) return fail(Errc::Protocol, "malformed path key");
  // The tree changes from here on, and a later error does not undo it.
  E2EE_TRY(tree.update_leaf(sender, leaf));
  // Computed after the leaf update, in the same order as in generate, so both sides see the same
  // path.
  const std::vector<NodeIndex> fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) return fail(Errc::Protocol, "update path has the wrong length");
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    if (path.nodes[i].encryption_key.size() != kX25519Size) return fail(Errc::Protocol, "malformed path key");
    tree.set_parent(fdp[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  }
  // Recomputed from the received keys and compared with the value in the signed leaf, so the
  // leaf's signature covers the path keys too.
  if (chain_parent_hashes(cs, tree, sender, fdp) != leaf.parent_hash)
    return fail(Errc::Authentication, "parent hash of the update path does not match");
  // The path's keys are new to the tree: none equals a key the rest of the
  // tree (or another node of the path) holds.
  return tree.verify_unique_keys();
}

// Starts with ps as the secret of fdp[from] and climbs to the top. The tree must already hold the
// sender's new public keys.
Res<Decrypted> derive_path(const CipherSuite& cs, const RatchetTree& tree, const std::vector<NodeIndex>& fdp,
                           std::size_t from, Bytes ps) {
  Decrypted out;
  // A copy, because ps is overwritten as the loop climbs.
  out.path_secret = ps;
  for (std::size_t k = from; k < fdp.size(); ++k) {
    E2EE_TRY_ASSIGN(Bytes node_secret, cs.derive_secret(ps, "node"));
    E2EE_TRY_ASSIGN(KeyPair kp, cs.derive_hpke_key_pair(node_secret));
    wipe(node_secret);
    // Catches a sender whose encrypted secret does not belong to the public key it published.
    if (kp.pub != node_public_key(tree, fdp[k]))
      return fail(Errc::Authentication, "path secret does not match the path's public key");
    out.keys.insert_or_assign(fdp[k], std::move(kp));
    E2EE_TRY_ASSIGN(Bytes next, cs.derive_secret(ps, "path"));
    wipe(ps);
    ps = std::move(next);
  }
  out.commit_secret = std::move(ps);
  return out;
}

Res<Decrypted> decrypt(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender, LeafIndex own,
                       const UpdatePath& path, const NodeKeys& keys, BytesView context,
                       const std::set<NodeIndex>& excluded) {
  const std::vector<NodeIndex> fdp = tree.filtered_direct_path(sender);
  if (fdp.size() != path.nodes.size()) return fail(Errc::Protocol, "update path has the wrong length");
  const NodeIndex own_node = tm::leaf_to_node(own);
  std::size_t i = 0;
  while (i < fdp.size() && !tm::in_subtree(own_node, fdp[i])) ++i;
  if (i == fdp.size()) return fail(Errc::Protocol, "update path does not reach this member");
  const NodeIndex sender_node = tm::leaf_to_node(sender);
  // Now i is the lowest path node above this member. With 4 leaves, sender 0 and own leaf 2, the
  // unfiltered path is nodes 1 and 3; only 3 covers node 4, so the copath child is 5.
  const std::vector<NodeIndex> res = resolution_without(tree, copath_child(fdp[i], sender_node), excluded);
  if (res.size() != path.nodes[i].encrypted_path_secret.size())
    return fail(Errc::Protocol, "update path node has the wrong number of ciphertexts");
  for (std::size_t j = 0; j < res.size(); ++j) {
    auto it = keys.find(res[j]);
    // A stored private key may be older than the node's current public key, so an entry counts
    // only when the two match.
    if (it == keys.end() || it->second.pub != node_public_key(tree, res[j])) continue;
    const HpkeCiphertext& ct = path.nodes[i].encrypted_path_secret[j];
    auto ps = cs.decrypt_with_label(it->second, "UpdatePathNode", context, ct.kem_output, ct.ciphertext);
    // The first usable key decides; a failure here ends the search instead of trying another
    // entry.
    if (!ps) return fail(Errc::Authentication, "path secret does not decrypt");
    if (ps->size() != cs.hash_size()) return fail(Errc::Protocol, "malformed path secret");
    return derive_path(cs, tree, fdp, i, std::move(*ps));
  }
  return fail(Errc::Protocol, "no key to decrypt the update path");
}

}  // namespace orvanta::e2ee::mls::treekem
