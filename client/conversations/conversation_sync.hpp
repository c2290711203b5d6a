// Keeping the conversation groups of an account in step with the server:
// creating and leaving conversations, joining from welcomes and applying
// the commits the server accepted, reconciling a group's devices with the
// conversation's members, and the reaction to conversation events. Every
// function here runs with the conversation state's lock held by its caller,
// network requests included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/app/runtime.hpp"
#include "client/conversations/conversation_state.hpp"
#include "community/community.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/events/domain_event.hpp"

namespace orvanta::client {

// A device commits at most this often per reconciliation call; each refused
// upload costs one attempt.
inline constexpr int kReconcileAttempts = 6;

// Creates the group, adds every other device of the own user and of the
// members (each once), and creates the conversation on the server with the
// commit and welcome. `title` is trimmed and not blank.
Task<Result<ChannelId, ConversationError>> create_conversation(ConversationState& state, api::ApiClient client,
                                                               std::vector<UserId> members,
                                                               std::optional<std::string> title);
// Leaves on the server, then forgets the conversation's group mapping (the
// group itself stays in the key store).
Task<Result<void, ConversationError>> leave_conversation(ConversationState& state, api::ApiClient client,
                                                         ChannelId conversation);

// Joins from the last welcome that adds this device when the conversation
// has no group yet, then applies the listed commits from the group's epoch
// on, in the server's order; a gap ends the walk. Saves when anything moved.
Task<Result<void, ConversationError>> apply_conversation_commits(ConversationState& state, api::ApiClient client,
                                                                 ChannelId conversation);
// Settles a commit of this device whose upload got no reply: merged when
// the server's list has it, dropped otherwise (another device's commit in
// its place is applied). Nothing to do without one.
Task<Result<void, ConversationError>> settle_pending_commit(ConversationState& state, api::ApiClient client,
                                                            ChannelId conversation);
// Removes the leaves of users who are no longer members, then adds the
// members' devices that have no leaf; one commit per attempt, a conflict
// reply applies the server's commits and tries again.
Task<Result<void, ConversationError>> reconcile_conversation_members(ConversationState& state, api::ApiClient client,
                                                                     const Conversation& conversation);
// Commits, then reconciliation. Callers pass named values: the references
// must outlive the task.
Task<Result<void, ConversationError>> sync_conversation(ConversationState& state, api::ApiClient client,
                                                        const Conversation& conversation);
// The server's conversations by id, as the community holds them: all that
// the synchronisation reads of the community.
using ServerConversations = std::map<ChannelId, Conversation>;

// Drops the mappings of conversations the own user is no longer in, then
// synchronises every conversation of the own user in ascending id order.
// Failures are logged per conversation.
Task<void> sync_conversations(ConversationState& state, api::ApiClient client, const ServerConversations& copy);
// Ends the report of lost conversation state once every conversation of
// the own user has its group again.
void settle_when_all_joined(ConversationSlot& slot, const ServerConversations& copy);
// The reaction to a gateway event, with the server's conversations as they
// are after the event. Failures are logged.
Task<void> handle_conversation_event(ConversationState& state, api::ApiClient client, const ServerConversations& copy,
                                     const DomainEvent& event);

}  // namespace orvanta::client
