// TreeKEM: creating an update path (fresh leaf key, path secrets along the
// filtered direct path, parent hashes, encryption to the copath), merging a
// received path into the tree with its checks, and decrypting it.
#pragma once

#include <map>
#include <set>

#include "e2ee/mls/ratchet_tree.hpp"

namespace orvanta::e2ee::mls::treekem {

// Private keys of tree nodes (leaf included) by node index, with their public keys.
using NodeKeys = std::map<NodeIndex, KeyPair>;

struct NewPath {
  LeafNode leaf;                    // signed, with its parent hash
  std::vector<NodeIndex> fdp;       // filtered direct path of the leaf
  std::vector<Bytes> path_secrets;  // one per fdp node
  Bytes commit_secret;
  NodeKeys keys;                    // new leaf key and fdp node keys
  NewPath() = default;
  NewPath(NewPath&&) noexcept = default;
  NewPath& operator=(NewPath&&) noexcept = default;
  ~NewPath();
};

// Replaces `leaf` and its direct path in `tree` with fresh keys; `base` is
// the leaf's current content (credential, capabilities, extensions). The
// path secrets start from `first_path_secret` when given (deterministic
// tests), else from fresh random bytes.
Res<NewPath> generate(const CipherSuite& cs, RatchetTree& tree, LeafIndex leaf, LeafNode base,
                      PrivateKey signature_priv, BytesView group_id, BytesView first_path_secret = {});
// Encrypts each path secret to the resolution of the copath child, leaving
// out the `excluded` nodes (leaves added in the same commit).
Res<UpdatePath> encrypt(const CipherSuite& cs, const RatchetTree& tree, LeafIndex leaf, const NewPath& path,
                        BytesView context, const std::set<NodeIndex>& excluded);

// Checks a received path (leaf source and signature, length, parent hash,
// keys unique in the tree) and writes its public keys into `tree`.
Status merge(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
             BytesView group_id);

struct Decrypted {
  Bytes path_secret;  // the secret of the lowest common node
  Bytes commit_secret;
  NodeKeys keys;      // keys of the sender's path nodes above `own`
  ~Decrypted();
};
// For member `own` holding `keys`, on the tree after merge().
Res<Decrypted> decrypt(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender, LeafIndex own,
                       const UpdatePath& path, const NodeKeys& keys, BytesView context,
                       const std::set<NodeIndex>& excluded);

// Key pairs along `fdp` from index `from`, starting with `path_secret`;
// fails when a derived public key differs from the tree's.
Res<Decrypted> derive_path(const CipherSuite& cs, const RatchetTree& tree, const std::vector<NodeIndex>& fdp,
                           std::size_t from, Bytes path_secret);

}  // namespace orvanta::e2ee::mls::treekem
