#include "client/instances/session_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/conversations/conversation_messages.hpp"
#include "client/conversations/conversation_sync.hpp"
#include "client/conversations/device.hpp"
#include "client/instances/connection.hpp"
#include "client/instances/sound.hpp"
#include "client/server_errors/server_errors.hpp"
#include "client/view/serialize.hpp"
#include "client/voice_manager/manager.hpp"
#include "community/apply_event.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kTarget = log_target::kClient;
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
  std::lock_guard lock(voice.gateways_mu);
  voice.gateways.insert_or_assign(instance, sender);
  return sender;
}

// The server's conversations as they are now; none while the slot is empty.
std::optional<ServerConversations> current_conversations(CommunitySlot& community) {
  std::lock_guard lock(community.mu);
  if (!community.state) return std::nullopt;
  return community.state->community.conversations;
}

// The conversation start-up of a connection: while the server has no
// conversation state, opens the store and makes sure of the device; once a
// state exists, synchronises the conversations. Runs with the slot locked,
// so commands that need the state wait for it.
Task<void> conversation_setup(App& app, api::ApiClient client, std::shared_ptr<CommunitySlot> community,
                              std::shared_ptr<ConversationSlot> conversations, UserId me) {
  std::optional<ServerConversations> copy = current_conversations(*community);
  if (!copy) co_return;
  AsyncMutex::Guard guard = co_await conversations->mu.lock();
  if (!conversations->state) {
    std::optional<std::filesystem::path> folder = app.paths().profile_data_dir();
    std::string key = conversation_account_key(client.base_url, me);
    co_await start_conversation_state(*conversations, folder, key, client, me);
  }
  if (conversations->state) {
    co_await match_outgoing(*conversations->state, client);
    co_await sync_conversations(*conversations->state, client, *copy);
    settle_when_all_joined(*conversations, *copy);
  }
  // Ready once the first synchronisation is through, so a command that
  // waits for readiness finds the groups the server already holds.
  conversations->ready = conversations->state.has_value();
}

Task<void> conversation_bookkeeping(const DomainEvent& event, const ServerConversations& copy,
                                    const api::ApiClient& client, ConversationSlot& conversations) {
  AsyncMutex::Guard guard = co_await conversations.mu.lock();
  if (!conversations.state) co_return;
  co_await handle_conversation_event(*conversations.state, client, copy, event);
  settle_when_all_joined(conversations, copy);
}

// The full synchronisation that members' departures owe the conversations,
// on the server's conversations as they stand when it runs.
Task<void> sync_after_departures(CommunitySlot& community, const api::ApiClient& client,
                                 ConversationSlot& conversations) {
  std::optional<ServerConversations> copy = current_conversations(community);
  if (!copy) co_return;
  AsyncMutex::Guard guard = co_await conversations.mu.lock();
  if (!conversations.state) co_return;
  co_await sync_conversations(*conversations.state, client, *copy);
  settle_when_all_joined(conversations, *copy);
}

// Events after which a group may have to follow its conversation.
bool is_conversation_event(const DomainEvent& e) {
  return std::holds_alternative<domain_event::ConversationCreated>(e) ||
         std::holds_alternative<domain_event::ConversationLeft>(e) ||
         std::holds_alternative<domain_event::ConversationCommitted>(e);
}

// A member gone from every conversation: the groups drop their devices.
bool is_departure(const DomainEvent& e) {
  return std::holds_alternative<domain_event::MemberLeft>(e) || std::holds_alternative<domain_event::MemberBanned>(e);
}

// The member who is no longer part of the community after the event.
std::optional<UserId> departed_member(const DomainEvent& e) {
  if (const auto* x = std::get_if<domain_event::MemberLeft>(&e)) return x->user;
  if (const auto* x = std::get_if<domain_event::BotRemoved>(&e)) return x->user;
  if (const auto* x = std::get_if<domain_event::MemberBanned>(&e)) return x->ban.user;
  return std::nullopt;
}

// The member list of the last published view, as written into its state
// event. On a large server it is most of the view, and most events leave it
// as it was; those reuse it instead of building and writing it again. A
// member who leaves only takes their own entry with them: no other entry
// depends on them, unless they are the viewer, whose rights decide every
// moderation verdict.
class MemberListCache {
 public:
  bool valid() const { return valid_; }
  void drop() { valid_ = false; }

