/*
 * Brings the account's MLS groups to the epoch the server's commit lists have reached.
 * state.groups maps a conversation to its group id, while the group itself lives in
 * state.key_store and is loaded from there for each step. Events and the full synchronisation lead
 * to apply_conversation_commits, which finds or joins the group, walks the listed commits and
 * saves once at the end; sync_conversation then reconciles the members. Changes reach the disk
 * only through save_account_state.
 */
#include "client/conversations/conversation_sync.hpp"

#include <algorithm>

#include "client/app/log.hpp"
#include "client/conversations/conversation_group.hpp"
#include "client/conversations/conversation_requests.hpp"

namespace orvanta::client {

namespace {


bool has_member(const Conversation& c, UserId user) {
  return std::find(c.members.begin(), c.members.end(), user) != c.members.end();
}

// The last entry that adds `device`: the newest welcome meant for it.
const CommitEntry* joining_entry(const std::vector<CommitEntry>& entries, DeviceId device) {
  // Walks from the back, so a device added twice gets its latest entry. The pointer refers into
  // `entries`, which must outlive it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (std::find(it->added.begin(), it->added.end(), device) != it->added.end()) return &*it;
  return nullptr;
}

// The group this device created for the conversation when the reply to the
// creation never came: the server lists the creating commit as this
// device's, at epoch 0, and the group is still where that commit left it,
// known under no conversation.
std::optional<Bytes> own_unanswered_creation(const ConversationState& state, const std::vector<CommitEntry>& entries) {
  // The first commit of this device at epoch 0 decides; later entries are not tried.
  for (const CommitEntry& entry : entries) {
    if (entry.epoch != 0 || entry.device != state.device) continue;
    auto group_id = message_group_id(entry.commit);
    if (!group_id) return std::nullopt;
    // A group already mapped to a conversation is not an unanswered creation.
    for (const auto& [id, known] : state.groups)
      if (known == *group_id) return std::nullopt;
    auto group = load_mls_group(state.key_store, *group_id);
    // The creating commit was made in epoch 0 and takes the group to epoch 1. Any other epoch, or
    // a commit still pending, means the group has not been left as the creation left it.
    if (!group || group->epoch() != 1 || group->has_pending_commit()) return std::nullopt;
    return group_id;
  }
  return std::nullopt;
}

Task<Result<void, ConversationError>> sync_one(ConversationState& state, const api::ApiClient& client,
                                               const ServerConversations& copy, ChannelId id) {
  auto it = copy.find(id);
  // A conversation the server's copy does not hold counts as success: there is nothing to
  // synchronise.
  if (it == copy.end()) co_return Result<void, ConversationError>{};
  const Conversation& conversation = it->second;
  auto synced = co_await sync_conversation(state, client, conversation);
  co_return synced;
}

}  // namespace

Task<Result<void, ConversationError>> apply_conversation_commits(ConversationState& state, api::ApiClient client,
                                                                 ChannelId conversation) {
  // Without a group the whole list is needed, both to recognise an own creation and to find a
  // welcome. With a group at epoch 5, the list is asked for from 5 on, the first commit it can
  // still apply.
  std::uint64_t from = 0;
  if (auto known = state.groups.find(conversation); known != state.groups.end()) {
    auto group = load_mls_group(state.key_store, known->second);
    if (!group) co_return unexpected(ConversationError::encryption(std::move(group).error()));
    from = group->epoch();
  }
  auto entries = co_await fetch_commits(client, conversation, from);
  if (!entries) co_return unexpected(ConversationError::client(std::move(entries).error()));

  bool changed = false;
  auto known = state.groups.find(conversation);
  if (known == state.groups.end()) {
    if (auto created = own_unanswered_creation(state, *entries)) {
      known = state.groups.insert_or_assign(conversation, std::move(*created)).first;
      changed = true;
    }
  }
  if (known == state.groups.end()) {
    const CommitEntry* joining = joining_entry(*entries, state.device);
    // No entry adds this device, or the one that does has no welcome: not an error, the
    // conversation just stays without a group for now.
    if (!joining || !joining->welcome) co_return Result<void, ConversationError>{};
    auto joined = join_conversation_group(state.key_store, state.identity, *joining->welcome);
    if (!joined) co_return unexpected(ConversationError::encryption(std::move(joined).error()));
    known = state.groups.insert_or_assign(conversation, std::move(*joined)).first;
    changed = true;
  }
  // A copy, since the map entry is erased below when a commit removes this device.
  const Bytes group_id = known->second;
  for (const CommitEntry& entry : *entries) {
    // Loaded anew for each entry, because processing a commit moves the group in the key store and
    // not in this object.
    auto group = load_mls_group(state.key_store, group_id);
    if (!group) co_return unexpected(ConversationError::encryption(std::move(group).error()));
    const std::uint64_t epoch = group->epoch();
    // Already contained in the group. A device joining by the welcome of a commit made in epoch 3
    // starts at epoch 4, so entries 0 to 3 are passed over and the walk begins with 4.
    if (entry.epoch < epoch) continue;
    // With the group at epoch 4 and the next entry at 6, the commit of epoch 4 is missing and
    // nothing after it can be applied. Leaving the loop instead of returning an error still saves
    // what was applied before.
    if (entry.epoch > epoch) {
      log_warn(kConversationsLog, "Unterhaltung " + std::to_string(conversation.value) + ": Commit für Epoche " +
                            std::to_string(epoch) + " fehlt");
      break;
    }
    if (group->has_pending_commit()) {
      // This device's commit whose upload got no reply: the server took it
      // when the entry is this device's, and another one in its place
      // otherwise. A device cannot process its own commit; its new epoch is
      // in the pending commit.
      if (entry.device == state.device) {
        if (auto merged = group->merge_pending_commit(); !merged)
          co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(merged.error())));
      } else {
        group->clear_pending_commit();
      }
      // Must be stored before the entry is processed, since process_group_message works from the
      // key store.
      if (auto stored = group->store(state.key_store); !stored)
        co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(stored.error())));
      changed = true;
      // Merging has already moved the group past this entry. Another device's commit goes on to be
      // processed in the same epoch.
      if (entry.device == state.device) continue;
    }
    auto processed = process_group_message(state.key_store, group_id, entry.commit);
    if (!processed) co_return unexpected(ConversationError::encryption(std::move(processed).error()));
    changed = true;
    // This device is no longer in the group, so the mapping goes and the remaining entries are of
    // no use to it.
    if (std::holds_alternative<RemovedFromGroup>(*processed)) {
      state.groups.erase(conversation);
      break;
    }
  }
  if (changed) {
    if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  }
  co_return Result<void, ConversationError>{};
}

