/*
 * Runs the MLS operations of a conversation and decides which devices a commit adds or removes.
 * Operations that take a group id load the group from the key store, do one step and write a
 * changed group back before they report success, so the key store is the state shared between
 * calls. The two commit builders differ: they work on the caller's group and store nothing. For
 * adding devices, the collector's list is what claimed key packages are checked against, and the
 * accepted packages are what the commit takes.
 */
#include "client/conversations/conversation_group.hpp"

#include <algorithm>
#include <set>

namespace orvanta::client {

namespace {

using e2ee::E2eeError;
namespace mls = e2ee::mls;

e2ee::E2eeResult<void> store_group(mls::KeyStore& key_store, const mls::Group& group) {
  if (auto stored = group.store(key_store); !stored) return unexpected(E2eeError::mls(stored.error()));
  return {};
}

// A welcome exists only when the commit adds somebody, so a commit that just removes leaves comes
// back with `welcome` empty.
e2ee::E2eeResult<OwnCommit> serialize_own(mls::CommitOutput out) {
  auto commit = mls::serialize_message(out.commit);
  if (!commit) return unexpected(E2eeError::mls(commit.error()));
  OwnCommit own{std::move(*commit), std::nullopt};
  if (out.welcome) {
    auto welcome = mls::serialize_message(*out.welcome);
    if (!welcome) return unexpected(E2eeError::mls(welcome.error()));
    own.welcome = std::move(*welcome);
  }
  return own;
}

}  // namespace

// User 42 becomes the two bytes "42". Identities are compared byte for byte with the credentials
// in the group, so another spelling, such as a leading zero, would make a member look like a
// stranger.
Bytes identity_of(UserId user) { return e2ee::to_bytes(std::to_string(user.value)); }

std::string describe_processed(const ProcessedMessage& processed) {
  if (const auto* e = std::get_if<EpochChanged>(&processed)) return "EpochChanged { epoch: " + std::to_string(e->epoch) + " }";
  if (std::holds_alternative<RemovedFromGroup>(processed)) return "Removed";
  const auto& m = std::get<AppMessage>(processed);
  std::string sender;
  // The identity is whatever bytes the credential holds, so quotes, backslashes and anything
  // outside printable ASCII become `?`, keeping the log entry on one line and its quotes paired:
  // `4"2` is logged as `4?2`.
  for (std::uint8_t b : m.sender) sender += (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') ? char(b) : '?';
  return "Message { sender: \"" + sender + "\", length: " + std::to_string(m.plaintext.size()) + " }";
}

e2ee::E2eeResult<mls::Group> load_mls_group(const mls::KeyStore& key_store, const Bytes& group_id) {
  // Looked up first so that an absent group is told apart from one that is present but fails to
  // load, which is reported as an MLS error.
  if (!key_store.get(mls::KeyStore::entry_key("MlsGroup", group_id))) return unexpected(E2eeError::not_member());
  auto group = mls::Group::load_from(key_store, group_id);
  if (!group) return unexpected(E2eeError::mls(group.error()));
  return std::move(*group);
}

e2ee::E2eeResult<ProcessedMessage> process_group_message(mls::KeyStore& key_store, const Bytes& group_id,
                                                         const Bytes& message) {
  auto group = load_mls_group(key_store, group_id);
  if (!group) return unexpected(std::move(group).error());
  auto decoded = mls::deserialize<mls::MlsMessage>(message);
  if (!decoded) return unexpected(E2eeError::mls(decoded.error()));
  if (!std::holds_alternative<mls::PrivateMessage>(decoded->body) &&
      !std::holds_alternative<mls::PublicMessage>(decoded->body))
    return unexpected(E2eeError::mls(mls::kWrongWireFormatText));
  // This may change the group in memory only. When it fails, the function returns without storing,
  // and the key store keeps the earlier state.
  auto processed = group->process(*decoded);
  if (!processed) return unexpected(E2eeError::mls(processed.error()));
  if (auto* app = std::get_if<mls::ApplicationMessage>(&*processed)) {
    // Receiving moved the sender's ratchet: the key of this message is gone.
    if (auto stored = store_group(key_store, *group); !stored) return unexpected(std::move(stored).error());
    // The plaintext is handed out only after the store succeeded; a failed store returns the error
    // instead.
    return ProcessedMessage{AppMessage{std::move(app->sender_identity), std::move(app->data)}};
  }
  if (auto* staged = std::get_if<mls::StagedCommit>(&*processed)) {
    if (auto merged = group->merge_staged_commit(std::move(*staged)); !merged)
      return unexpected(E2eeError::mls(merged.error()));
    // Stored before looking at `active()`, so a removal of the own device is kept as well and
    // later calls load an inactive group.
    if (!store_group(key_store, *group)) return unexpected(E2eeError::mls("Error writing updated group data to storage."));
    if (!group->active()) return ProcessedMessage{RemovedFromGroup{}};
    return ProcessedMessage{EpochChanged{group->epoch()}};
  }
  // Any other result of processing ends here, and the group is not stored.
  return unexpected(E2eeError::unexpected_message("Commit oder Nachricht erwartet"));
}

std::optional<Bytes> message_group_id(const Bytes& message) {
  auto decoded = mls::deserialize<mls::MlsMessage>(message);
  if (!decoded) return std::nullopt;
  // Both framings carry the group id unencrypted, so no key or stored group is needed to find out
  // which conversation a message belongs to.
  if (const auto* m = std::get_if<mls::PublicMessage>(&decoded->body)) return m->content.group_id;
  if (const auto* m = std::get_if<mls::PrivateMessage>(&decoded->body)) return m->group_id;
  return std::nullopt;
}

e2ee::E2eeResult<void> load_group_clear_pending(mls::KeyStore& key_store, const Bytes& group_id) {
  auto group = load_mls_group(key_store, group_id);
  if (!group) return unexpected(std::move(group).error());
  // With nothing pending the key store is not written, so calling this repeatedly costs only the
  // load.
  if (!group->has_pending_commit()) return {};
  group->clear_pending_commit();
  return store_group(key_store, *group);
}

e2ee::E2eeResult<Bytes> join_conversation_group(mls::KeyStore& key_store, const mls::Identity& identity,
                                                const Bytes& welcome) {
  auto decoded = mls::deserialize<mls::MlsMessage>(welcome);
  if (!decoded) return unexpected(E2eeError::mls(decoded.error()));
  const auto* w = std::get_if<mls::Welcome>(&decoded->body);
  if (!w) return unexpected(E2eeError::unexpected_message("Welcome erwartet"));
  auto group = mls::Group::join(key_store, identity, *w, mls::GroupConfig::conversation());
  if (!group) return unexpected(E2eeError::mls(group.error()));
  if (auto stored = store_group(key_store, *group); !stored) return unexpected(std::move(stored).error());
  // The id comes out of the welcome; the caller learns here which group was joined.
  return group->group_id();
}

e2ee::E2eeResult<mls::Group> create_conversation_group(mls::KeyStore& key_store, const mls::Identity& identity,
                                                       const Bytes& group_id) {
  auto group = mls::Group::create(identity, group_id, mls::GroupConfig::conversation());
  if (!group) return unexpected(E2eeError::mls(group.error()));
  // The caller gets the group as an object of its own. Changes made to it afterwards, such as a
  // pending commit, reach the key store only when it is stored again.
  if (auto stored = store_group(key_store, *group); !stored) return unexpected(std::move(stored).error());
  return std::move(*group);
}

e2ee::E2eeResult<Bytes> encrypt_application_message(mls::KeyStore& key_store, const Bytes& group_id, const Bytes& text) {
  auto group = load_mls_group(key_store, group_id);
  if (!group) return unexpected(std::move(group).error());
  // A group that is still stored but that the own device was removed from gives the same error as
  // a group that is not stored.
  if (!group->active()) return unexpected(E2eeError::not_member());
  auto message = group->encrypt(text);
  if (!message) return unexpected(E2eeError::mls(message.error()));
  // Encrypting used up a message key. Storing before the bytes are returned keeps a later call
  // from loading the old state and using that key for a second message. If serializing then fails,
  // one key is merely skipped.
  if (auto stored = store_group(key_store, *group); !stored) return unexpected(std::move(stored).error());
  auto bytes = mls::serialize_message(*message);
  if (!bytes) return unexpected(E2eeError::mls(bytes.error()));
  return std::move(*bytes);
}

// Nothing is written to the key store here: the pending commit exists only in the caller's `group`
// until that is stored.
e2ee::E2eeResult<OwnCommit> add_members_commit(mls::Group& group, const std::vector<mls::KeyPackage>& kps) {
  auto out = group.add_members(kps);
  if (!out) return unexpected(E2eeError::mls(out.error()));
  return serialize_own(std::move(*out));
}

e2ee::E2eeResult<OwnCommit> remove_members_commit(mls::Group& group, const std::vector<mls::LeafIndex>& leaves) {
  auto out = group.commit({}, leaves);
  if (!out) return unexpected(E2eeError::mls(out.error()));
  return serialize_own(std::move(*out));
}

DeviceCollector::DeviceCollector(std::optional<DeviceId> skip, std::vector<Bytes> present_keys)
    : skip_(skip), present_(std::move(present_keys)) {}

// Called once per listing; the results add up. With `skip` 1, a listing of devices 1, 2 and 2 adds
// device 2 once, provided its key is not yet present. A device named under two members stays with
// the first, and it is that member's identity that `accept_claimed` later demands.
void DeviceCollector::add_listing(UserId member, const std::vector<DeviceInfo>& devices) {
  for (const DeviceInfo& d : devices) {
    if (skip_ && d.id == *skip_) continue;
    if (std::find(present_.begin(), present_.end(), d.signature_key) != present_.end()) continue;
    // Adding one device twice would make the whole commit fail.
    if (std::any_of(devices_.begin(), devices_.end(), [&](const ListedDevice& l) { return l.id == d.id; })) continue;
    devices_.push_back(ListedDevice{d.id, member, d.signature_key});
  }
}

std::vector<DeviceId> DeviceCollector::ids() const {
  std::vector<DeviceId> out;
  out.reserve(devices_.size());
  for (const auto& d : devices_) out.push_back(d.id);
  return out;
}

e2ee::E2eeResult<AcceptedPackages> accept_claimed(const std::vector<ClaimedKeyPackage>& claimed,
                                                  const std::vector<ListedDevice>& asked) {
  AcceptedPackages out;
  std::set<std::uint64_t> taken;
  for (const ClaimedKeyPackage& c : claimed) {
    auto kp = mls::deserialize<mls::KeyPackage>(c.key_package);
    // One undecodable package discards what was accepted so far, unlike a package that does not
    // fit, which is only set aside.
    if (!kp) return unexpected(E2eeError::mls(kp.error()));
    auto listed = std::find_if(asked.begin(), asked.end(), [&](const ListedDevice& l) { return l.id == c.device; });
    // The test against `end()` must come first, as the later ones dereference `listed`. Only
    // accepted devices enter `taken`, so a refused package does not block a fitting one for the
    // same device: if device 5 comes first with a wrong key and then with the right one, it ends
    // up in both `refused` and `added`.
    const bool fits = listed != asked.end() && !taken.contains(c.device.value) &&
                      kp->leaf_node.signature_key == listed->signature_key &&
                      kp->leaf_node.credential.identity == identity_of(listed->member);
    if (!fits) {
      out.refused.push_back(c.device);
      continue;
    }
    taken.insert(c.device.value);
    // `packages` and `added` grow together, so equal indexes refer to the same device.
    out.packages.push_back(std::move(*kp));
    out.added.push_back(c.device);
  }
  return out;
}

// Works per leaf, so a user who left loses each of their devices. With member 7, own leaf 0 and
// leaves 0 and 1 of user 7 and leaf 2 of user 9, the result is leaf 2. An empty `member_ids`
// selects every leaf but the own one.
std::vector<mls::LeafIndex> leaves_to_remove(const std::vector<mls::Member>& members, mls::LeafIndex own,
                                             const std::vector<UserId>& member_ids) {
  std::vector<Bytes> texts;
  for (UserId u : member_ids) texts.push_back(identity_of(u));
  std::vector<mls::LeafIndex> out;
  for (const mls::Member& m : members) {
    // Checked before membership, because an MLS commit cannot remove its own sender; the own leaf
    // stays out even when its user is no longer listed.
    if (m.leaf == own) continue;
    if (std::find(texts.begin(), texts.end(), m.identity) == texts.end()) out.push_back(m.leaf);
  }
  return out;
}

}  // namespace orvanta::client
