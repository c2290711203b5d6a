// MLS groups: key packages, group creation, commits carrying Add and Remove
// proposals (with an update path where one is required or asked for),
// commit processing into a staged commit, Welcome creation and joining,
// application messages with a window of past epochs, the exporter, and the
// saved form of a group.
//
// Every operation that takes outside input works on copies and changes the
// group only once everything was checked; failures are values. A group whose
// member was removed is inactive: creating messages or commits and exporting
// then fail with kEvictedText.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "e2ee/mls/key_schedule.hpp"
#include "e2ee/mls/key_store.hpp"
#include "e2ee/mls/ratchet_tree.hpp"
#include "e2ee/mls/secret_tree.hpp"
#include "e2ee/mls/structs.hpp"

namespace orvanta::e2ee::mls {

// A member's signing identity: its credential and Ed25519 key pair.
struct Identity {
  Credential credential;
  KeyPair signer;  // priv: 32-byte seed, pub: 32-byte public key

  static Res<Identity> generate(Bytes identity);
};

// Settings every member of a group must share.
struct GroupConfig {
  std::uint16_t cipher_suite = kSuiteX25519Aes128Sha256Ed25519;
  // Handshake messages as PrivateMessage (true) or PublicMessage (false).
  // With `private_only` set, incoming public handshakes are refused.
  bool private_handshake = true;
  bool private_only = true;
  std::size_t padding = 0;
  // Past epochs whose application secrets stay available for late messages.
  std::uint32_t max_past_epochs = 4;
  // Welcomes carry the ratchet tree in the GroupInfo.
  bool ratchet_tree_extension = true;
  // Proposals received on their own are checked and reported; they are kept
  // for a later commit referring to them only when this is set.
  bool keep_proposals = false;
  RatchetConfig ratchet;

  // Conversation groups: ciphertext only, 4 past epochs, padding 0.
  static GroupConfig conversation();
  // Voice groups: only the current epoch's secrets, public handshakes
  // accepted as well (frame keys keep the previous epoch on their own).
  static GroupConfig voice();
};

inline constexpr const char* kEvictedText = "Tried to use a group after being evicted from it.";
inline constexpr const char* kWrongWireFormatText = "Wrong wire format";
inline constexpr const char* kTooLargeText = "The message (or one of its parts) is too large to be encoded.";

// An MLSMessage's encoding; a vector over the encodable size fails with
// Errc::TooLarge and kTooLargeText.
Res<Bytes> serialize_message(const MlsMessage& m);

// Group ids: "orvanta-dm:{user}:{device}:{nanoseconds since 1970}" for
// conversations (the time as an unsigned 128-bit decimal) and
// "orvanta-voice:{channel}" for voice channels.
Bytes conversation_group_id(std::uint64_t user, std::uint64_t device, unsigned __int128 unix_nanos);
Bytes voice_group_id(std::uint64_t channel);

// Default leaf lifetime: from an hour before `now` to 84 days after.
Lifetime default_lifetime(std::uint64_t now);
std::uint64_t unix_now();

// ---- Key packages -------------------------------------------------------

struct KeyPackageBundle {
  KeyPackage key_package;
  KeyPair init_key;
  KeyPair encryption_key;
};

Res<KeyPackageBundle> create_key_package(const Identity& id, std::uint16_t suite, const Lifetime& lifetime);
// Keeps a key package's private parts in the key store until a Welcome
// addressed to it is joined.
void store_key_package(KeyStore& store, const KeyPackageBundle& bundle);
// Builds a key package and stores its private parts in the key store.
Res<KeyPackage> generate_key_package(KeyStore& store, const Identity& id, std::uint16_t suite,
                                     std::uint64_t now = unix_now());
// Removes the private parts of every stored key package whose lifetime
// ended before `now`; returns how many were removed.
std::size_t prune_expired_key_packages(KeyStore& store, std::uint64_t now = unix_now());

// Checks a key package for protocol version 1.0: suite, signatures, the
// leaf's source and capabilities, distinct keys and the lifetime at `now`.
Status validate_key_package(const KeyPackage& kp, std::uint64_t now = unix_now());
// Decodes exactly one KeyPackage (bare, no MLSMessage wrapper) and validates it.
Res<KeyPackage> parse_key_package(BytesView bytes, std::uint64_t now = unix_now());
// The MLSMessage wire form of a key package.
Bytes key_package_message(const KeyPackage& kp);

// ---- Groups ---------------------------------------------------------------

struct Member {
  LeafIndex leaf = 0;
  Bytes identity;
  Bytes signature_key;
};

// Whether an own commit carries an update path beyond where one is required.
enum class UpdatePathMode { WhenRequired, Always };

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // only when members were added
  GroupInfo group_info;
};

