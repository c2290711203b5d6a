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
#include "client/view/message_json.hpp"
#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "sdk/gateway/gateway.hpp"
#include "sdk/records/ts_type.hpp"
#include "sdk/wire/ts_type.hpp"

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

// The payloads of the events a session sends.
// A server view as the page reads it; written with `members_field` as its
// member list when one is given (the text `serialize_member_view` wrote).
struct ViewText {
  const ServerView* view = nullptr;
  const std::string* members_field = nullptr;
};
struct StatePayload {
  InstanceId instance = 0;
  ViewText view;
};
struct MessagePayload {
  InstanceId instance = 0;
  ChannelMessage message;  // without reactions
};
struct ReactionPayload {
  InstanceId instance = 0;
  ChannelId channel;
  MessageId message;
  UserId user;
  EmojiRef emoji;
  bool added = false;
};
struct SoundPayload {
  InstanceId instance = 0;
  SoundEvent event = SoundEvent::VoiceJoin;
};
template <>
struct PageEventPayload<PageEvent::State> {
  using type = StatePayload;
};
template <>
struct PageEventPayload<PageEvent::Message> {
  using type = MessagePayload;
};
template <>
struct PageEventPayload<PageEvent::Reaction> {
  using type = ReactionPayload;
};
template <>
struct PageEventPayload<PageEvent::Sound> {
  using type = SoundPayload;
};

// The same payloads as compact JSON.
std::string state_payload(InstanceId instance, const ServerView& view);
std::string reaction_payload(InstanceId instance, ChannelId channel, MessageId message, UserId user,
                             const EmojiRef& emoji, bool added);
std::string message_payload(InstanceId instance, const Message& message);
std::string sound_payload(InstanceId instance, SoundEvent event);

// reconnect_instance {instance}.
void register_instance_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Encode<client::ViewText> {
  static void write(JsonWriter& w, const client::ViewText& v) {
    if (v.members_field)
      serialize_server_view(w, *v.view, *v.members_field);
    else
      serialize_server_view(w, *v.view);
  }
};
template <>
struct TsType<client::ViewText> {
  static std::string of(TsDeclarations& d) { return d.type<ServerView>(); }
};
template <>
struct Record<client::StatePayload> {
  static constexpr std::string_view name = "StatePayload";
  static constexpr auto fields = std::make_tuple(field("instance", &client::StatePayload::instance),
                                                 field("view", &client::StatePayload::view));
};
template <>
struct Record<client::MessagePayload> {
  static constexpr std::string_view name = "MessagePayload";
  static constexpr auto fields = std::make_tuple(field("instance", &client::MessagePayload::instance),
                                                 field("message", &client::MessagePayload::message));
};
template <>
struct Record<client::ReactionPayload> {
  using R = client::ReactionPayload;
  static constexpr std::string_view name = "ReactionPayload";
  static constexpr auto fields =
      std::make_tuple(field("instance", &R::instance), field("channel", &R::channel), field("message", &R::message),
                      field("user", &R::user), field("emoji", &R::emoji), field("added", &R::added));
};
template <>
struct Record<client::SoundPayload> {
  static constexpr std::string_view name = "SoundPayload";
  static constexpr auto fields = std::make_tuple(field("instance", &client::SoundPayload::instance),
                                                 field("event", &client::SoundPayload::event));
};

}  // namespace orvanta::wire
