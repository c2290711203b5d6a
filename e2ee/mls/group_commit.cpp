// Own commits: building one with its update path (where it has one) and
// Welcome, and merging it.
#include "e2ee/mls/group_state.hpp"

#include <set>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls {

using namespace detail;

// Builds this member's own commit and moves the group onto it in two steps. commit() applies
// removals, additions and, where needed, an update path to a copy of the epoch state, signs and
// protects the message with the current epoch's secrets, derives the next epoch's secrets, and
// seals a Welcome for new members. The result waits in s.pending with the epoch it was built on,
// and the current state stays in use until merge_pending_commit() hands the waiting one to
// advance_to(). While one commit waits, another is refused.
Res<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes,
                                BytesView authenticated_data, std::uint64_t now, UpdatePathMode path_mode) {
  Impl& s = *impl_;
  const CipherSuite& cs = s.cs;
  if (!s.active) return fail(Errc::Protocol, kEvictedText);
  if (s.pending) return fail(Errc::Protocol, "a commit of this member is pending; merge or discard it first");

  EpochState next;
  next.context = s.st.context;
  // The copy takes the tree's kept hashes along: made on the group's own
  // tree, they also serve every later commit of this epoch, a discarded one's
  // successor included.
  (void)s.st.tree.tree_hash(cs);
  next.tree = s.st.tree;
  std::set<LeafIndex> removed_set;
  Commit commit;
  // Removals run before additions, the order stage() uses on the receiving side; both sides must
  // give new members the same leaves, or their tree hashes differ.
  for (LeafIndex r : removes) {
    if (r == s.own) return fail(Errc::InvalidArgument, "a commit cannot remove its own sender");
    if (!next.tree.leaf(r)) return fail(Errc::InvalidArgument, "removal of an empty leaf");
    if (!removed_set.insert(r).second) return fail(Errc::InvalidArgument, "leaf removed twice");
    E2EE_TRY(next.tree.remove_leaf(r));
    commit.proposals.emplace_back(Proposal(RemoveProposal{r}));
  }
  std::vector<LeafIndex> added;
  std::set<NodeIndex> added_nodes;
  KeyViews sig_keys, enc_keys;
  // Collected after the removals, so a removed member's keys may return in the same commit. Each
  // addition inserts its own keys too, which makes two key packages sharing a key fail at the
  // second.
  leaf_keys(next.tree, sig_keys, enc_keys);
  for (const KeyPackage& kp : adds) {
    E2EE_TRY(validate_key_package(kp, now));
    E2EE_TRY(check_new_leaf(kp.leaf_node, s.st.context));
    if (kp.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
    if (!sig_keys.insert(kp.leaf_node.signature_key) || !enc_keys.insert(kp.leaf_node.encryption_key))
      return fail(Errc::Protocol, "key package duplicates a member's key");
    LeafIndex l = next.tree.add_leaf(kp.leaf_node);
    added.push_back(l);
    added_nodes.insert(tm::leaf_to_node(l));
    commit.proposals.emplace_back(Proposal(AddProposal{kp}));
  }

  // The update path: a new leaf key and fresh keys along the filtered
  // direct path, derived from one chain of path secrets. Additions alone do
  // not need one: the new members get the epoch's secrets from the Welcome.
  const bool with_path = path_mode == UpdatePathMode::Always || adds.empty() || !removes.empty();
  treekem::NewPath np;
  if (with_path) {
    E2EE_TRY_ASSIGN(np, treekem::generate(cs, next.tree, s.own, *next.tree.leaf(s.own), s.id.signer,
                                          next.context.group_id));
  }
  // Taken once the path has changed the tree, because this context is bound into the encrypted
  // path secrets and receivers rebuild it from the tree after merging the path.
  GroupContext provisional = provisional_context(cs, s.st.context, next.tree);
  if (with_path) {
    E2EE_TRY_ASSIGN(UpdatePath path,
                    treekem::encrypt(cs, next.tree, s.own, np, serialize(provisional), added_nodes));
    commit.path = std::move(path);
  }

  const WireFormat wf = s.config.private_handshake ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  FramedContent fc;
  fc.group_id = s.st.context.group_id;
  fc.epoch = s.st.context.epoch;
  fc.sender = Sender::member(s.own);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = std::move(commit);
  E2EE_TRY_ASSIGN(AuthenticatedContent ac, framing::sign(cs, wf, std::move(fc), s.id.signer, s.st.context));

  next.context = provisional;
  // From here each value feeds the next: the signature goes into the confirmed hash, that into the
  // epoch secrets, their confirmation key into the tag, and the tag into the interim hash.
  next.context.confirmed_transcript_hash =
      transcript::confirmed_hash(cs, s.st.interim, wf, ac.content, ac.auth.signature);
  E2EE_TRY_ASSIGN(next.secrets, key_schedule::next_epoch(cs, s.st.secrets.init_secret, np.commit_secret, {},
                                                         next.context));
  ac.auth.confirmation_tag =
      transcript::confirmation_tag(cs, next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  next.interim = transcript::interim_hash(cs, next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  if (with_path) {
    next.keys = std::move(np.keys);
  } else {
    next.keys = s.st.keys;
  }

  CommitOutput out;
  if (wf == WireFormat::PrivateMessage) {
    // The tag must be set on ac before this point. Protection uses the current epoch's secrets,
    // which are what the other members still hold.
    E2EE_TRY_ASSIGN(PrivateMessage pm, framing::protect_private(cs, ac, *s.secret_tree, s.st.secrets.sender_data_secret,
                                                                framing::PrivateOptions{s.config.padding, {}}));
    out.commit.body = std::move(pm);
  } else {
    E2EE_TRY_ASSIGN(PublicMessage pm, framing::protect_public(cs, ac, s.st.secrets.membership_key, s.st.context));
    out.commit.body = std::move(pm);
  }

  GroupInfo& info = out.group_info;
  info.group_context = next.context;
  if (s.config.ratchet_tree_extension) info.extensions.push_back(Extension{kExtRatchetTree, next.tree.encode()});
  info.confirmation_tag = ac.auth.confirmation_tag;
  info.signer = s.own;
  E2EE_TRY_ASSIGN(welcome::EncodedGroupInfo encoded, welcome::sign_and_encode_group_info(cs, info, s.id.signer));
  if (!added.empty()) {
    std::vector<welcome::NewMember> members;
    for (std::size_t k = 0; k < added.size(); ++k) {
      welcome::NewMember nm;
      nm.key_package = adds[k];
      nm.secrets.joiner_secret = next.secrets.joiner_secret;
      const NodeIndex n = tm::leaf_to_node(added[k]);
      // The first path node above the new leaf carries the secret this member needs. With the
      // committer at leaf 0, a path of nodes 1 and 3, and a new leaf 3 (node 6), node 1 does not
      // cover 6 but node 3 does, so path_secrets[1] is sent. Without a path the loop does not run.
      for (std::size_t i = 0; i < np.fdp.size(); ++i)
        if (tm::in_subtree(n, np.fdp[i])) {
          nm.secrets.path_secret = np.path_secrets[i];
          break;
        }
      members.push_back(std::move(nm));
    }
    E2EE_TRY_ASSIGN(Welcome w, welcome::seal(cs, encoded.bytes(), next.secrets.joiner_secret, {}, members));
    for (auto& m : members)
      if (m.secrets.path_secret) wipe(*m.secrets.path_secret);
    MlsMessage wm;
    wm.body = std::move(w);
    out.welcome = std::move(wm);
  }
  s.pending = Impl::Pending{std::move(next), s.st.context.epoch};
  return out;
}

Res<CommitOutput> Group::add_members(const std::vector<KeyPackage>& key_packages) {
  // Refused here because commit() would take two empty lists as a key update.
  if (key_packages.empty()) return fail(Errc::InvalidArgument, "An empty list of KeyPackages was provided.");
  return commit(key_packages, {});
}

Status Group::merge_pending_commit() {
  Impl& s = *impl_;
  if (!s.pending) return fail(Errc::InvalidArgument, "no pending commit");
  if (s.pending->base_epoch != s.st.context.epoch) {
    s.pending.reset();
    return fail(Errc::Protocol, "pending commit belongs to another epoch");
  }
  EpochState next = std::move(s.pending->next);
  // The flag is false because commit() refuses to remove its own sender.
  return s.advance_to(std::move(next), false);
}


}  // namespace orvanta::e2ee::mls