class Group;

// The result of processing a commit, not yet applied to the group.
class StagedCommit {
 public:
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;
  ~StagedCommit();
  // True when the commit removes the own member.
  bool removes_self() const;
  std::uint64_t new_epoch() const;
  const std::vector<LeafIndex>& removed() const;
  const std::vector<LeafIndex>& added() const;

 private:
  friend class Group;
  StagedCommit();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ApplicationMessage {
  Bytes data;
  Bytes authenticated_data;
  LeafIndex sender = 0;
  Bytes sender_identity;
  std::uint64_t epoch = 0;
};

// A proposal sent on its own, kept until the next commit of this epoch
// refers to it.
struct ReceivedProposal {
  ProposalType type = ProposalType::Add;
  LeafIndex sender = 0;
};

using Processed = std::variant<ApplicationMessage, StagedCommit, ReceivedProposal>;

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // A new group at epoch 0 with the creator's leaf alone.
  // `context_extensions` go into the GroupContext; with required_capabilities
  // among them, the creator's leaf lists the required types (the
  // application that requires them handles them) and every later member
  // must list them too.
  static Res<Group> create(const Identity& id, BytesView group_id, const GroupConfig& config,
                           std::uint64_t now = unix_now(), const Extensions& context_extensions = {});
  // Joins from a Welcome addressed to one of the key packages in the store;
  // the key package's private parts are removed from the store. The ratchet
  // tree comes from the GroupInfo, or from `tree` when given.
  // External pre-shared keys named by the Welcome are looked up in
  // `external_psks` (id -> key); resumption keys are not supported.
  static Res<Group> join(KeyStore& store, const Identity& id, const Welcome& welcome, const GroupConfig& config,
                         const RatchetTree* tree = nullptr, const std::map<Bytes, Bytes>* external_psks = nullptr);

  const Bytes& group_id() const;
  std::uint64_t epoch() const;
  LeafIndex own_leaf() const;
  bool active() const;
  const GroupContext& context() const;
  const RatchetTree& tree() const;
  const GroupConfig& config() const;
  const CipherSuite& suite() const;
  // Occupied leaves in index order.
  std::vector<Member> members() const;
  Bytes epoch_authenticator() const;
  Res<Bytes> export_secret(std::string_view label, BytesView context, std::size_t length) const;

  // A commit adding the given key packages and removing the given leaves
  // (both lists empty: a pure key update). It stays pending until merged or
  // discarded; the group itself moves only on merge. The key packages'
  // lifetimes are checked at `now`; members processing the commit take them
  // as checked. An update path is made when the commit removes a member or
  // carries no proposal, or when `path` asks for it; a commit that only adds
  // members leaves every key as it is and encrypts nothing to the tree.
  Res<CommitOutput> commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes,
                           BytesView authenticated_data = {}, std::uint64_t now = unix_now(),
                           UpdatePathMode path = UpdatePathMode::WhenRequired);
  // The same with additions only; an empty list is refused with the text
  // "An empty list of KeyPackages was provided.".
  Res<CommitOutput> add_members(const std::vector<KeyPackage>& key_packages);
  bool has_pending_commit() const;
  Status merge_pending_commit();
  void clear_pending_commit();

  // Application data as a PrivateMessage of the current epoch. Refused
  // while an own commit is pending.
  Res<MlsMessage> encrypt(BytesView data, BytesView authenticated_data = {});

  // An incoming PublicMessage or PrivateMessage: application data (current
  // or retained past epoch), a proposal (Add, Remove or Update) kept for the
  // commit that refers to it, or a commit staged for merge_staged_commit.
  Res<Processed> process(const MlsMessage& message);
  Res<Processed> process(BytesView message_bytes);
  Status merge_staged_commit(StagedCommit staged);

  // Saved form (versioned, secrets included) and the key-store entry for it.
  Bytes save() const;
  static Res<Group> load(BytesView saved);
  Status store(KeyStore& store) const;
  // Not found: Errc::InvalidArgument with the text "group not found".
  static Res<Group> load_from(const KeyStore& store, BytesView group_id);

 private:
  friend class StagedCommit;
  Group();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::e2ee::mls
