// The per-server session task: it owns the server's gateway session, applies
// the server's events to the community slot, publishes views and the
// message, reaction, sound and connection events, and reconnects with a
// growing delay when the connection is lost. Events already queued behind
// one another are applied as a burst: their other events come in order, and
// one view follows once the queue has run dry, then one synchronisation of
// the conversations for all the members who left or were banned in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/instances/instances.hpp"
#include "client/view/server_view.hpp"
#include "sdk/gateway/gateway.hpp"

namespace orvanta::client {

using GatewayConnect =
    std::function<Task<Result<gateway::GatewaySession, api::ClientError>>(api::ApiClient client)>;

// What the session tasks of an application use to open a gateway and to
// wait between attempts; tests replace them (register before the first
// session task starts).
struct SessionHooks {
  GatewayConnect connect;                                    // default: connect_gateway with intents 511
  std::function<Task<void>(std::chrono::milliseconds)> sleep;  // default: a timer
  TaskRuntime* runtime = nullptr;                            // default: the global runtime
};
SessionHooks& session_hooks_of(App& app);

// Starts a session task for a registry entry; `session` is the connection
// that `connect` already opened, or none (the task connects at once).
TaskHandle start_session_task(App& app, api::ApiClient client, std::shared_ptr<CommunitySlot> community,
                              std::shared_ptr<ConversationSlot> conversations,
                              std::optional<gateway::GatewaySession> session, InstanceId instance);

// Publishes "orvanta://state" and keeps the registry's server name in step
// (rewriting accounts.json when a remembered server's name changed).
void emit_state(App& app, const ServerView& view, InstanceId instance);

// The key of the account's conversation state: the base URL with every
// character that is not an ASCII letter or digit replaced by "_", "-", and
// the user id in decimal.
std::string conversation_account_key(std::string_view base_url, UserId user);

// Event payloads, compact JSON.
std::string state_payload(InstanceId instance, const ServerView& view);
std::string reaction_payload(InstanceId instance, ChannelId channel, MessageId message, UserId user,
                             const EmojiRef& emoji, bool added);
std::string message_payload(InstanceId instance, const Message& message);
std::string sound_payload(InstanceId instance, SoundEvent event);

// reconnect_instance {instance}.
void register_instance_commands(CommandTable& table);

}  // namespace orvanta::client