  // Keeps the list in step with an event just applied, or drops it.
  void follow(const DomainEvent& event, UserId me) {
    if (!valid_ || leaves_members_and_roles(event)) return;
    std::optional<UserId> gone = departed_member(event);
    if (!gone || *gone == me) {
      valid_ = false;
      return;
    }
    gone_.insert(gone->value);
  }

  // Writes the list afresh from the views of a full build (which it takes).
  void rebuild(std::vector<MemberView>& members) {
    field_.clear();
    entries_.clear();
    gone_.clear();
    entries_.reserve(members.size());
    serialize_member_view(field_, {});  // the key and the brackets
    field_.pop_back();
    head_ = field_.size();
    // Each entry is written as the list writer writes it, alone in a list.
    std::vector<MemberView> one(1);
    std::string alone;
    for (MemberView& m : members) {
      one.front() = std::move(m);
      alone.clear();
      serialize_member_view(alone, one);
      if (!entries_.empty()) field_.push_back(',');
      const std::size_t begin = field_.size();
      field_.append(alone, head_, alone.size() - head_ - 1);
      entries_.push_back(Entry{one.front().user, begin, field_.size()});
    }
    field_.push_back(']');
    valid_ = true;
  }

  // "members":[...] of the community as it is now.
  const std::string& field() {
    if (!gone_.empty()) take_out_departed();
    return field_;
  }

 private:
  struct Entry {
    UserId user;
    std::size_t begin, end;  // the member's object in `field_`
  };

  // Moves the remaining entries together, in place: on a large server the
  // list is tens of megabytes, and a fresh buffer for every state would be
  // paid for in page faults.
  void take_out_departed() {
    std::size_t write = head_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry e = entries_[i];
      if (gone_.contains(e.user.value)) continue;
      if (kept != 0) field_[write++] = ',';
      const std::size_t length = e.end - e.begin;
      if (write != e.begin) std::memmove(field_.data() + write, field_.data() + e.begin, length);
      entries_[kept++] = Entry{e.user, write, write + length};
      write += length;
    }
    entries_.resize(kept);
    field_[write++] = ']';
    field_.resize(write);
    gone_.clear();
  }

  bool valid_ = false;
  std::string field_;
  std::size_t head_ = 0;  // "members":[
  std::vector<Entry> entries_;  // in display order
  std::unordered_set<std::uint64_t> gone_;  // left since `field_` was written
};

// Publishes the view, written into `payload`; with `members_field` its member
// list is that text.
void publish_state(App& app, const ServerView& view, InstanceId instance, const std::string* members_field,
                   std::string& payload) {
  if (members_field) payload.reserve(members_field->size() + members_field->size() / 4 + 4096);
  app.events().send<PageEvent::State>(StatePayload{instance, ViewText{&view, members_field}}, payload);
  keep_registry_name(app, view, instance);
}

// Builds the view of the community as it is now and publishes it, written
// into `payload`.
void publish_current(App& app, CommunitySlot& community, InstanceId instance, MemberListCache& members,
                     std::string& payload) {
  std::optional<ServerView> view;
  const bool reuse_members = members.valid();
  {
    std::lock_guard lock(community.mu);
    if (!community.state) return;
    const CommunityState& cs = *community.state;
    view = reuse_members ? build_server_view_except_members(cs.community, cs.me)
                         : build_server_view(cs.community, cs.me);
  }
  if (!reuse_members) members.rebuild(view->members);
  publish_state(app, *view, instance, &members.field(), payload);
}

// What a change leaves to do once its state is out.
struct Change {
  bool applied = false;
  std::optional<SoundEvent> sound;
  // The conversations right after a conversation event, for its bookkeeping.
  std::optional<ServerConversations> conversations;
  // A departure that the conversations have to follow.
  bool departure = false;
  UserId me;
};

bool has_conversation_state(ConversationSlot& conversations) { return conversations.ready.load(); }

// A dispatch (other than messages and reactions) or a resync: changes the
// community under its lock. What the conversation bookkeeping needs is only
// noted when there is conversation state to keep.
Change apply_change(CommunitySlot& community, ConversationSlot& conversations, const DomainEvent* event,
                    Snapshot* resync, MemberListCache& members) {
  Change change;
  const bool bookkeeping = event && has_conversation_state(conversations);
  std::lock_guard lock(community.mu);
  if (!community.state) return change;
  CommunityState& cs = *community.state;
  change.applied = true;
  change.me = cs.me;
  if (event) {
    change.sound = notification_sound(*event, cs.community, cs.me);
    apply_event(cs.community, *event);
    if (bookkeeping && is_conversation_event(*event)) change.conversations = cs.community.conversations;
    change.departure = bookkeeping && is_departure(*event);
    members.follow(*event, cs.me);
  } else {
    cs.community = community_from_snapshot(std::move(*resync));
    members.drop();
  }
  return change;
}

