// The voice group: all participants of a voice channel form one MLS group
// that only agrees on keys; audio and video frames are encrypted with SFrame
// under keys exported from its current epoch (frame_keys.hpp).
//
// One participant commits every change: it creates the group, adds joiners
// from their key packages and removes leavers, merging its own commits at
// once. The others join from the Welcome and follow the commits. Every
// epoch change rotates the frame keys, keeping the previous epoch's.
#pragma once

#include <optional>
#include <vector>

#include "e2ee/e2ee_error.hpp"
#include "e2ee/mls/group.hpp"
#include "e2ee/voice/frame_keys.hpp"

namespace orvanta::e2ee::voice {

inline constexpr const char* kFrameKeyLabel = "SFrame 1.0 Base Key";

// The client's member identity for one voice session: an Ed25519 key pair
// in an in-memory key store (which also keeps the private parts of its key
// package) and a basic credential naming the user id in decimal.
struct VoiceIdentity {
  mls::KeyStore store;
  mls::Identity id;
};

struct VoiceGroupSession {
  VoiceIdentity identity;
  FrameKeyRing keys;
  std::optional<mls::Group> group;  // absent once the client was removed
};

// A commit of the committing member and, when it added members, the Welcome
// for them; both in the MLS message wire form.
struct VoiceCommit {
  Bytes commit;
  std::optional<Bytes> welcome;
};

enum class CommitOutcome { Rotated, Removed };

E2eeResult<VoiceIdentity> new_voice_identity(std::uint64_t user);
// A key package wrapped as an MLS message; its private parts stay in the
// identity's key store until the Welcome is joined.
E2eeResult<Bytes> build_voice_key_package(VoiceIdentity& identity);
// Reads and validates each key package, bare or wrapped as an MLS message
// (voice peers send the wrapped form, conversation devices the bare one).
E2eeResult<std::vector<mls::KeyPackage>> parse_key_packages(const std::vector<Bytes>& packages,
                                                            std::uint64_t now = mls::unix_now());
// Occupied leaves in index order.
std::vector<mls::Member> group_member_identities(const mls::Group& group);

// Creates the channel's group with the pending identity (taken, leaving
// none) or a new one. The caller installs the result in place of its
// session; on failure its old session stays.
E2eeResult<VoiceGroupSession> create_voice_group(std::optional<VoiceIdentity>& pending, std::uint64_t channel,
                                                 std::uint64_t user);
E2eeResult<VoiceGroupSession> new_voice_group_session(VoiceIdentity identity, mls::Group group);
// Joins from a Welcome message addressed to the identity's key package.
E2eeResult<VoiceGroupSession> join_voice_group(VoiceIdentity identity, BytesView welcome_message);

// The current epoch's key set.
E2eeResult<FrameKeys> derive_base_key(const VoiceGroupSession& session);
// After an epoch change; on failure both key sets stay as they were.
E2eeResult<void> rotate_frame_keys(VoiceGroupSession& session);
void reset_frame_keys(VoiceGroupSession& session);

// Adds `user` from its key packages in one commit, merged at once. Every
// package's credential must name `user`: the server routes the packages and
// must not slip another identity into the group.
E2eeResult<VoiceCommit> add_voice_members(VoiceGroupSession& session, std::uint64_t user,
                                          const std::vector<Bytes>& key_packages,
                                          std::uint64_t now = mls::unix_now());
// Removes the leaves in one commit, merged at once.
E2eeResult<VoiceCommit> remove_voice_members(VoiceGroupSession& session, const std::vector<std::uint32_t>& leaves);
// Follows another member's commit. A commit that removes the client drops
// the group and its keys.
E2eeResult<CommitOutcome> apply_voice_commit(VoiceGroupSession& session, BytesView commit_message);

E2eeResult<std::size_t> encrypt_media_frame_into(VoiceGroupSession& session, std::uint64_t context,
                                                 BytesView plaintext, BytesView aad, std::uint8_t* out,
                                                 std::size_t capacity);
E2eeResult<Bytes> encrypt_media_frame(VoiceGroupSession& session, std::uint64_t context, BytesView plaintext,
                                      BytesView aad);
E2eeResult<OpenedFrame> decrypt_media_frame_into(VoiceGroupSession& session, BytesView frame, BytesView aad,
                                                 std::uint8_t* out, std::size_t capacity);
E2eeResult<DecryptedFrame> decrypt_media_frame(VoiceGroupSession& session, BytesView frame, BytesView aad);

}  // namespace orvanta::e2ee::voice
