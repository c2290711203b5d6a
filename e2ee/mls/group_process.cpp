// Incoming messages: application data, proposals, and commits staged for merge.
#include "e2ee/mls/group_state.hpp"

#include <set>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls {

using namespace detail;

// Checks an incoming message and returns its data, reports a proposal, or stages a commit.
// process() picks the secrets by epoch, decrypts, finds the sender's leaf, verifies the signature
// and only then dispatches: accept_proposal() may add to the proposals that later commits refer
// to, and stage() replays a commit on a copy of the epoch state. The caller gets that copy back as
// a StagedCommit, and the group changes epoch only when merge_staged_commit() receives it while
// group id and epoch still match.
Res<Processed> Group::process(BytesView message_bytes) {
  E2EE_TRY_ASSIGN(MlsMessage m, deserialize<MlsMessage>(message_bytes));
  return process(m);
}

Res<Processed> Group::process(const MlsMessage& message) {
  Impl& s = *impl_;
  const CipherSuite& cs = s.cs;
  if (message.version != kProtocolVersionMls10) return fail(Errc::Unsupported, "unsupported protocol version");
  if (const auto* pm = std::get_if<PrivateMessage>(&message.body)) {
    if (pm->group_id != s.st.context.group_id) return fail(Errc::Protocol, "message for another group");
    if (s.active && pm->epoch == s.st.context.epoch && s.secret_tree) {
      // Work on a copy of the ratchets: a message that fails at any later
      // check must not consume keys or advance ratchets.
      SecretTree work = *s.secret_tree;
      E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                      framing::unprotect_private(cs, *pm, work, s.st.secrets.sender_data_secret));
      // The sender is known only after decryption, so the leaf lookup and signature check have to
      // follow it.
      const LeafIndex sender = ac.content.sender.index;
      const LeafNode* ln = s.st.tree.leaf(sender);
      if (!ln) return fail(Errc::Protocol, "message from an empty leaf");
      if (!framing::verify_signature(cs, ac, ln->signature_key, s.st.context))
        return fail(Errc::Authentication, "message signature does not verify");
      // Own messages are refused even with a valid signature; this member's own commits take
      // effect through merge_pending_commit().
      if (sender == s.own) return fail(Errc::Protocol, "message claims to come from this member");
      if (const auto* app = std::get_if<ApplicationData>(&ac.content.content)) {
        *s.secret_tree = std::move(work);
        return Processed(ApplicationMessage{app->data, ac.content.authenticated_data, sender,
                                            ln->credential.identity, pm->epoch});
      }
      if (std::holds_alternative<Proposal>(ac.content.content)) {
        E2EE_TRY_ASSIGN(Processed received, s.accept_proposal(ac));
        *s.secret_tree = std::move(work);
        return received;
      }
      E2EE_TRY_ASSIGN(StagedCommit staged, s.stage(ac));
      *s.secret_tree = std::move(work);
      return Processed(std::move(staged));
    }
    // Past epochs are searched before the activity check, so late messages stay readable after
    // this member was removed, as long as their epoch is kept.
    for (auto& p : s.past) {
      if (p.epoch != pm->epoch) continue;
      // A handshake message from a past epoch could no longer be applied to the current state. The
      // std::get below also relies on this check.
      if (pm->content_type != ContentType::Application)
        return fail(Errc::Protocol, "handshake message from a past epoch");
      SecretTree work = p.tree;
      E2EE_TRY_ASSIGN(AuthenticatedContent ac, framing::unprotect_private(cs, *pm, work, p.sender_data_secret));
      // The member list saved with the epoch is used rather than the current tree, where this leaf
      // may since have been emptied or given to someone else.
      auto it = p.members.find(ac.content.sender.index);
      if (it == p.members.end()) return fail(Errc::Protocol, "message from an empty leaf");
      if (!framing::verify_signature(cs, ac, it->second.second, p.context))
        return fail(Errc::Authentication, "message signature does not verify");
      p.tree = std::move(work);
      const auto& app = std::get<ApplicationData>(ac.content.content);
      return Processed(ApplicationMessage{app.data, ac.content.authenticated_data, ac.content.sender.index,
                                          it->second.first, pm->epoch});
    }
    if (!s.active) return fail(Errc::Protocol, kEvictedText);
    return fail(Errc::Protocol, "message from an epoch whose secrets are not kept");
  }
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (s.config.private_only) return fail(Errc::Protocol, "public messages are not accepted");
    if (!s.active) return fail(Errc::Protocol, kEvictedText);
    const FramedContent& fc = pub->content;
    if (fc.group_id != s.st.context.group_id) return fail(Errc::Protocol, "message for another group");
    if (fc.epoch != s.st.context.epoch) return fail(Errc::Protocol, "message from another epoch");
    if (fc.sender.type != SenderType::Member) return fail(Errc::Unsupported, "only member senders are supported");
    const LeafNode* ln = s.st.tree.leaf(fc.sender.index);
    if (!ln) return fail(Errc::Protocol, "message from an empty leaf");
    E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                    framing::unprotect_public(cs, *pub, s.st.secrets.membership_key, s.st.context));
    if (!framing::verify_signature(cs, ac, ln->signature_key, s.st.context))
      return fail(Errc::Authentication, "message signature does not verify");
    if (fc.sender.index == s.own) return fail(Errc::Protocol, "message claims to come from this member");
    if (std::holds_alternative<Proposal>(ac.content.content)) return s.accept_proposal(ac);
    E2EE_TRY_ASSIGN(StagedCommit staged, s.stage(ac));
    return Processed(std::move(staged));
  }
  return fail(Errc::Protocol, kWrongWireFormatText);
}