Task<Result<void, ConversationError>> settle_pending_commit(ConversationState& state, api::ApiClient client,
                                                            ChannelId conversation) {
  auto known = state.groups.find(conversation);
  if (known == state.groups.end()) co_return Result<void, ConversationError>{};
  const Bytes group_id = known->second;
  auto group = load_mls_group(state.key_store, group_id);
  // A group that cannot be loaded is treated like one without a pending commit.
  if (!group || !group->has_pending_commit()) co_return Result<void, ConversationError>{};
  auto applied = co_await apply_conversation_commits(state, client, conversation);
  // While the server's list could not be applied, it is open whether the commit was taken, so it
  // must not be cleared yet.
  if (!applied) co_return applied;
  // Not among the server's commits: it was never taken.
  auto cleared = load_group_clear_pending(state.key_store, group_id);
  if (!cleared) co_return unexpected(ConversationError::encryption(std::move(cleared).error()));
  auto saved = save_account_state(state);
  co_return saved;
}

Task<Result<void, ConversationError>> sync_conversation(ConversationState& state, api::ApiClient client,
                                                        const Conversation& conversation) {
  // Reconciliation makes new commits, and these have to start from the epoch the server has
  // reached.
  auto applied = co_await apply_conversation_commits(state, client, conversation.id);
  if (!applied) co_return applied;
  auto reconciled = co_await reconcile_conversation_members(state, client, conversation);
  co_return reconciled;
}

Task<void> sync_conversations(ConversationState& state, api::ApiClient client, const ServerConversations& copy) {
  bool dropped = false;
  for (auto it = state.groups.begin(); it != state.groups.end();) {
    auto c = copy.find(it->first);
    if (c == copy.end() || !has_member(c->second, state.user)) {
      it = state.groups.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) {
    // A failed save does not stop the synchronisation; the mappings are gone from memory either
    // way.
    if (auto saved = save_account_state(state); !saved) log_warn(kConversationsLog, saved.error().text());
  }
  for (const auto& [id, conversation] : copy) {
    if (!has_member(conversation, state.user)) continue;
    auto synced = co_await sync_conversation(state, client, conversation);
    if (!synced)
      log_warn(kConversationsLog, "Unterhaltung " + std::to_string(id.value) + ": Abgleich fehlgeschlagen: " +
                            synced.error().text());
  }
}

void settle_when_all_joined(ConversationSlot& slot, const ServerConversations& copy) {
  if (slot.set_aside.empty() || !slot.state) return;
  // If the user is in conversations 3 and 7 and only 3 has a group, the report stays; once 7 has
  // one too, it ends. A user in no conversation settles it at once.
  for (const auto& [id, conversation] : copy)
    if (has_member(conversation, slot.state->user) && !slot.state->groups.contains(id)) return;
  settle_set_aside(slot);
}

Task<void> handle_conversation_event(ConversationState& state, api::ApiClient client, const ServerConversations& copy,
                                     const DomainEvent& event) {
  // Stays a success for events that need no reaction, so nothing is logged for them.
  Result<void, ConversationError> outcome;
  if (const auto* e = std::get_if<domain_event::ConversationCreated>(&event)) {
    outcome = co_await sync_one(state, client, copy, e->conversation.id);
  } else if (const auto* e = std::get_if<domain_event::ConversationLeft>(&event)) {
    // When someone else leaves, reconciliation has to take that user's leaves out of the group.
    // When the own user leaves, only the mapping is dropped, and a save is needed only if there
    // was one.
    if (e->user != state.user) {
      outcome = co_await sync_one(state, client, copy, e->conversation);
    } else if (state.groups.erase(e->conversation) > 0) {
      outcome = save_account_state(state);
    }
  } else if (const auto* e = std::get_if<domain_event::ConversationCommitted>(&event)) {
    // The event for a commit of this very device is passed over, as a device cannot process its
    // own commit.
    if (e->device != state.device) outcome = co_await apply_conversation_commits(state, client, e->conversation);
  } else if (std::holds_alternative<domain_event::MemberLeft>(event) ||
             std::holds_alternative<domain_event::MemberBanned>(event)) {
    // Someone who left or was banned may have been in several conversations, so all of the own
    // user's are synchronised. Failures are logged there and do not reach `outcome`.
    co_await sync_conversations(state, client, copy);
  }
  if (!outcome) log_warn(kConversationsLog, "Unterhaltungen: " + outcome.error().text());
}

}  // namespace orvanta::client
