/*
 * Keeps one client's part in an MLS group whose epochs supply the keys for media frames. A session
 * starts through create_voice_group or join_voice_group, which both end in
 * new_voice_group_session, where the first frame keys are exported. After that each membership
 * change takes the same route: the group merges a commit, then rotate_frame_keys derives keys from
 * the new epoch. Own commits go through finish_own_commit, those of others through
 * apply_voice_commit. The media functions only pass frames to the session's key ring, and refuse
 * them once the group is gone.
 */
#include "e2ee/voice/voice_group.hpp"

#include <string>

namespace orvanta::e2ee::voice {

namespace {

// Encodes the id as decimal text, so user 42 becomes the two bytes "42". New identities are made
// with this form and add_voice_members compares against it, so both sides have to change together.
Bytes user_identity(std::uint64_t user) { return to_bytes(std::to_string(user)); }

// An MLS message starts with the protocol version and its wire format; a
// bare key package with the version and its cipher suite. Suite 5 does not
// exist for MLS, so the two cannot be confused.
bool wrapped_key_package(BytesView b) {
  // The length test runs first to keep the index reads in bounds. Input shorter than four bytes
  // therefore counts as bare and is left for the bare parser to reject.
  return b.size() >= 4 && b[0] == 0x00 && b[1] == 0x01 && b[2] == 0x00 &&
         b[3] == static_cast<std::uint8_t>(mls::WireFormat::KeyPackage);
}

// Brings both forms to one validated key package. The bare parser takes the time itself, whereas
// deserializing the wrapped form does not, so that path needs the separate validation against
// `now`.
E2eeResult<mls::KeyPackage> read_key_package(BytesView b, std::uint64_t now) {
  if (!wrapped_key_package(b)) {
    auto kp = mls::parse_key_package(b, now);
    if (!kp) return unexpected(E2eeError::mls(kp.error()));
    return std::move(*kp);
  }
  auto m = mls::deserialize<mls::MlsMessage>(b);
  if (!m) return unexpected(E2eeError::mls(m.error()));
  auto* kp = std::get_if<mls::KeyPackage>(&m->body);
  if (!kp) return unexpected(E2eeError::mls(mls::kWrongWireFormatText));
  if (auto ok = mls::validate_key_package(*kp, now); !ok) return unexpected(E2eeError::mls(ok.error()));
  return std::move(*kp);
}

E2eeResult<VoiceCommit> finish_own_commit(VoiceGroupSession& session, mls::CommitOutput out) {
  // The merge has to come before the rotation: the frame keys are exported from the group's
  // current epoch, and until the commit is merged that is still the old one.
  if (auto merged = session.group->merge_pending_commit(); !merged) return unexpected(E2eeError::mls(merged.error()));
  if (auto rotated = rotate_frame_keys(session); !rotated) return unexpected(std::move(rotated).error());
  VoiceCommit result;
  auto commit = mls::serialize_message(out.commit);
  if (!commit) return unexpected(E2eeError::mls(commit.error()));
  result.commit = std::move(*commit);
  // The Welcome stays unset when the commit output carries none, so callers must test it before
  // sending.
  if (out.welcome) {
    auto welcome = mls::serialize_message(*out.welcome);
    if (!welcome) return unexpected(E2eeError::mls(welcome.error()));
    result.welcome = std::move(*welcome);
  }
  return result;
}

bool member_of_active_group(const VoiceGroupSession& s) {
  // The group is tested for presence before active() is called on it, because the optional is
  // empty after a removal.
  return s.keys.current() && s.group && s.group->active();
}

}  // namespace

E2eeResult<VoiceIdentity> new_voice_identity(std::uint64_t user) {
  auto id = mls::Identity::generate(user_identity(user));
  if (!id) return unexpected(E2eeError::mls(id.error()));
  VoiceIdentity v{mls::KeyStore{}, std::move(*id)};
  // The signer is registered from v.id, since the local `id` has already been moved from.
  v.store.put_signature_key_pair(v.id.signer);
  return v;
}

E2eeResult<Bytes> build_voice_key_package(VoiceIdentity& identity) {
  auto kp = mls::generate_key_package(identity.store, identity.id, mls::kSuiteX25519Aes128Sha256Ed25519);
  if (!kp) return unexpected(E2eeError::mls(kp.error()));
  return mls::key_package_message(*kp);
}

// All or nothing: the first package that fails to parse or validate ends the call with its error,
// and no partial list is returned. The result keeps the order of the input.
E2eeResult<std::vector<mls::KeyPackage>> parse_key_packages(const std::vector<Bytes>& packages, std::uint64_t now) {
  std::vector<mls::KeyPackage> out;
  out.reserve(packages.size());
  for (const Bytes& b : packages) {
    auto kp = read_key_package(b, now);
    if (!kp) return unexpected(std::move(kp).error());
    out.push_back(std::move(*kp));
  }
  return out;
}

std::vector<mls::Member> group_member_identities(const mls::Group& group) { return group.members(); }

E2eeResult<VoiceGroupSession> create_voice_group(std::optional<VoiceIdentity>& pending, std::uint64_t channel,
                                                 std::uint64_t user) {
  std::optional<VoiceIdentity> identity = std::move(pending);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // really empties it. The identity is taken before anything can fail, and a failed creation does
  // not give it back.
  pending.reset();
  if (!identity) {
    auto fresh = new_voice_identity(user);
    if (!fresh) return unexpected(std::move(fresh).error());
    identity.emplace(std::move(*fresh));
  }
  auto group = mls::Group::create(identity->id, mls::voice_group_id(channel), mls::GroupConfig::voice());
  if (!group) return unexpected(E2eeError::mls(group.error()));
  return new_voice_group_session(std::move(*identity), std::move(*group));
}

// The last step of both creating and joining. The key ring starts empty and gets its first set
// here, so no session is returned without keys for its epoch.
E2eeResult<VoiceGroupSession> new_voice_group_session(VoiceIdentity identity, mls::Group group) {
  VoiceGroupSession s{std::move(identity), {}, std::move(group)};
  auto keys = derive_base_key(s);
  if (!keys) return unexpected(std::move(keys).error());
  s.keys.rotate(std::move(*keys));
  return s;
}

E2eeResult<VoiceGroupSession> join_voice_group(VoiceIdentity identity, BytesView welcome_message) {
  auto m = mls::deserialize<mls::MlsMessage>(welcome_message);
  if (!m) return unexpected(E2eeError::mls(m.error()));
  const auto* welcome = std::get_if<mls::Welcome>(&m->body);
  if (!welcome) return unexpected(E2eeError::unexpected_message("Welcome erwartet"));
  // The join works with the identity's own key store, so this must be the identity that built the
  // key package the Welcome answers. It moves into the session only after the join has used it.
  auto group = mls::Group::join(identity.store, identity.id, *welcome, mls::GroupConfig::voice());
  if (!group) return unexpected(E2eeError::mls(group.error()));
  return new_voice_group_session(std::move(identity), std::move(*group));
}

E2eeResult<FrameKeys> derive_base_key(const VoiceGroupSession& session) {
  if (!session.group) return unexpected(E2eeError::mls(mls::kEvictedText));
  const mls::Group& g = *session.group;
  // Binds the secret to the label with an empty context. Every member must use the same label,
  // context and length, or their exported secrets differ and frames cannot be opened.
  auto base = g.export_secret(kFrameKeyLabel, {}, kBaseKeySize);
  if (!base) return unexpected(E2eeError::mls(base.error()));
  std::map<std::uint32_t, Bytes> members;
  // Maps each leaf index to its credential identity, so a key set carries the membership of its
  // own epoch. A user with two devices appears under two leaves with equal identities.
  for (mls::Member& m : g.members()) members.emplace(m.leaf, std::move(m.identity));
  return FrameKeys::make(std::move(*base), std::move(members), g.epoch(), g.own_leaf());
}

E2eeResult<void> rotate_frame_keys(VoiceGroupSession& session) {
  // Derives the complete set before touching the ring, so a failed export leaves the ring
  // unchanged.
  auto keys = derive_base_key(session);
  if (!keys) return unexpected(std::move(keys).error());
  session.keys.rotate(std::move(*keys));
  return {};
}

void reset_frame_keys(VoiceGroupSession& session) { session.keys.reset(); }

// All checks run before the group is asked to commit, so a rejected request leaves the group's
// state and epoch as they were.
E2eeResult<VoiceCommit> add_voice_members(VoiceGroupSession& session, std::uint64_t user,
                                          const std::vector<Bytes>& key_packages, std::uint64_t now) {
  if (!member_of_active_group(session)) return unexpected(E2eeError::not_member());
  auto kps = parse_key_packages(key_packages, now);
  if (!kps) return unexpected(std::move(kps).error());
  const Bytes expected = user_identity(user);
  for (const mls::KeyPackage& kp : *kps) {
    if (kp.leaf_node.credential.identity != expected)
      return unexpected(E2eeError::mls("Schlüsselpaket gehört nicht zu Nutzer " + std::to_string(user)));
  }
  // Counts packages, not users: two packages for one user take two places. Reaching kMaxMembers
  // exactly is still allowed.
  if (session.group->members().size() + kps->size() > kMaxMembers)
    return unexpected(E2eeError::group_too_large());
  auto out = session.group->commit(*kps, {}, {}, now);
  if (!out) return unexpected(E2eeError::mls(out.error()));
  return finish_own_commit(session, std::move(*out));
}

E2eeResult<VoiceCommit> remove_voice_members(VoiceGroupSession& session, const std::vector<std::uint32_t>& leaves) {
  if (!session.keys.current() || !session.group) return unexpected(E2eeError::not_member());
  // The first argument, the additions, is empty; `leaves` holds leaf indexes as found in
  // mls::Member::leaf, not user ids.
  auto out = session.group->commit({}, leaves);
  if (!out) return unexpected(E2eeError::mls(out.error()));
  return finish_own_commit(session, std::move(*out));
}

E2eeResult<CommitOutcome> apply_voice_commit(VoiceGroupSession& session, BytesView commit_message) {
  if (!member_of_active_group(session)) return unexpected(E2eeError::not_member());
  auto m = mls::deserialize<mls::MlsMessage>(commit_message);
  if (!m) return unexpected(E2eeError::mls(m.error()));
  const auto wf = m->wire_format();
  // A commit travels only as a public or private message, so a Welcome or key package is turned
  // away before the group processes it.
  if (wf != mls::WireFormat::PublicMessage && wf != mls::WireFormat::PrivateMessage)
    return unexpected(E2eeError::mls(mls::kWrongWireFormatText));
  auto processed = session.group->process(*m);
  if (!processed) return unexpected(E2eeError::mls(processed.error()));
  // Processing can also yield results other than a commit, such as a proposal. Only a staged
  // commit moves the epoch, and it takes effect with the merge below.
  auto* staged = std::get_if<mls::StagedCommit>(&*processed);
  if (!staged) return unexpected(E2eeError::unexpected_message("Commit erwartet"));
  if (auto merged = session.group->merge_staged_commit(std::move(*staged)); !merged)
    return unexpected(E2eeError::mls(merged.error()));
  // Whether the client was removed shows only after the merge. The keys are dropped along with the
  // group, and later calls on this session then fail with not_member.
  if (!session.group->active()) {
    reset_frame_keys(session);
    session.group.reset();
    return CommitOutcome::Removed;
  }
  if (auto rotated = rotate_frame_keys(session); !rotated) return unexpected(std::move(rotated).error());
  return CommitOutcome::Rotated;
}

E2eeResult<std::size_t> encrypt_media_frame_into(VoiceGroupSession& session, std::uint64_t context,
                                                 BytesView plaintext, BytesView aad, std::uint8_t* out,
                                                 std::size_t capacity) {
  // A removed client has no group, so it stops sending here before the key ring is used.
  if (!session.group) return unexpected(E2eeError::not_member());
  return session.keys.encrypt_into(context, plaintext, aad, out, capacity);
}

E2eeResult<Bytes> encrypt_media_frame(VoiceGroupSession& session, std::uint64_t context, BytesView plaintext,
                                      BytesView aad) {
  if (!session.group) return unexpected(E2eeError::not_member());
  return session.keys.encrypt(context, plaintext, aad);
}

E2eeResult<OpenedFrame> decrypt_media_frame_into(VoiceGroupSession& session, BytesView frame, BytesView aad,
                                                 std::uint8_t* out, std::size_t capacity) {
  if (!session.group) return unexpected(E2eeError::not_member());
  return session.keys.decrypt_into(frame, aad, out, capacity);
}

E2eeResult<DecryptedFrame> decrypt_media_frame(VoiceGroupSession& session, BytesView frame, BytesView aad) {
  if (!session.group) return unexpected(E2eeError::not_member());
  return session.keys.decrypt(frame, aad);
}

}  // namespace orvanta::e2ee::voice
