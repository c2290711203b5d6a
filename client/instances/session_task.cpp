#include "client/instances/session_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "client/app/log.hpp"
#include "client/instances/connection.hpp"
#include "client/instances/sound.hpp"
#include "client/server_errors/server_errors.hpp"
#include "client/view/serialize.hpp"
#include "community/apply_event.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kTarget = "orvanta_client_lib";
using std::chrono::milliseconds;
using AbortState = std::shared_ptr<TaskHandle::State>;

// Keeps the registry's server name in step with a published view.
void keep_registry_name(App& app, const ServerView& view, InstanceId instance);

std::string code_text(std::optional<std::uint16_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

Snapshot take_snapshot(gateway::GatewaySession& session) {
  if (!session.snapshot) return empty_snapshot();
  Snapshot s = std::move(*session.snapshot);
  session.snapshot.reset();
  return s;
}

void report(App& app, InstanceId instance, const ConnectionStatus& status) {
  emit_connection(app.events(), instance, status);
}

// Connects again until it succeeds or the server rejects the session. On
// success the community slot holds the new state and the view is published.
Task<std::optional<gateway::GatewaySession>> reconnect_with_backoff(milliseconds delay, App& app,
                                                                    const api::ApiClient& client,
                                                                    const std::shared_ptr<CommunitySlot>& community,
                                                                    InstanceId instance, const AbortState& abort) {
  auto& hooks = session_hooks_of(app);
  for (;;) {
    co_await hooks.sleep(delay);
    if (abort->aborted) co_return std::nullopt;
    delay = next_delay(delay);
    auto session = co_await hooks.connect(client);
    if (abort->aborted) co_return std::nullopt;
    if (!session) {
      const api::ClientError& error = session.error();
      if (error.kind() == api::ClientError::Kind::SessionRejected) {
        log_debug(kTarget, "Instanz " + std::to_string(instance) + ": Sitzung ungültig: " + error.display());
        report(app, instance, ConnectionStatus::disconnected(to_ui_error(error)));
        co_return std::nullopt;
      }
      log_debug(kTarget, "Instanz " + std::to_string(instance) + ": Neuverbindung fehlgeschlagen, nächster Versuch in " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                             " s: " + error.display());
      report(app, instance, ConnectionStatus::reconnecting(to_ui_error(error)));
      continue;
    }
    Community fresh = community_from_snapshot(take_snapshot(*session));
    ServerView view = build_server_view(fresh, session->user);
    {
      std::lock_guard lock(community->mu);
      community->state = CommunityState{std::move(fresh), session->user};
    }
    emit_state(app, view, instance);
    report(app, instance, ConnectionStatus::connected());
    log_debug(kTarget, "Instanz " + std::to_string(instance) + ": wieder verbunden");
    co_return std::move(*session);
  }
}

// Registers a second sending end of the session's outgoing queue for the
// voice side; the caller keeps it for as long as the session runs.
std::shared_ptr<gateway::OutgoingSender> register_outgoing(App& app, InstanceId instance,
                                                           const gateway::GatewaySession& session) {
  auto sender = std::make_shared<gateway::OutgoingSender>(session.outgoing);
  auto& voice = voice_manager_of(app);
  std::lock_guard lock(voice.outgoing_mu);
  voice.outgoing.insert_or_assign(instance, sender);
  return sender;
}

void conversation_setup(App& app, const api::ApiClient& client, CommunitySlot& community,
                        ConversationSlot& conversations, UserId me) {
  std::optional<Community> copy;
  {
    std::lock_guard lock(community.mu);
    if (!community.state) return;
    copy = community.state->community;
  }
  std::lock_guard lock(conversations.mu);
  if (!conversations.state) {
    auto folder = app.paths().profile_data_dir();
    Result<DmStore, ConversationError> store = [&]() {
      if (!folder) return open_memory_dm_store();
      std::string key = conversation_account_key(client.base_url, me);
      return open_dm_store(*folder / "state.db", *folder / "devices" / (key + ".json"), key);
    }();
    if (store) {
      auto state = ensure_device(*store, client, me);
      if (state) {
        conversations.state = std::move(*state);
      } else {
        log_warn(kTarget, "Gerät für Unterhaltungen nicht bereit: " + state.error().text());
      }
    } else {
      log_warn(kTarget, "Gerät für Unterhaltungen nicht bereit: " + store.error().text());
    }
  }
  if (conversations.state) sync_conversations(*conversations.state, client, *copy);
}

void conversation_bookkeeping(const DomainEvent& event, const Community& copy, const api::ApiClient& client,
                              ConversationSlot& conversations, UserId me) {
  std::lock_guard lock(conversations.mu);
  if (!conversations.state) return;
  ConversationState& state = *conversations.state;
  Result<void, ConversationError> outcome;
  if (const auto* e = std::get_if<domain_event::ConversationCreated>(&event)) {
    if (auto it = copy.conversations.find(e->conversation.id); it != copy.conversations.end())
      outcome = handle_conversation_event(state, client, it->second);
  } else if (const auto* e = std::get_if<domain_event::ConversationLeft>(&event)) {
    if (e->user == me) {
      state.groups.erase(e->conversation);
      outcome = save_account_state(state);
    } else if (auto it = copy.conversations.find(e->conversation); it != copy.conversations.end()) {
      outcome = handle_conversation_event(state, client, it->second);
    }
  } else if (const auto* e = std::get_if<domain_event::ConversationCommitted>(&event)) {
    if (e->device != state.device) outcome = apply_conversation_commits(state, client, e->conversation);
  } else {
    sync_conversations(state, client, copy);
  }
  if (!outcome) log_warn(kTarget, "Unterhaltungen: " + outcome.error().text());
}

bool needs_copy(const DomainEvent& e) {
  return std::holds_alternative<domain_event::MemberLeft>(e) || std::holds_alternative<domain_event::MemberBanned>(e) ||
         std::holds_alternative<domain_event::ConversationCreated>(e) ||
         std::holds_alternative<domain_event::ConversationLeft>(e) ||
         std::holds_alternative<domain_event::ConversationCommitted>(e);
}

// The member list of the last published view, as written into its state
// event. On a large server it is most of the view, and most events leave it
// as it was; those reuse it instead of building and writing it again.
struct MemberListCache {
  bool valid = false;
  std::string field;  // "members":[...]
};

// Publishes the view; with `members_field` its member list is that text.
void publish_state(App& app, const ServerView& view, InstanceId instance, const std::string* members_field) {
  std::string payload;
  if (members_field) payload.reserve(members_field->size() + members_field->size() / 4 + 4096);
  wire::JsonWriter w(payload);
  w.begin_object().member("instance", instance).key("view");
  if (members_field)
    serialize_server_view(w, view, *members_field);
  else
    serialize_server_view(w, view);
  w.end_object();
  app.events().emit("orvanta://state", payload);
  keep_registry_name(app, view, instance);
}

// A dispatch (other than messages and reactions) or a resync: change the
// community under its lock, then publish outside it.
void apply_change(App& app, const api::ApiClient& client, CommunitySlot& community, ConversationSlot& conversations,
                  InstanceId instance, const DomainEvent* event, Snapshot* resync, MemberListCache& members) {
  std::optional<SoundEvent> sound;
  std::optional<Community> copy;
  std::optional<ServerView> view;
  UserId me;
  bool reuse_members = false;
  {
    std::lock_guard lock(community.mu);
    if (!community.state) return;
    CommunityState& cs = *community.state;
    me = cs.me;
    if (event) {
      sound = notification_sound(*event, cs.community, cs.me);
      apply_event(cs.community, *event);
      if (needs_copy(*event)) copy = cs.community;
      reuse_members = members.valid && leaves_members_and_roles(*event);
    } else {
      cs.community = community_from_snapshot(std::move(*resync));
    }
    view = reuse_members ? build_server_view_except_members(cs.community, cs.me)
                         : build_server_view(cs.community, cs.me);
  }
  if (!reuse_members) {
    members.field.clear();
    serialize_member_view(members.field, view->members);
    members.valid = true;
  }
  publish_state(app, *view, instance, &members.field);
  if (copy) conversation_bookkeeping(*event, *copy, client, conversations, me);
  if (sound) app.events().emit("orvanta://sound", sound_payload(instance, *sound));
}

Task<void> run_instance(App& app, api::ApiClient client, std::shared_ptr<CommunitySlot> community,
                        std::shared_ptr<ConversationSlot> conversations, std::optional<gateway::GatewaySession> session,
                        InstanceId instance, AbortState abort) {
  // Callers start the task while they hold the registry lock, which the task
  // itself takes; never run its first steps inline in the caller.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (abort->aborted) co_return;
  if (!session) {
    session = co_await reconnect_with_backoff(milliseconds(kFirstDelayAtStart), app, client, community, instance, abort);
    if (!session || abort->aborted) co_return;
  }
  std::shared_ptr<gateway::OutgoingSender> voice_outgoing;  // the voice side's entry, see register_outgoing
  for (;;) {
    // Session start.
    voice_outgoing = register_outgoing(app, instance, *session);
    conversation_setup(app, client, *community, *conversations, session->user);
    std::optional<std::string> kick_reason;
    MemberListCache members;  // a new session may bring a new community
    bool reconnect = false;
    while (!reconnect) {
      auto item = co_await session->events.receive();
      if (abort->aborted) co_return;
      if (!item) {
        reconnect = true;
        break;
      }
      gateway::GatewayEvent& ev = *item;
      if (auto* d = std::get_if<gateway::gateway_event::Dispatch>(&ev)) {
        const DomainEvent& e = d->event;
        if (const auto* k = std::get_if<domain_event::MemberKicked>(&e); k && k->user == session->user) {
          kick_reason = k->reason;
        }
        if (const auto* r = std::get_if<domain_event::ReactionAdded>(&e)) {
          app.events().emit("orvanta://reaction",
                            reaction_payload(instance, r->channel, r->message, r->user, r->emoji, true));
        } else if (const auto* r = std::get_if<domain_event::ReactionRemoved>(&e)) {
          app.events().emit("orvanta://reaction",
                            reaction_payload(instance, r->channel, r->message, r->user, r->emoji, false));
        } else if (const auto* m = std::get_if<domain_event::MessageCreated>(&e)) {
          std::vector<Message> one{Message{m->message, m->channel, m->author, m->body, m->attachments,
                                           m->timestamp_ms, m->mentions, m->mention_everyone}};
          {
            std::lock_guard lock(conversations->mu);
            if (conversations->state) decrypt_message_body(*conversations->state, one);
          }
          app.events().emit("orvanta://message", message_payload(instance, one.front()));
        } else {
          apply_change(app, client, *community, *conversations, instance, &e, nullptr, members);
        }
      } else if (auto* r = std::get_if<gateway::gateway_event::Resync>(&ev)) {
        if (r->snapshot.has_value()) {
          Snapshot snap = std::move(*r->snapshot);
          apply_change(app, client, *community, *conversations, instance, nullptr, &snap, members);
        }
      } else if (auto* v = std::get_if<gateway::gateway_event::Voice>(&ev)) {
        voice_forward(app, instance, voice_command::GatewayVoice{std::move(v->event)});
      } else if (auto* c = std::get_if<gateway::gateway_event::Closed>(&ev)) {
        log_debug(kTarget, "Instanz " + std::to_string(instance) + ": Gateway getrennt (Code " + code_text(c->code) +
                               "): " + c->reason);
        voice_instance_disconnected(app, instance);
        CloseVerdict verdict = close_verdict(c->code, c->reason, kick_reason);
        kick_reason.reset();
        if (verdict.final) {
          report(app, instance, ConnectionStatus::disconnected(std::move(verdict.reason)));
          co_return;
        }
        report(app, instance, ConnectionStatus::reconnecting(std::move(verdict.reason)));
      }
    }
    session.reset();
    session = co_await reconnect_with_backoff(milliseconds(kFirstDelayAfterLoss), app, client, community, instance,
                                              abort);
    if (!session || abort->aborted) co_return;
  }
}

}  // namespace

