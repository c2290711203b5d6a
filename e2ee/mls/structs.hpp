// MLS wire structures (RFC 9420) with their exact TLS encodings. Decoding
// rejects unknown enumeration values whose body length it cannot know,
// truncation, and invalid optional flags; re-encoding a decoded value gives
// back the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "e2ee/codec.hpp"
#include "e2ee/mls/cipher_suite.hpp"

namespace orvanta::e2ee::mls {

using LeafIndex = std::uint32_t;

// The type stays a raw number and the data opaque bytes, so an extension with an unrecognised type
// can still be carried and re-encoded unchanged.
struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;

// Plain integers rather than an enum, so they compare directly with Extension::type and with the
// raw lists in Capabilities and RequiredCapabilities.
inline constexpr std::uint16_t kExtApplicationId = 1, kExtRatchetTree = 2, kExtRequiredCapabilities = 3,
                               kExtExternalPub = 4, kExtExternalSenders = 5;

enum class CredentialType : std::uint16_t { Basic = 1, X509 = 2 };
// The type decides which of the two fields carries the value. Equality compares both, so leave the
// unused one empty, or two credentials with the same meaning compare unequal.
struct Credential {
  CredentialType type = CredentialType::Basic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509
  static Credential basic(Bytes identity) { return Credential{CredentialType::Basic, std::move(identity), {}}; }
  bool operator==(const Credential&) const = default;
};

// Raw 16-bit numbers let a peer list values that have no name here; they must survive a round trip
// because the leaf's signature covers them.
struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

// The required_capabilities GroupContext extension: what every member's
// leaf must list in its capabilities.
struct RequiredCapabilities {
  std::vector<std::uint16_t> extension_types;
  std::vector<std::uint16_t> proposal_types;
  std::vector<std::uint16_t> credential_types;
  bool operator==(const RequiredCapabilities&) const = default;
};

// Both bounds are seconds since the Unix epoch. The zero default doubles as the cleared value when
// a leaf changes to a source without a lifetime.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// Selects the source-specific part of a leaf: a lifetime for KeyPackage, a parent hash for Commit,
// and neither for Update.
enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

// One member's public state in the tree. When the source changes, reset the field that belonged to
// the old source, as treekem::generate does, because equality still compares it.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;  // key_package source
  Bytes parent_hash;  // commit source
  Extensions extensions;
  Bytes signature;