namespace {
std::string proposal_type_name(ProposalType t) {
  switch (t) {
    case ProposalType::Add: return "add";
    case ProposalType::Update: return "update";
    case ProposalType::Remove: return "remove";
    case ProposalType::Psk: return "pre-shared key";
    case ProposalType::ReInit: return "reinit";
    case ProposalType::ExternalInit: return "external init";
    case ProposalType::GroupContextExtensions: return "group context extensions";
  }
  return "unknown";
}
}  // namespace

// Validates a standalone proposal against the current epoch and reports its type and sender,
// leaving the tree alone. An Update's leaf signature is verified here and not again in stage(), so
// an entry must not reach the cache by another way.
Res<Processed> Group::Impl::accept_proposal(const AuthenticatedContent& ac) {
  const Proposal& p = std::get<Proposal>(ac.content.content);
  const LeafIndex sender = ac.content.sender.index;
  const ProposalType type = proposal_type(p);
  if (type != ProposalType::Add && type != ProposalType::Remove && type != ProposalType::Update)
    return fail(Errc::Unsupported, proposal_type_name(type) + " proposals are not supported");
  if (const auto* a = std::get_if<AddProposal>(&p)) {
    E2EE_TRY(check_key_package(a->key_package, std::nullopt));
    if (a->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
    E2EE_TRY(check_new_leaf(a->key_package.leaf_node, st.context));
  } else if (const auto* r = std::get_if<RemoveProposal>(&p)) {
    if (!st.tree.leaf(r->removed)) return fail(Errc::Protocol, "removal of an empty leaf");
  } else {
    const LeafNode& leaf = std::get<UpdateProposal>(p).leaf_node;
    if (leaf.source != LeafNodeSource::Update) return fail(Errc::Protocol, "update leaf has the wrong source");
    // The signature covers the group id and the leaf index, so an update leaf made for another
    // position does not verify.
    if (!leaf.verify(cs, st.context.group_id, sender))
      return fail(Errc::Authentication, "update leaf signature does not verify");
    E2EE_TRY(check_new_leaf(leaf, st.context));
    E2EE_TRY(validation::update_leaf(st.tree, sender, leaf));
  }
  if (config.keep_proposals) {
    // The reference hashes the whole authenticated content, not the bare proposal, so equal
    // proposals from two senders get different references. With keep_proposals off nothing is
    // cached, and a commit naming this proposal fails as unknown.
    Bytes ref = cs.ref_hash("MLS 1.0 Proposal Reference", serialize(ac));
    proposals.push_back(Cached{std::move(ref), p, sender});
  }
  return Processed(ReceivedProposal{type, sender});
}

// Replays a commit on a copy of the epoch state, so an error leaves the group's epoch as it was.
// Proposals are collected first and then applied as updates, removals, additions and last the
// path, whatever order the commit lists them in. That order decides leaf positions and hashes, so
// it must agree with the one in commit().
Res<StagedCommit> Group::Impl::stage(const AuthenticatedContent& ac) {
  const Commit& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = ac.content.sender.index;
  if (committer == own) return fail(Errc::Protocol, "own commit cannot be processed; merge the pending commit");

  StagedCommit staged;
  StagedCommit::Impl& out = *staged.impl_;
  out.group_id = st.context.group_id;
  out.base_epoch = st.context.epoch;
  EpochState next;
  next.context = st.context;
  // The copy takes the tree's kept hashes along (see Group::commit).
  (void)st.tree.tree_hash(cs);
  next.tree = st.tree;
  next.keys = st.keys;

  // The pointers refer into the commit or the cached proposals, so neither may change until these
  // lists have been applied.
  std::vector<const KeyPackage*> adds;
  std::set<LeafIndex> removed_set;
  std::vector<std::pair<LeafIndex, const LeafNode*>> updates;
  std::set<Bytes> refs_used;
  for (const auto& por : commit.proposals) {
    const Proposal* p = nullptr;
    LeafIndex proposer = committer;
    if (const auto* ref = std::get_if<ProposalRef>(&por)) {
      if (!refs_used.insert(ref->value).second) return fail(Errc::Protocol, "proposal referenced twice");
      auto it = std::find_if(proposals.begin(), proposals.end(), [&](const Cached& c) { return c.ref == ref->value; });
      if (it == proposals.end()) return fail(Errc::Protocol, "commit refers to an unknown proposal");
      p = &it->proposal;
      proposer = it->sender;
    } else {
      p = &std::get<Proposal>(por);
    }
    if (const auto* u = std::get_if<UpdateProposal>(p)) {
      // An Update replaces its proposer's leaf, so it has to come by reference from that member;
      // the committer renews its own leaf through the path instead.
      if (!std::holds_alternative<ProposalRef>(por))
        return fail(Errc::Protocol, "update proposals cannot travel inside a commit");
      if (proposer == committer) return fail(Errc::Protocol, "a commit cannot carry its sender's own update");
      for (const auto& up : updates)
        if (up.first == proposer) return fail(Errc::Protocol, "two updates for one leaf");
      updates.emplace_back(proposer, &u->leaf_node);
      continue;
    }
    if (const auto* a = std::get_if<AddProposal>(p)) {
      // No time is passed: the committer checks the lifetimes, and members with differing clocks
      // must not disagree on whether a commit is valid.
      E2EE_TRY(check_key_package(a->key_package, std::nullopt));
      if (a->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
      E2EE_TRY(check_new_leaf(a->key_package.leaf_node, st.context));
      adds.push_back(&a->key_package);
    } else if (const auto* r = std::get_if<RemoveProposal>(p)) {
      if (!st.tree.leaf(r->removed)) return fail(Errc::Protocol, "removal of an empty leaf");
      if (r->removed == committer) return fail(Errc::Protocol, "a commit cannot remove its own sender");
      if (!removed_set.insert(r->removed).second) return fail(Errc::Protocol, "leaf removed twice");
      out.removed.push_back(r->removed);
    } else {
      return fail(Errc::Unsupported, proposal_type_name(proposal_type(*p)) + " proposals are not supported");
    }
  }
  // Only a commit made of additions alone may lack a path. One Add without a path passes; an empty
  // proposal list, or an Add together with a Remove, fails without one.
  if ((commit.proposals.empty() || !removed_set.empty() || !updates.empty()) && !commit.path)
    return fail(Errc::Protocol, "commit lacks the required update path");
  for (const auto& [l, leaf] : updates) {
    if (removed_set.count(l)) return fail(Errc::Protocol, "update and removal of the same leaf");
    E2EE_TRY(check_new_leaf(*leaf, st.context));
    E2EE_TRY(validation::update_leaf(st.tree, l, *leaf));
    E2EE_TRY(next.tree.update_leaf(l, *leaf));
  }

  for (LeafIndex r : out.removed) E2EE_TRY(next.tree.remove_leaf(r));
  KeyViews sig_keys, enc_keys;
  leaf_keys(next.tree, sig_keys, enc_keys);
  std::set<NodeIndex> added_nodes;
  for (const KeyPackage* kp : adds) {
    if (!sig_keys.insert(kp->leaf_node.signature_key) || !enc_keys.insert(kp->leaf_node.encryption_key))
      return fail(Errc::Protocol, "added key package duplicates a member's key");
    LeafIndex l = next.tree.add_leaf(kp->leaf_node);
    out.added.push_back(l);
    added_nodes.insert(tm::leaf_to_node(l));
  }
  out.removes_self = removed_set.count(own) > 0;

  Bytes commit_secret;
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    E2EE_TRY(check_new_leaf(leaf, st.context));
    // The committer may keep its signature key, which sig_keys already holds and would reject; a
    // changed one must be new to the group. The encryption key gets no such exception: the
    // committer's old one is in enc_keys too, so each path has to bring a fresh key.
    if (leaf.signature_key != st.tree.leaf(committer)->signature_key && !sig_keys.insert(leaf.signature_key))
      return fail(Errc::Protocol, "path leaf duplicates a member's key");
    if (!enc_keys.insert(leaf.encryption_key)) return fail(Errc::Protocol, "path leaf reuses an encryption key");
    // The path goes into the tree before the context is computed, and the context before
    // decryption: it includes the tree hash and must equal, byte for byte, what the committer used
    // when encrypting.
    E2EE_TRY(treekem::merge(cs, next.tree, committer, *commit.path, st.context.group_id));
    next.context = provisional_context(cs, st.context, next.tree);
    if (!out.removes_self) {
      E2EE_TRY_ASSIGN(treekem::Decrypted d, treekem::decrypt(cs, next.tree, committer, own, *commit.path, next.keys,
                                                             serialize(next.context), added_nodes));
      for (auto& [n, kp] : d.keys) next.keys.insert_or_assign(n, std::move(kp));
      commit_secret = std::move(d.commit_secret);
    }
  } else {
    next.context = provisional_context(cs, st.context, next.tree);
  }
  prune_keys(next);

  // A removed member has no leaf left to receive a path secret. Without the commit secret it
  // cannot derive the next epoch, so the tag is not checked and next keeps its default secrets;
  // removes_self carries this fact to the merge.
  if (!out.removes_self) {
    next.context.confirmed_transcript_hash =
        transcript::confirmed_hash(cs, st.interim, ac.wire_format, ac.content, ac.auth.signature);
    E2EE_TRY_ASSIGN(next.secrets, key_schedule::next_epoch(cs, st.secrets.init_secret, commit_secret, {},
                                                           next.context));
    wipe(commit_secret);
    // Only matching secrets give a matching tag, so a difference in tree, context or transcript
    // between committer and receiver shows here, before the group moves.
    if (!transcript::verify_confirmation_tag(cs, next.secrets.confirmation_key, next.context.confirmed_transcript_hash,
                                             ac.auth.confirmation_tag))
      return fail(Errc::Authentication, "confirmation tag does not verify");
    next.interim = transcript::interim_hash(cs, next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  }
  out.next = std::move(next);
  return staged;
}

// Takes the staged commit by value, so the caller's object is used up even when it is refused. Of
// two commits staged at epoch 5, merging one moves the group to epoch 6; the other still has
// base_epoch 5 and fails the check.
Status Group::merge_staged_commit(StagedCommit staged) {
  Impl& s = *impl_;
  StagedCommit::Impl& c = *staged.impl_;
  if (c.group_id != s.st.context.group_id || c.base_epoch != s.st.context.epoch || !s.active)
    return fail(Errc::Protocol, "staged commit does not belong to this group state");
  return s.advance_to(std::move(c.next), c.removes_self);
}

}  // namespace orvanta::e2ee::mls