SessionHooks& session_hooks_of(App& app) {
  if (auto s = app.states().try_get<SessionHooks>()) return *s;
  auto hooks = std::make_shared<SessionHooks>();
  app.states().manage(hooks);
  return *app.states().get<SessionHooks>();
}

namespace {
// Fills in the defaults of hooks left empty.
SessionHooks& ready_hooks(App& app) {
  auto& h = session_hooks_of(app);
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!h.connect) {
    h.connect = [](api::ApiClient client) -> Task<Result<gateway::GatewaySession, api::ClientError>> {
      co_return co_await gateway::connect_gateway(client, kIntents);
    };
  }
  if (!h.sleep) {
    h.sleep = [](milliseconds d) -> Task<void> {
      if (d.count() > 0) co_await sleep_for(d);
    };
  }
  if (!h.runtime) h.runtime = &TaskRuntime::global();
  return h;
}
}  // namespace

TaskHandle start_session_task(App& app, api::ApiClient client, std::shared_ptr<CommunitySlot> community,
                              std::shared_ptr<ConversationSlot> conversations,
                              std::optional<gateway::GatewaySession> session, InstanceId instance) {
  auto& hooks = ready_hooks(app);
  auto state = std::make_shared<TaskHandle::State>(hooks.runtime->executor());
  boost::asio::co_spawn(
      state->strand,
      run_instance(app, std::move(client), std::move(community), std::move(conversations), std::move(session),
                   instance, state),
      boost::asio::bind_cancellation_slot(state->signal.slot(),
                                          [state](std::exception_ptr) { state->finished = true; }));
  return TaskHandle(state);
}