  // LeafNodeTBS; group id and leaf index take part for the update and commit sources.
  Bytes to_be_signed(BytesView group_id, LeafIndex leaf) const;
  // Call this last, since the signature covers the other fields. For the update and commit sources
  // it also binds the position: a leaf signed for index 2 does not verify at index 3.
  Status sign(const CipherSuite& cs, PrivateKey signature_priv, BytesView group_id, LeafIndex leaf);
  // The result is a bare bool, so the caller has to turn false into an error. Pass the index at
  // which the leaf sits or will sit, not one taken from the message unchecked.
  bool verify(const CipherSuite& cs, BytesView group_id, LeafIndex leaf) const;
  bool operator==(const LeafNode&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaves below this node that were added after its key was set and so do not know its private
  // key. Encrypting to the node must also address them one by one.
  std::vector<LeafIndex> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

struct HpkeCiphertext {
  // The encapsulated key; the recipient needs it together with its private key to open the
  // ciphertext.
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the copath child, less the excluded ones, in
  // that same order. No recipient is named, so position alone tells a member which entry is its
  // own.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // Parallel to the sender's filtered direct path, lowest node first. Node indices are not stored,
  // so the receiver must compute the same path from its own tree.
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

// Carries two signatures: the leaf's own and the outer one over the whole package. Sign the leaf
// first, since the outer signature covers the finished leaf.
struct KeyPackage {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  // Used to seal a Welcome to the new member, and kept distinct from leaf_node.encryption_key,
  // which serves inside the tree after joining.
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;

  Bytes to_be_signed() const;
  Status sign(const CipherSuite& cs, PrivateKey signature_priv);
  bool verify(const CipherSuite& cs) const;
  // KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
  Bytes ref(const CipherSuite& cs) const;
  bool operator==(const KeyPackage&) const = default;
};

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t { Application = 1, Reinit = 2, Branch = 3 };
// Names a pre-shared key without containing it. The type decides whether psk_id or the three
// resumption fields apply; the nonce belongs to both kinds.
struct PreSharedKeyId {
  PskType type = PskType::External;
  Bytes psk_id;  // external
  ResumptionPskUsage usage = ResumptionPskUsage::Application;  // resumption
  Bytes psk_group_id;                                          // resumption
  std::uint64_t psk_epoch = 0;                                 // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

// The numbers share one space with Capabilities::proposals and
// RequiredCapabilities::proposal_types, so a cast is enough to compare them.
enum class ProposalType : std::uint16_t {
  Add = 1,
  Update = 2,
  Remove = 3,
  Psk = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};
struct AddProposal {
  KeyPackage key_package;
  bool operator==(const AddProposal&) const = default;
};
// Holds no leaf index, because the leaf being replaced is that of the proposal's sender.
struct UpdateProposal {
  LeafNode leaf_node;
  bool operator==(const UpdateProposal&) const = default;
};
struct RemoveProposal {
  // A leaf index, not a node index: leaf 3 sits at node 6 of the tree array.
  LeafIndex removed = 0;
  bool operator==(const RemoveProposal&) const = default;
};
struct PskProposal {
  PreSharedKeyId psk;
  bool operator==(const PskProposal&) const = default;
};
// These parameters describe the successor group, not the current one.
struct ReInitProposal {
  Bytes group_id;
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Extensions extensions;
  bool operator==(const ReInitProposal&) const = default;
};
struct ExternalInitProposal {
  // From this the existing members recover, with the group's external private key, the init secret
  // that the external joiner chose.
  Bytes kem_output;
  bool operator==(const ExternalInitProposal&) const = default;
};
struct GroupContextExtensionsProposal {
  // The complete new list. It replaces the group's extensions instead of being merged, so an
  // omitted entry is dropped.
  Extensions extensions;
  bool operator==(const GroupContextExtensionsProposal&) const = default;
};
using Proposal = std::variant<AddProposal, UpdateProposal, RemoveProposal, PskProposal, ReInitProposal,
                              ExternalInitProposal, GroupContextExtensionsProposal>;
// The variant lists its alternatives in the order of the enum, offset by one: AddProposal is index
// 0 and type 1, GroupContextExtensionsProposal index 6 and type 7.
ProposalType proposal_type(const Proposal& p);

// A proposal inline, or by reference (ProposalRef bytes).
struct ProposalRef {
  // A hash of the message that carried the proposal, so a receiver must already hold that proposal
  // to resolve it.
  Bytes value;
  bool operator==(const ProposalRef&) const = default;
};
using ProposalOrRef = std::variant<Proposal, ProposalRef>;

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // An absent path differs from a present one with no nodes: the latter still replaces the
  // committer's leaf.
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };
struct Sender {
  SenderType type = SenderType::Member;
  // Has no meaning for the two new-member types. Leave it 0 there, since equality compares it
  // regardless.
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
  static Sender member(LeafIndex l) { return Sender{SenderType::Member, l}; }
  bool operator==(const Sender&) const = default;
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

struct ApplicationData {
  Bytes data;
  bool operator==(const ApplicationData&) const = default;
};
using Content = std::variant<ApplicationData, Proposal, Commit>;
ContentType content_type(const Content& c);

// The part of a message that is signed, whichever wire format later carries it.
struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  // Derived from the variant held, so the type cannot disagree with the content.
  ContentType type() const { return content_type(content); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  // Nothing in this struct says whether the tag is present, which is why encode and decode take
  // the content type as an argument.
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

// The state all members must agree on in an epoch. It enters the key schedule, so a difference in
// one field gives different keys.
struct GroupContext {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  // Commits to the whole public ratchet tree, which makes diverging trees show up as diverging
  // keys.
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

struct AuthenticatedContent {
  // Part of what is signed, so content signed for one wire format does not verify when moved to
  // the other.
  WireFormat wire_format = WireFormat::PublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  // Presence follows from content.sender.type, not from a flag in this struct.
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  // Stored explicitly, unlike in FramedContent, because the content cannot be inspected before
  // decryption.
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  // Leaf index of the member whose signature key verifies this object; a joiner looks it up in the
  // tree.
  LeafIndex signer = 0;
  Bytes signature;
  // Leaves out the signature itself, so the result is the same before and after signing.
  Bytes to_be_signed() const;
  // The same, appended to `w`.
  void write_to_be_signed(Writer& w) const;
  bool operator==(const GroupInfo&) const = default;
};

struct EncryptedGroupSecrets {
  // A joiner finds its entry by comparing this with the reference of its own key package.
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

// The group info is encrypted once for everybody, while each new member gets its own small entry
// with the secrets that open it.
struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Set only when the commit had a path; it is the secret of the lowest path node above the new
  // member, from which the rest up to the root follow.
  std::optional<Bytes> path_secret;
  // Order matters, because the keys are chained one after another into a single secret.
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersionMls10;
  // Alternatives follow the order of WireFormat, offset by one: PublicMessage is index 0 and
  // format 1, KeyPackage index 4 and format 5.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const;
  bool operator==(const MlsMessage&) const = default;
};

// Encoders.
void encode(Writer& w, const Extension& v);
void encode(Writer& w, const Extensions& v);
void encode(Writer& w, const Credential& v);
void encode(Writer& w, const Capabilities& v);
void encode(Writer& w, const RequiredCapabilities& v);
void encode(Writer& w, const LeafNode& v);
void encode(Writer& w, const ParentNode& v);
void encode(Writer& w, const HpkeCiphertext& v);
void encode(Writer& w, const UpdatePathNode& v);
void encode(Writer& w, const UpdatePath& v);
void encode(Writer& w, const KeyPackage& v);
void encode(Writer& w, const PreSharedKeyId& v);
// A bare alternative such as AddProposal converts to both Proposal and ProposalOrRef, which makes
// the call ambiguous; wrap it in a Proposal first.
void encode(Writer& w, const Proposal& v);
void encode(Writer& w, const ProposalOrRef& v);
void encode(Writer& w, const Commit& v);
void encode(Writer& w, const Sender& v);
void encode(Writer& w, const FramedContent& v);
// The auth data's layout depends on the content type.
void encode(Writer& w, const FramedContentAuthData& v, ContentType t);
void encode(Writer& w, const GroupContext& v);
void encode(Writer& w, const AuthenticatedContent& v);
void encode(Writer& w, const PublicMessage& v);
void encode(Writer& w, const PrivateMessage& v);
void encode(Writer& w, const GroupInfo& v);
void encode(Writer& w, const EncryptedGroupSecrets& v);
void encode(Writer& w, const Welcome& v);
void encode(Writer& w, const GroupSecrets& v);
void encode(Writer& w, const MlsMessage& v);

// Decoders (sticky Reader: check r.ok() afterwards).
void decode(Reader& r, Extension& v);
void decode(Reader& r, Extensions& v);
void decode(Reader& r, Credential& v);
void decode(Reader& r, Capabilities& v);
void decode(Reader& r, RequiredCapabilities& v);
void decode(Reader& r, LeafNode& v);
void decode(Reader& r, ParentNode& v);
void decode(Reader& r, HpkeCiphertext& v);
void decode(Reader& r, UpdatePathNode& v);
void decode(Reader& r, UpdatePath& v);
void decode(Reader& r, KeyPackage& v);
void decode(Reader& r, PreSharedKeyId& v);
void decode(Reader& r, Proposal& v);
void decode(Reader& r, ProposalOrRef& v);
void decode(Reader& r, Commit& v);
void decode(Reader& r, Sender& v);
void decode(Reader& r, FramedContent& v);
// Pass the type of the FramedContent decoded just before, since it decides whether a confirmation
// tag is read.
void decode(Reader& r, FramedContentAuthData& v, ContentType t);
void decode(Reader& r, GroupContext& v);
void decode(Reader& r, AuthenticatedContent& v);
void decode(Reader& r, PublicMessage& v);
void decode(Reader& r, PrivateMessage& v);
void decode(Reader& r, GroupInfo& v);
void decode(Reader& r, EncryptedGroupSecrets& v);
void decode(Reader& r, Welcome& v);
void decode(Reader& r, GroupSecrets& v);
void decode(Reader& r, MlsMessage& v);

// Does not look at the writer's state, so use it for values known to fit. Types whose encode needs
// an extra argument, such as FramedContentAuthData, cannot go through here.
template <class T>
Bytes serialize(const T& v) {
  Writer w;
  encode(w, v);
  return std::move(w).take();
}

// As serialize, but fails with Errc::TooLarge when some vector exceeds the
// largest encodable length. Use for values built from outside data.
template <class T>
Res<Bytes> serialize_checked(const T& v) {
  Writer w;
  encode(w, v);
  // One check after encoding suffices, because the writer keeps its failure until asked.
  if (!w.ok()) return fail(Errc::TooLarge, "value too large to be encoded");
  return std::move(w).take();
}

// Decodes exactly one T from the whole buffer (trailing bytes fail).
template <class T>
Res<T> deserialize(BytesView in) {
  Reader r(in);
  // Value initialisation gives fields that the encoding omits their defaults, such as the lifetime
  // of a commit leaf.
  T v{};
  decode(r, v);
  // Must come before the ok() check, because leftover bytes are reported through the same reader
  // state.
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  return v;
}

}  // namespace orvanta::e2ee::mls
