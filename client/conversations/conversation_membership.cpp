// Creating and leaving conversations, and reconciling a group's devices with
// the conversation's members.
#include <algorithm>
#include <chrono>

#include "client/app/log.hpp"
#include "client/conversations/conversation_group.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/conversation_sync.hpp"

namespace orvanta::client {

namespace {

namespace mls = e2ee::mls;

unsigned __int128 unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<unsigned __int128>(ns);
}

// Whether the server's reply came back; without one it may have taken the
// request all the same.
bool was_answered(const api::ClientError& e) { return e.kind() != api::ClientError::Kind::Unreachable; }

bool is_conflict(const api::ClientError& e) {
  return e.kind() == api::ClientError::Kind::Api && e.api_error().code == api::ErrorCode::conflict;
}

// `where`: "Unterhaltung {id}" or "Neue Unterhaltung".
void log_refused(const std::string& where, const std::vector<DeviceId>& refused) {
  for (DeviceId d : refused)
    log_warn(kConversationsLog, where + ": Schlüsselpaket für Gerät " + std::to_string(d.value) +
                          " passt nicht zum Gerät, nicht hinzugefügt");
}

// Lists the devices of each user in turn into the collector.
Task<Result<void, ConversationError>> collect_devices(DeviceCollector& collector, const api::ApiClient& client,
                                                      const std::vector<UserId>& users) {
  for (UserId user : users) {
    auto listed = co_await list_member_devices(client, user);
    if (!listed) co_return unexpected(ConversationError::client(std::move(listed).error()));
    collector.add_listing(user, *listed);
  }
  co_return Result<void, ConversationError>{};
}

// Claims a key package for each collected device and keeps those that fit
// their device and member.
Task<Result<AcceptedPackages, ConversationError>> claim_for(const DeviceCollector& collector,
                                                            const api::ApiClient& client, const std::string& where) {
  AcceptedPackages none;
  if (collector.devices().empty()) co_return std::move(none);
  std::vector<DeviceId> ids = collector.ids();
  auto claimed = co_await claim_key_packages(client, std::move(ids));
  if (!claimed) co_return unexpected(ConversationError::client(std::move(claimed).error()));
  auto accepted = accept_claimed(*claimed, collector.devices());
  if (!accepted) co_return unexpected(ConversationError::encryption(std::move(accepted).error()));
  log_refused(where, accepted->refused);
  co_return std::move(*accepted);
}

Result<void, ConversationError> merge_and_store(ConversationState& state, const Bytes& group_id) {
  auto group = load_mls_group(state.key_store, group_id);
  if (!group) return unexpected(ConversationError::encryption(std::move(group).error()));
  if (auto merged = group->merge_pending_commit(); !merged)
    return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(merged.error())));
  if (auto stored = group->store(state.key_store); !stored)
    return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(stored.error())));
  return save_account_state(state);
}

// The next commit reconciliation makes, pending in the stored group; none
// when the group already agrees with the members (as far as key packages
// allow).
Task<Result<std::optional<CommitUpload>, ConversationError>> next_commit(ConversationState& state,
                                                                       const api::ApiClient& client,
                                                                       const Conversation& conversation,
                                                                       const Bytes& group_id) {
  using Out = std::optional<CommitUpload>;
  // A commit left from an upload without reply, which the server's commits
  // just applied did not contain, was never taken.
  if (auto cleared = load_group_clear_pending(state.key_store, group_id); !cleared)
    co_return unexpected(ConversationError::encryption(std::move(cleared).error()));
  auto group = load_mls_group(state.key_store, group_id);
  if (!group) co_return unexpected(ConversationError::encryption(std::move(group).error()));
  CommitUpload upload{state.device, group->epoch(), {}, std::nullopt, {}};
  const std::vector<mls::Member> members = group->members();
  auto removes = leaves_to_remove(members, group->own_leaf(), conversation.members);
  Result<OwnCommit, e2ee::E2eeError> own = unexpected(e2ee::E2eeError::not_member());
  if (!removes.empty()) {
    own = remove_members_commit(*group, removes);
  } else {
    std::vector<Bytes> keys;
    for (const auto& m : members) keys.push_back(m.signature_key);
    DeviceCollector collector(std::nullopt, std::move(keys));
    auto listed = co_await collect_devices(collector, client, conversation.members);
    if (!listed) co_return unexpected(std::move(listed).error());
    const std::string where = "Unterhaltung " + std::to_string(conversation.id.value);
    auto accepted = co_await claim_for(collector, client, where);
    if (!accepted) co_return unexpected(std::move(accepted).error());
    if (accepted->packages.empty()) co_return Out{};
    // The claim ran across requests; add to the group as it is stored now.
    group = load_mls_group(state.key_store, group_id);
    if (!group) co_return unexpected(ConversationError::encryption(std::move(group).error()));
    own = add_members_commit(*group, accepted->packages);
    upload.added = std::move(accepted->added);
  }
  if (!own) co_return unexpected(ConversationError::encryption(std::move(own).error()));
  if (auto stored = group->store(state.key_store); !stored)
    co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(stored.error())));
  upload.commit = std::move(own->commit);
  upload.welcome = std::move(own->welcome);
  co_return Out{std::move(upload)};
}

}  // namespace