void emit_state(App& app, const ServerView& view, InstanceId instance) { publish_state(app, view, instance, nullptr); }

namespace {
void keep_registry_name(App& app, const ServerView& view, InstanceId instance) {
  auto& reg = instances_of(app);
  std::lock_guard lock(reg.entries_mu);
  Instance* e = reg.find(instance);
  if (!e) return;
  if (!e->name || *e->name != view.name) {
    e->name = view.name;
    if (e->remembered) save_registry_accounts(app, reg);
  }
}
}  // namespace

void voice_forward(App& app, InstanceId instance, VoiceCommand command) {
  auto& voice = voice_manager_of(app);
  std::lock_guard lock(voice.running_mu);
  if (voice.running && voice.running->instance == instance && voice.running->queue) {
    voice.running->queue->push(std::move(command));
  }
}

void voice_instance_disconnected(App& app, InstanceId instance) {
  voice_forward(app, instance, voice_command::ConnectionLost{});
}

std::string conversation_account_key(std::string_view base_url, UserId user) {
  std::string key;
  for (std::size_t i = 0; i < base_url.size(); ++i) {
    auto c = static_cast<unsigned char>(base_url[i]);
    if (c < 0x80) {
      key.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
    } else if ((c & 0xC0) != 0x80) {
      key.push_back('_');  // the lead byte of a non-ASCII character; its continuation bytes are skipped
    }
  }
  key += "-" + std::to_string(user.value);
  return key;
}