// The bookkeeping and the sound of a change, after its state.
Task<void> finish_change(App& app, const api::ApiClient& client, ConversationSlot& conversations, InstanceId instance,
                         const DomainEvent* event, const Change& change) {
  if (change.conversations) co_await conversation_bookkeeping(*event, *change.conversations, client, conversations);
  if (change.sound) app.events().send<PageEvent::Sound>(SoundPayload{instance, *change.sound});
}

// Whether more items already wait in the session's queue.
bool events_waiting(const gateway::EventReceiver& queue) {
  return queue.channel() != nullptr && queue.channel()->ready();
}

// How long the queue must stay empty before the departures gathered so far
// count as one burst. A burst's events can leave the queue empty for a
// moment between two of them when the session task is faster than the
// gateway task; a lone departure is still synchronised at once.
constexpr auto kDepartureQuiet = milliseconds(50);

// Whether the queue stays empty for `quiet`.
Task<bool> queue_stays_dry(const gateway::EventReceiver& queue, milliseconds quiet) {
  const auto until = std::chrono::steady_clock::now() + quiet;
  while (!events_waiting(queue)) {
    if (std::chrono::steady_clock::now() >= until) co_return true;
    co_await sleep_for(milliseconds(1));
  }
  co_return false;
}

// The state event owed while a burst of events is applied. Each event is
// applied as it comes, but its state waits while more events are already
// queued: the state after the last one shows all of them, and a large
// server does not build and write its whole view for every event of a
// burst. A stream that never lets the queue run dry still gets a state at
// least every second, or, where building one takes longer, after four times
// the building time. A state that is expensive to build is not built again
// sooner than its building time after the last one: the events of a stream
// that trickles in faster than that are gathered for a short pause instead,
// so that at most half the time goes to states.
class StateDebt {
 public:
  using Clock = std::chrono::steady_clock;

  void owe() { owed_ = true; }

  // How long to wait for more events before publishing, or zero.
  Clock::duration pause(const gateway::EventReceiver& queue) const {
    if (!owed_ || cost_ < std::chrono::milliseconds(2) || events_waiting(queue)) return Clock::duration::zero();
    const Clock::duration since = Clock::now() - last_;
    if (since >= cost_) return Clock::duration::zero();
    return std::min<Clock::duration>(cost_ - since, std::chrono::milliseconds(5));
  }

  // Publishes the owed state unless more events are waiting and it is not
  // yet overdue.
  void settle(App& app, CommunitySlot& community, InstanceId instance, MemberListCache& members,
              const gateway::EventReceiver& queue) {
    if (!owed_) return;
    if (events_waiting(queue) && Clock::now() - last_ < std::max<Clock::duration>(std::chrono::seconds(1), 4 * cost_)) return;
    pay(app, community, instance, members);
  }

  // Publishes the owed state whatever is waiting.
  void pay(App& app, CommunitySlot& community, InstanceId instance, MemberListCache& members) {
    if (!owed_) return;
    const auto start = Clock::now();
    publish_current(app, community, instance, members, payload_);
    last_ = Clock::now();
    cost_ = last_ - start;
    owed_ = false;
  }