Task<Result<ChannelId, ConversationError>> create_conversation(ConversationState& state, api::ApiClient client,
                                                               std::vector<UserId> members,
                                                               std::optional<std::string> title) {
  const Bytes group_id = mls::conversation_group_id(state.user.value, state.device.value, unix_nanos());
  DeviceCollector collector(state.device);
  std::vector<UserId> listed_users{state.user};
  listed_users.insert(listed_users.end(), members.begin(), members.end());
  auto listed = co_await collect_devices(collector, client, listed_users);
  if (!listed) co_return unexpected(std::move(listed).error());
  const std::string where = "Neue Unterhaltung";
  auto accepted = co_await claim_for(collector, client, where);
  if (!accepted) co_return unexpected(std::move(accepted).error());

  auto group = create_conversation_group(state.key_store, state.identity, group_id);
  if (!group) co_return unexpected(ConversationError::encryption(std::move(group).error()));
  NewConversation body{std::move(members), std::move(title), state.device, std::nullopt, std::nullopt, {}};
  if (!accepted->packages.empty()) {
    auto own = add_members_commit(*group, accepted->packages);
    if (!own) co_return unexpected(ConversationError::encryption(std::move(own).error()));
    if (auto merged = group->merge_pending_commit(); !merged)
      co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(merged.error())));
    if (auto stored = group->store(state.key_store); !stored)
      co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(stored.error())));
    body.commit = std::move(own->commit);
    body.welcome = std::move(own->welcome);
    body.added = std::move(accepted->added);
    // On disk before it leaves: without a reply the server may have created
    // the conversation, and its next listing of commits finds this group by
    // the creating commit (see apply_conversation_commits).
    if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  }
  auto created = co_await create_conversation_request(client, std::move(body));
  if (!created) co_return unexpected(ConversationError::client(std::move(created).error()));
  state.groups.insert_or_assign(*created, group_id);
  if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  co_return *created;
}

Task<Result<void, ConversationError>> leave_conversation(ConversationState& state, api::ApiClient client,
                                                         ChannelId conversation) {
  auto left = co_await leave_conversation_request(client, conversation);
  if (!left) co_return unexpected(ConversationError::client(std::move(left).error()));
  if (state.groups.erase(conversation) == 0) co_return Result<void, ConversationError>{};
  auto saved = save_account_state(state);
  co_return saved;
}

Task<Result<void, ConversationError>> reconcile_conversation_members(ConversationState& state, api::ApiClient client,
                                                                     const Conversation& conversation) {
  for (int attempt = 0; attempt < kReconcileAttempts; ++attempt) {
    auto known = state.groups.find(conversation.id);
    if (known == state.groups.end()) co_return Result<void, ConversationError>{};
    const Bytes group_id = known->second;
    auto next = co_await next_commit(state, client, conversation, group_id);
    if (!next) co_return unexpected(std::move(next).error());
    if (!*next) co_return Result<void, ConversationError>{};
    CommitUpload upload = std::move(**next);
    // The commit is on disk, pending, before it leaves: if the reply is
    // lost, the server may have taken it, and only the pending commit can
    // bring this device into the epoch it starts.
    if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
    auto sent = co_await upload_commit(client, conversation.id, std::move(upload));
    if (sent) {
      if (auto merged = merge_and_store(state, group_id); !merged) co_return merged;
      continue;
    }
    if (!was_answered(sent.error())) {
      auto settled = co_await settle_pending_commit(state, client, conversation.id);
      if (!settled) co_return unexpected(ConversationError::client(std::move(sent).error()));
      continue;
    }
    // A refused commit must not stay pending: it would block every message
    // and commit of this device in the group.
    if (auto cleared = load_group_clear_pending(state.key_store, group_id); !cleared)
      co_return unexpected(ConversationError::encryption(std::move(cleared).error()));
    if (!is_conflict(sent.error())) co_return unexpected(ConversationError::client(std::move(sent).error()));
    auto applied = co_await apply_conversation_commits(state, client, conversation.id);
    if (!applied) co_return applied;
  }
  co_return Result<void, ConversationError>{};
}

}  // namespace orvanta::client