std::string state_payload(InstanceId instance, const ServerView& view) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("instance", instance).key("view");
  serialize_server_view(w, view);
  w.end_object();
  return out;
}

std::string reaction_payload(InstanceId instance, ChannelId channel, MessageId message, UserId user,
                             const EmojiRef& emoji, bool added) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object()
      .member("instance", instance)
      .member("channel", channel)
      .member("message", message)
      .member("user", user)
      .member("emoji", serialize_reaction_emoji(emoji))
      .member("added", added)
      .end_object();
  return out;
}

std::string message_payload(InstanceId instance, const Message& message) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("instance", instance).key("message");
  serialize_message(w, message);
  w.end_object();
  return out;
}

std::string sound_payload(InstanceId instance, SoundEvent event) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("instance", instance).member("event", event).end_object();
  return out;
}

void register_instance_commands(CommandTable& table) {
  table.set_async("reconnect_instance", [](Invocation& call) -> Task<CommandResult> {
    App& app = call.app;
    const InstanceId id = call.u32("instance");
    auto& reg = instances_of(app);
    std::lock_guard lock(reg.entries_mu);
    Instance* e = reg.find(id);
    if (!e) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    e->session_task.abort();
    e->session_task = start_session_task(app, e->client, e->community, e->conversation_state, std::nullopt, id);
    co_return Output{null_result()};
  });
}

}  // namespace orvanta::client