 private:
  bool owed_ = false;
  Clock::time_point last_ = Clock::now();
  Clock::duration cost_{};
  // Kept from one state to the next, for the same reason as the member list.
  std::string payload_;
};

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
    co_await conversation_setup(app, client, community, conversations, session->user);
    if (abort->aborted) co_return;
    std::optional<std::string> kick_reason;
    MemberListCache members;  // a new session may bring a new community
    StateDebt debt;
    // Departures are gathered like states: the conversations follow a burst
    // of them with one full synchronisation once the queue has run dry,
    // instead of one per departure with its requests to the server.
    bool departures_owed = false;
    for (;;) {
      auto item = co_await session->events.receive();
      if (abort->aborted) co_return;
      if (!item) break;
      gateway::GatewayEvent& ev = *item;
      const DomainEvent* changed_by = nullptr;
      Change change;
      if (auto* d = std::get_if<gateway::gateway_event::Dispatch>(&ev)) {
        const DomainEvent& e = d->event;
        if (const auto* k = std::get_if<domain_event::MemberKicked>(&e); k && k->user == session->user) {
          kick_reason = k->reason;
        }
        if (const auto* r = std::get_if<domain_event::ReactionAdded>(&e)) {
          app.events().send<PageEvent::Reaction>(
              ReactionPayload{instance, r->channel, r->message, r->user, r->emoji, true});
        } else if (const auto* r = std::get_if<domain_event::ReactionRemoved>(&e)) {
          app.events().send<PageEvent::Reaction>(
              ReactionPayload{instance, r->channel, r->message, r->user, r->emoji, false});
        } else if (const auto* m = std::get_if<domain_event::MessageCreated>(&e)) {
          std::vector<Message> one{static_cast<const Message&>(*m)};
          {
            AsyncMutex::Guard guard = co_await conversations->mu.lock();
            if (conversations->state) decrypt_message_body(*conversations->state, one);
          }
          app.events().send<PageEvent::Message>(MessagePayload{instance, ChannelMessage{std::move(one.front())}});
        } else {
          changed_by = &e;
          change = apply_change(*community, *conversations, &e, nullptr, members);
        }
      } else if (auto* r = std::get_if<gateway::gateway_event::Resync>(&ev)) {
        if (r->snapshot.has_value()) {
          Snapshot snap = std::move(*r->snapshot);
          change = apply_change(*community, *conversations, nullptr, &snap, members);
        }
      } else if (auto* v = std::get_if<gateway::gateway_event::Voice>(&ev)) {
        VoiceCommand forwarded = voice_command::Event{std::move(v->event)};
        co_await voice_forward(app, instance, std::move(forwarded));
      } else if (auto* c = std::get_if<gateway::gateway_event::Closed>(&ev)) {
        log_debug(kTarget, "Instanz " + std::to_string(instance) + ": Gateway getrennt (Code " + code_text(c->code) +
                               "): " + c->reason);
        co_await voice_instance_disconnected(app, instance);
        debt.pay(app, *community, instance, members);
        CloseVerdict verdict = close_verdict(c->code, c->reason, kick_reason);
        kick_reason.reset();
        departures_owed = false;  // the next session's set-up synchronises every conversation
        if (verdict.final) {
          report(app, instance, ConnectionStatus::disconnected(std::move(verdict.reason)));
          co_return;
        }
        report(app, instance, ConnectionStatus::reconnecting(std::move(verdict.reason)));
      }
      if (change.applied) debt.owe();
      // An expensive state waits briefly for more events of a stream. The
      // event's bookkeeping and sound follow its state, so a single event
      // keeps that order even while states are expensive.
      for (auto pause = debt.pause(session->events); pause > pause.zero(); pause = debt.pause(session->events)) {
        co_await sleep_for(pause);
        if (abort->aborted) co_return;
      }
      debt.settle(app, *community, instance, members, session->events);
      co_await finish_change(app, client, *conversations, instance, changed_by, change);
      departures_owed = departures_owed || change.departure;
      if (departures_owed && co_await queue_stays_dry(session->events, kDepartureQuiet)) {
        if (abort->aborted) co_return;
        departures_owed = false;
        co_await sync_after_departures(*community, client, *conversations);
      }
    }
    debt.pay(app, *community, instance, members);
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

void emit_state(App& app, const ServerView& view, InstanceId instance) {
  std::string payload;
  publish_state(app, view, instance, nullptr, payload);
}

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
  return written_result(StatePayload{instance, ViewText{&view, nullptr}}).text;
}

std::string reaction_payload(InstanceId instance, ChannelId channel, MessageId message, UserId user,
                             const EmojiRef& emoji, bool added) {
  return written_result(ReactionPayload{instance, channel, message, user, emoji, added}).text;
}

std::string message_payload(InstanceId instance, const Message& message) {
  return written_result(MessagePayload{instance, ChannelMessage{message}}).text;
}

std::string sound_payload(InstanceId instance, SoundEvent event) {
  return written_result(SoundPayload{instance, event}).text;
}

void register_instance_commands(CommandTable& table) {
  table.bind_async("reconnect_instance", [](Invocation& call) -> Task<CommandResult> {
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
