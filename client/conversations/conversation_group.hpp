// The MLS side of a conversation: its group kept in the device's key
// store, processing commits and application messages, the own commits that
// add and remove devices, and the rules that decide which devices a commit
// may add or remove.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/conversations/conversation_requests.hpp"
#include "e2ee/e2ee_error.hpp"
#include "e2ee/mls/group.hpp"

namespace orvanta::client {

// A user's credential identity: the user id in decimal.
Bytes identity_of(UserId user);

// What processing one message of a conversation's group gave.
struct EpochChanged {
  std::uint64_t epoch = 0;
  bool operator==(const EpochChanged&) const = default;
};
struct AppMessage {
  Bytes sender;  // the sending leaf's credential identity: a user id in decimal
  Bytes plaintext;
  bool operator==(const AppMessage&) const = default;
};
struct RemovedFromGroup {
  bool operator==(const RemovedFromGroup&) const = default;
};
using ProcessedMessage = std::variant<EpochChanged, AppMessage, RemovedFromGroup>;

// The result for a log line: the kind and, for an application message, its
// sender and length. Never the text itself.
std::string describe_processed(const ProcessedMessage& processed);

// The group as the key store holds it; a group it does not hold is
// E2eeError::NotMember.
e2ee::E2eeResult<e2ee::mls::Group> load_mls_group(const e2ee::mls::KeyStore& key_store, const Bytes& group_id);
// Processes one TLS-encoded MLSMessage with the stored group: an
// application message is decrypted, a commit merged and stored.
e2ee::E2eeResult<ProcessedMessage> process_group_message(e2ee::mls::KeyStore& key_store, const Bytes& group_id,
                                                         const Bytes& message);
// The group id a TLS-encoded handshake or application message names in its
// clear framing; none for anything else.
std::optional<Bytes> message_group_id(const Bytes& message);
// Drops a pending commit of the own device from the stored group.
e2ee::E2eeResult<void> load_group_clear_pending(e2ee::mls::KeyStore& key_store, const Bytes& group_id);
// Joins from a TLS-encoded welcome; the group goes into the key store.
e2ee::E2eeResult<Bytes> join_conversation_group(e2ee::mls::KeyStore& key_store, const e2ee::mls::Identity& identity,
                                                const Bytes& welcome);
// A new conversation group at epoch 0, stored.
e2ee::E2eeResult<e2ee::mls::Group> create_conversation_group(e2ee::mls::KeyStore& key_store,
                                                             const e2ee::mls::Identity& identity,
                                                             const Bytes& group_id);
// The application message carrying `text`, as a TLS-encoded MLSMessage; the
// group's advanced sending state is stored.
e2ee::E2eeResult<Bytes> encrypt_application_message(e2ee::mls::KeyStore& key_store, const Bytes& group_id,
                                                    const Bytes& text);

struct OwnCommit {
  Bytes commit;
  std::optional<Bytes> welcome;
};
// One commit adding the key packages; it stays pending in `group`.
e2ee::E2eeResult<OwnCommit> add_members_commit(e2ee::mls::Group& group, const std::vector<e2ee::mls::KeyPackage>& kps);
// One commit removing the leaves; it stays pending in `group`.
e2ee::E2eeResult<OwnCommit> remove_members_commit(e2ee::mls::Group& group,
                                                  const std::vector<e2ee::mls::LeafIndex>& leaves);

// ---- Which devices a commit touches ---------------------------------------

// A device some member's listing named, with the member it was listed under.
struct ListedDevice {
  DeviceId id;
  UserId member;
  Bytes signature_key;
};

// Collects the listed devices to add: every device except `skip` (the own
// device) and except those whose signature key the group already holds,
// each id once however many listings name it, in listing order.
class DeviceCollector {
 public:
  explicit DeviceCollector(std::optional<DeviceId> skip, std::vector<Bytes> present_keys = {});
  void add_listing(UserId member, const std::vector<DeviceInfo>& devices);
  const std::vector<ListedDevice>& devices() const { return devices_; }
  std::vector<DeviceId> ids() const;

 private:
  std::optional<DeviceId> skip_;
  std::vector<Bytes> present_;
  std::vector<ListedDevice> devices_;
};

// The claimed key packages a commit may add: each must decode, be for a
// device that was asked for (once), carry that device's signature key and
// name in its credential the member the device was listed under. Packages
// that break the last three rules are left out and reported in `refused`;
// one that does not decode fails the whole step. Signatures and lifetimes
// are checked once, by the commit that adds the packages.
struct AcceptedPackages {
  std::vector<e2ee::mls::KeyPackage> packages;
  std::vector<DeviceId> added;  // in claim-reply order
  std::vector<DeviceId> refused;
};
e2ee::E2eeResult<AcceptedPackages> accept_claimed(const std::vector<ClaimedKeyPackage>& claimed,
                                                  const std::vector<ListedDevice>& asked);

// Leaves (in order) of users who are no longer members; never the own leaf.
std::vector<e2ee::mls::LeafIndex> leaves_to_remove(const std::vector<e2ee::mls::Member>& members,
                                                   e2ee::mls::LeafIndex own, const std::vector<UserId>& member_ids);

}  // namespace orvanta::client
