// Joining a group from a Welcome.
#include "e2ee/mls/group_state.hpp"

#include <set>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls {

using namespace detail;

// Turns a Welcome into a working group at the epoch it describes. A stored key package opens the
// group secrets, the joiner secret in them opens the GroupInfo, and that supplies the context
// against which the ratchet tree is checked. Only then is a Group filled in with its own keys,
// epoch secrets, transcript hash and secret tree, and it is returned only if the confirmation tag
// verifies.
Res<Group> Group::join(KeyStore& store, const Identity& id, const Welcome& w, const GroupConfig& config,
                       const RatchetTree* given_tree, const std::map<Bytes, Bytes>* external_psks) {
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(config.cipher_suite));
  if (w.cipher_suite != cs.id()) return fail(Errc::Protocol, "welcome of another cipher suite");
  std::optional<KeyPackageBundle> bundle;
  Bytes entry_key;
  const EncryptedGroupSecrets* entry = nullptr;
  // The first entry found in the store is used; later entries are not tried, even if this one
  // fails to open.
  for (const auto& e : w.secrets) {
    Bytes k = KeyStore::entry_key("KeyPackage", e.new_member);
    if (auto v = store.get(k)) {
      E2EE_TRY_ASSIGN(KeyPackageBundle b, load_bundle(*v));
      wipe(*v);
      bundle = std::move(b);
      entry_key = std::move(k);
      entry = &e;
      break;
    }
  }
  if (!bundle) return fail(Errc::InvalidArgument, "welcome is addressed to none of our key packages");
  if (bundle->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
  E2EE_TRY_ASSIGN(GroupSecrets secrets, welcome::open_group_secrets(cs, w, *entry, bundle->init_key));
  if (secrets.joiner_secret.size() != cs.hash_size()) return fail(Errc::Protocol, "malformed joiner secret");
  Bytes psk_secret;
  if (!secrets.psks.empty()) {
    std::vector<std::pair<PreSharedKeyId, Bytes>> psks;
    // The keys keep the order of the Welcome's list, because the combined secret depends on it.
    for (const auto& id : secrets.psks) {
      if (id.type != PskType::External) return fail(Errc::Unsupported, "resumption pre-shared keys are not supported");
      auto it = external_psks ? external_psks->find(id.psk_id) : decltype(external_psks->end()){};
      if (!external_psks || it == external_psks->end())
        return fail(Errc::Unsupported, "pre-shared keys are not supported");
      psks.emplace_back(id, it->second);
    }
    E2EE_TRY_ASSIGN(psk_secret, key_schedule::psk_secret(cs, psks));
  }
  E2EE_TRY_ASSIGN(GroupInfo info, welcome::open_group_info(cs, w, secrets.joiner_secret, psk_secret));
  const GroupContext& ctx = info.group_context;
  if (ctx.version != kProtocolVersionMls10 || ctx.cipher_suite != cs.id())
    return fail(Errc::Protocol, "group info of another version or cipher suite");

  RatchetTree tree;
  bool have_tree = false;
  for (const auto& ext : info.extensions)
    if (ext.type == kExtRatchetTree) {
      if (have_tree) return fail(Errc::Protocol, "two ratchet tree extensions");
      E2EE_TRY_ASSIGN(tree, RatchetTree::decode(ext.data));
      have_tree = true;
    }
  if (!have_tree) {
    if (!given_tree) return fail(Errc::Protocol, "welcome carries no ratchet tree");
    tree = *given_tree;
  }
  E2EE_TRY(tree.validate_structure());
  // The tree may come from the caller or the GroupInfo, so it is first tied to the context's hash;
  // the signer's key is then read from it to verify the GroupInfo itself.
  if (tree.tree_hash(cs) != ctx.tree_hash) return fail(Errc::Authentication, "ratchet tree does not match the tree hash");
  E2EE_TRY(tree.verify_parent_hashes(cs));
  E2EE_TRY(tree.verify_leaf_signatures(cs, ctx.group_id));
  const LeafNode* signer = tree.leaf(info.signer);
  if (!signer) return fail(Errc::Protocol, "group info signer is not a member");
  if (!welcome::verify_group_info(cs, info, signer->signature_key))
    return fail(Errc::Authentication, "group info signature does not verify");
  // The whole leaf is compared, not just the identity, so another leaf with the same credential is
  // not mistaken for this one.
  auto own = tree.find_leaf([&](const LeafNode& l) { return l == bundle->key_package.leaf_node; });
  if (!own) return fail(Errc::Protocol, "own leaf not found in the ratchet tree");
  E2EE_TRY(tree.verify_unique_keys());
  for (LeafIndex l : tree.occupied_leaves()) E2EE_TRY(check_new_leaf(*tree.leaf(l), ctx));

  Group g;
  g.impl_ = std::make_unique<Impl>(cs);
  Impl& s = *g.impl_;
  s.config = config;
  s.id = id;
  s.own = *own;
  s.st.keys.emplace(tm::leaf_to_node(*own), bundle->encryption_key);
  // Present when the commit that added this member had an update path. For own leaf 3 (node 6) and
  // signer leaf 0 (node 0), the common ancestor is node 3; in a path of nodes 1 and 3 that is
  // index 1, so keys are derived from there upwards and the one for node 1 stays unknown.
  if (secrets.path_secret) {
    const NodeIndex anc = tm::common_ancestor(tm::leaf_to_node(*own), tm::leaf_to_node(info.signer));
    const auto fdp = tree.filtered_direct_path(info.signer);
    auto it = std::find(fdp.begin(), fdp.end(), anc);
    if (it == fdp.end()) return fail(Errc::Protocol, "path secret for a node outside the committer's path");
    E2EE_TRY_ASSIGN(treekem::Decrypted d, treekem::derive_path(cs, tree, fdp, static_cast<std::size_t>(it - fdp.begin()),
                                                               std::move(*secrets.path_secret)));
    for (auto& [n, kp] : d.keys) s.st.keys.insert_or_assign(n, std::move(kp));
  }
  E2EE_TRY_ASSIGN(s.st.secrets, key_schedule::from_joiner(cs, secrets.joiner_secret, psk_secret, ctx));
  wipe(psk_secret);
  wipe(secrets.joiner_secret);
  // The tag is checked with a key derived just above, so it shows that these epoch secrets match
  // the committer's.
  if (!transcript::verify_confirmation_tag(cs, s.st.secrets.confirmation_key, ctx.confirmed_transcript_hash,
                                           info.confirmation_tag))
    return fail(Errc::Authentication, "confirmation tag does not verify");
  s.st.interim = transcript::interim_hash(cs, ctx.confirmed_transcript_hash, info.confirmation_tag);
  s.st.context = ctx;
  s.st.tree = std::move(tree);
  E2EE_TRY_ASSIGN(SecretTree st, SecretTree::create(cs, s.st.secrets.encryption_secret, s.st.tree.leaf_count(),
                                                    config.ratchet));
  s.secret_tree.emplace(std::move(st));
  // Erased only on success: an earlier error leaves the private keys in place for another attempt.
  store.erase(entry_key);
  return g;
}

}  // namespace orvanta::e2ee::mls
