// The session task driven through in-memory gateway queues: what it emits
// for each kind of gateway item, how it ends or reconnects, and the waits
// between its attempts (recorded instead of slept).
#include "client/instances/session_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/instances/sound.hpp"
#include "community/apply_event.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayEvent;
namespace ge = gateway::gateway_event;

constexpr UserId kMe{1};
constexpr UserId kOther{2};
constexpr ChannelId kVoiceChannel{10};

Snapshot snapshot_named(std::string name) {
  Snapshot s = empty_snapshot();
  s.name = std::move(name);
  MemberInfo me;
  me.member.user = kMe;
  s.members.push_back(me);
  return s;
}

class SessionTaskTest : public ::testing::Test {
 protected:
  SessionTaskTest() {
    auto& hooks = session_hooks_of(*t.app);
    hooks.runtime = &runtime;
    hooks.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      std::lock_guard lock(mu);
      waits.push_back(d);
      co_return;
    };
    hooks.connect = [this](api::ApiClient) -> Task<Result<gateway::GatewaySession, api::ClientError>> {
      std::optional<Result<gateway::GatewaySession, api::ClientError>> next;
      {
        std::lock_guard lock(mu);
        ++connects;
        if (!planned.empty()) {
          next = std::move(planned.front());
          planned.erase(planned.begin());
        }
      }
      if (!next) co_return unexpected(api::ClientError::unreachable("keine Verbindung"));
      co_return std::move(*next);
    };
  }
  ~SessionTaskTest() override {
    {
      std::lock_guard lock(instances_of(*t.app).entries_mu);
      for (auto& [id, e] : instances_of(*t.app).entries) e.session_task.abort();
    }
    for (auto& ch : channels) ch->close();
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(instances_of(*t.app).entries_mu);
      instances_of(*t.app).entries.clear();
    }
    {
      std::lock_guard lock(mu);
      planned.clear();
    }
    channels.clear();
    runtime.shutdown();
  }

  // A gateway session whose items the test pushes.
  gateway::GatewaySession session(std::optional<Snapshot> snap = std::nullopt) {
    auto ch = std::make_shared<gateway::EventChannel>(runtime.executor(), gateway::kEventsCapacity);
    channels.push_back(ch);
    gateway::GatewaySession s;
    s.events = gateway::EventReceiver(ch);
    s.user = kMe;
    s.snapshot = std::move(snap);
    return s;
  }
  void push(std::size_t channel, GatewayEvent ev) {
    ASSERT_TRUE(channels.at(channel)->try_send(boost::system::error_code{}, std::move(ev)));
  }

  // Registers an entry (connected, state from `snap`) and starts its task on
  // an open session, or without one when `connected` is false. `queued`
  // items wait in the session's queue before the task starts.
  InstanceId start(bool connected, bool remembered = false, std::optional<Snapshot> initial = std::nullopt,
                   std::vector<GatewayEvent> queued = {}) {
    auto& reg = instances_of(*t.app);
    Instance e;
    e.id = reg.new_id();
    e.client.base_url = "http://127.0.0.1:1";
    e.client.token = "tok";
    if (server_client) e.client = *server_client;
    e.server_url = e.client.base_url;
    e.username = "alice";
    e.name = "Alt";
    e.remembered = remembered;
    std::optional<gateway::GatewaySession> s;
    if (connected) {
      e.community->state =
          CommunityState{community_from_snapshot(initial ? std::move(*initial) : snapshot_named("Alt")), kMe};
      s = session();
      for (auto& item : queued) push(channels.size() - 1, std::move(item));
    }
    std::lock_guard lock(reg.entries_mu);
    e.session_task = start_session_task(*t.app, e.client, e.community, e.conversation_state, std::move(s), e.id);
    InstanceId id = e.id;
    reg.insert(std::move(e));
    return id;
  }

  // Waits until `n` events have arrived (or a generous limit has passed).
  std::vector<std::pair<std::string, std::string>> events(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(t.sink->mu);
        if (t.sink->events.size() >= n) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);  // anything extra would show up now
    return t.sink->take();
  }

  testing::TestApp t;
  TaskRuntime runtime{2};
  std::optional<api::ApiClient> server_client;  // the entries' client, when a test server answers it
  std::vector<std::shared_ptr<gateway::EventChannel>> channels;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<Result<gateway::GatewaySession, api::ClientError>> planned;
  int connects = 0;
};

// Ranked members, a colour role, a channel: enough for member order,
// verdicts and channel permissions to show in the view.
Snapshot small_server() {
  Snapshot s = snapshot_named("Alt");
  s.owner = kMe;
  s.default_role = RoleId{1};
  s.roles.push_back(Role{RoleId{1}, "everyone", std::nullopt, 0, Permissions{Permissions::VIEW_CHANNEL}});
  s.roles.push_back(Role{RoleId{2}, "mods", Color{1, 2, 3}, 5, Permissions{Permissions::KICK_MEMBERS}});
  for (std::uint64_t u = 2; u <= 6; ++u) {
    MemberInfo m;
    m.member.user = UserId{u};
    m.member.assignments.push_back(RoleAssignment{RoleId{u % 2 == 0 ? 2u : 1u}, Scope{ScopeServer{}}});
    m.profile.username = "user" + std::to_string(10 - u);
    s.members.push_back(m);
  }
  ChannelInfo ch;
  ch.channel.id = kVoiceChannel;
  ch.name = "voice";
  ch.kind = ChannelKind::Voice;
  s.channels.push_back(ch);
  return s;
}

// Events that leave members and roles alone reuse the member list of the
// previous state event; every state event must still be exactly the view of
// the community as it is after the event, whichever kind came before. The
// events come one at a time, so that each gives its own state.
// The event payloads as the page reads them: the message with its lists and
// flag only when they say something, the emoji as its text, the sound by
// its name.
TEST(SessionEventPayloads, MessageReactionAndSound) {
  Message full;
  full.id = MessageId(5);
  full.channel = ChannelId(6);
  full.author = UserId(7);
  full.body = Plaintext{"hi \"du\"\n"};
  full.attachments = {Attachment{FileId(9), "a.png", "image/png", 70}};
  full.timestamp_ms = 1000;
  full.mentions = {UserId(7)};
  full.mention_everyone = true;
  EXPECT_EQ(message_payload(3, full),
            R"({"instance":3,"message":{"id":5,"channel":6,"author":7,"body":{"kind":"plaintext","data":"hi \"du\"\n"},)"
            R"("attachments":[{"id":9,"name":"a.png","content_type":"image/png","size":70}],"timestamp_ms":1000,)"
            R"("mentions":[7],"mention_everyone":true}})");
  Message bare;
  bare.body = MlsCiphertext{{1, 2, 3}};
  EXPECT_EQ(message_payload(4294967295u, bare),
            R"({"instance":4294967295,"message":{"id":0,"channel":0,"author":0,"body":{"kind":"mls_ciphertext","data":"AQID"},"timestamp_ms":0}})");
  EXPECT_EQ(reaction_payload(3, ChannelId(6), MessageId(5), UserId(7), EmojiRef{EmojiRef::Unicode{"👍"}}, true),
            R"({"instance":3,"channel":6,"message":5,"user":7,"emoji":"👍","added":true})");
  EXPECT_EQ(reaction_payload(3, ChannelId(6), MessageId(5), UserId(7), EmojiRef{EmojiRef::Custom{EmojiId(77)}}, false),
            R"({"instance":3,"channel":6,"message":5,"user":7,"emoji":"custom:77","added":false})");
  EXPECT_EQ(sound_payload(2, SoundEvent::Mention), R"({"instance":2,"event":"mention"})");
}

TEST_F(SessionTaskTest, EveryStateIsTheFullViewWhetherOrNotTheMemberListIsReused) {
  InstanceId id = start(true, false, small_server());
  Community expected = community_from_snapshot(small_server());
  namespace ev = domain_event;
  ev::VoiceStateChanged join;
  join.user = UserId{3};
  join.channel = kVoiceChannel;
  ev::VoiceStateChanged mute = join;
  mute.self_muted = true;
  ev::ChannelCreated created;
  created.channel = ChannelId{11};
  created.name = "neu";
  ev::InviteCreated invite;
  invite.invite.id = InviteId{4};
  invite.invite.prefix = "abc";
  ev::ServerUpdated renamed;
  renamed.name = "Umbenannt";
  std::vector<DomainEvent> dispatches{
      join,
      mute,
      ev::ProfileUpdated{UserId{4}, Profile{"aaa first now"}},  // changes the member order
      created,
      ev::RoleAssigned{UserId{5}, RoleAssignment{RoleId{2}, Scope{ScopeServer{}}}},
      invite,
      ev::MemberVoiceModerated{kMe, UserId{3}, true, false},
      renamed,
      ev::RoleUpdated{Role{RoleId{2}, "mods", std::nullopt, 9, Permissions{Permissions::BAN_MEMBERS}}},
      join,
      ev::MemberLeft{UserId{6}},
      mute,
  };
  std::vector<std::string> want;
  std::vector<std::string> states;
  auto state_after = [&](GatewayEvent item) {
    push(0, std::move(item));
    for (const auto& [name, payload] : events(1))
      if (name == "orvanta://state") states.push_back(payload);
  };
  for (std::size_t i = 0; i < dispatches.size(); ++i) {
    state_after(ge::Dispatch{i + 1, dispatches[i]});
    apply_event(expected, dispatches[i]);
    want.push_back(state_payload(id, build_server_view(expected, kMe)));
  }
  // A resync brings a new community; the next reuse must build on it.
  Snapshot fresh = small_server();
  fresh.members.pop_back();
  fresh.members[0].profile.display_name = "Zora";
  state_after(ge::Resync{Box<Snapshot>(fresh)});
  expected = community_from_snapshot(fresh);
  want.push_back(state_payload(id, build_server_view(expected, kMe)));
  state_after(ge::Dispatch{99, join});
  apply_event(expected, DomainEvent{join});
  want.push_back(state_payload(id, build_server_view(expected, kMe)));

  ASSERT_EQ(states.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(states[i], want[i]) << "state event " << i;
}

TEST_F(SessionTaskTest, ReactionGivesOneReactionEventAndNoState) {
  InstanceId id = start(true);
  domain_event::ReactionAdded added;
  added.message = MessageId{7};
  added.channel = ChannelId{3};
  added.user = kOther;
  added.emoji = *parse_emoji_ref("custom:42");
  push(0, ge::Dispatch{1, added});
  domain_event::ReactionRemoved removed;
  removed.message = MessageId{7};
  removed.channel = ChannelId{3};
  removed.user = kOther;
  removed.emoji = *parse_emoji_ref("👍");
  push(0, ge::Dispatch{2, removed});
  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "orvanta://reaction");
  EXPECT_EQ(got[0].second, "{\"instance\":" + std::to_string(id) +
                               ",\"channel\":3,\"message\":7,\"user\":2,\"emoji\":\"custom:42\",\"added\":true}");
  EXPECT_EQ(got[1].second, "{\"instance\":" + std::to_string(id) +
                               ",\"channel\":3,\"message\":7,\"user\":2,\"emoji\":\"👍\",\"added\":false}");
}

TEST_F(SessionTaskTest, MessageIsEmittedWithoutTouchingTheState) {
  InstanceId id = start(true);
  domain_event::MessageCreated m;
  m.id = MessageId{5};
  m.channel = ChannelId{3};
  m.author = kOther;
  m.body = MlsCiphertext{{1, 2, 3}};
  m.timestamp_ms = 9;
  push(0, ge::Dispatch{1, m});
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "orvanta://message");
  EXPECT_EQ(got[0].second, "{\"instance\":" + std::to_string(id) +
                               ",\"message\":{\"id\":5,\"channel\":3,\"author\":2,\"body\":{\"kind\":\"mls_ciphertext\","
                               "\"data\":\"AQID\"},\"timestamp_ms\":9}}");
}

TEST_F(SessionTaskTest, OwnVoiceJoinGivesStateThenSound) {
  InstanceId id = start(true);
  domain_event::VoiceStateChanged v;
  v.user = kMe;
  v.channel = kVoiceChannel;
  push(0, ge::Dispatch{1, v});
  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "orvanta://state");
  EXPECT_EQ(got[1].first, "orvanta://sound");
  EXPECT_EQ(got[1].second, "{\"instance\":" + std::to_string(id) + ",\"event\":\"connected\"}");
}

TEST_F(SessionTaskTest, ResyncReplacesTheStateWithoutSound) {
  InstanceId id = start(true);
  push(0, ge::Resync{Box<Snapshot>(snapshot_named("Neu"))});
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "orvanta://state");
  EXPECT_NE(got[0].second.find("\"name\":\"Neu\""), std::string::npos);
  auto& reg = instances_of(*t.app);
  std::lock_guard lock(reg.entries_mu);
  EXPECT_EQ(reg.find(id)->name, "Neu");
}

TEST_F(SessionTaskTest, FinalClosesEndTheTaskWithTheirReason) {
  struct Case {
    std::optional<std::string> kick;  // a kick of the own user before the close
    std::uint16_t code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("Spam"), 4007, R"({"state":"disconnected","reason":{"code":"kicked","detail":"Spam"}})"},
      {std::nullopt, 4007, R"({"state":"disconnected","reason":{"code":"kicked","detail":null}})"},
      {std::nullopt, 4008, R"({"state":"disconnected","reason":{"code":"banned","detail":"Grund"}})"},
      {std::nullopt, 4001, R"({"state":"disconnected","reason":{"code":"session_rejected","detail":"Grund"}})"},
  };
  std::size_t channel = 0;
  for (const auto& c : cases) {
    InstanceId id = start(true);
    if (c.kick) {
      domain_event::MemberKicked k;
      k.user = kMe;
      k.reason = c.kick;
      push(channel, ge::Dispatch{1, k});
    }
    push(channel, ge::Closed{c.code, "Grund"});
    auto got = events(c.kick ? 3 : 1);  // a kick first gives state and sound
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().first, "orvanta://connection");
    EXPECT_EQ(got.back().second, "{\"instance\":" + std::to_string(id) + ",\"status\":" + c.expected + "}");
    ++channel;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(connects, 0);  // no reconnect after a final close
}

TEST_F(SessionTaskTest, LostConnectionReconnectsWithGrowingWaits) {
  InstanceId id = start(true);
  {
    std::lock_guard lock(mu);
    planned.push_back(unexpected(api::ClientError::unreachable("a")));
    planned.push_back(unexpected(api::ClientError::unreachable("b")));
    planned.push_back(session(snapshot_named("Wieder")));
  }
  push(0, ge::Closed{std::nullopt, ""});
  auto got = events(1);
  channels[0]->close();  // the gateway task has gone
  auto rest = events(4);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), 5u);
  const std::string prefix = "{\"instance\":" + std::to_string(id) + ",\"status\":";
  EXPECT_EQ(got[0].second, prefix + R"({"state":"reconnecting","reason":{"code":"connection_lost","detail":null}}})");
  EXPECT_EQ(got[1].first, "orvanta://connection");
  EXPECT_NE(got[1].second.find("\"reconnecting\""), std::string::npos);
  EXPECT_NE(got[1].second.find("\"unreachable\""), std::string::npos);
  EXPECT_EQ(got[3].first, "orvanta://state");
  EXPECT_NE(got[3].second.find("\"name\":\"Wieder\""), std::string::npos);
  EXPECT_EQ(got[4].second, prefix + R"({"state":"connected"}})");
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));

  // The new session is live: its items are handled.
  domain_event::ReactionAdded r;
  r.emoji = *parse_emoji_ref("👍");
  push(1, ge::Dispatch{1, r});
  EXPECT_EQ(events(1).size(), 1u);
}

TEST_F(SessionTaskTest, StartWithoutSessionTriesAtOnceAndStopsOnRejection) {
  {
    std::lock_guard lock(mu);
    planned.push_back(unexpected(api::ClientError::session_rejected("ungültig")));
  }
  InstanceId id = start(false);
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].second.find(R"("state":"disconnected","reason":{"code":"session_rejected")"), std::string::npos)
      << got[0].second;
  (void)id;
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{0ms}));
}

TEST_F(SessionTaskTest, NameChangeOfRememberedServerRewritesAccounts) {
  start(true, /*remembered=*/true);
  start(true, /*remembered=*/false);
  domain_event::ServerUpdated up;
  up.name = "Umbenannt";
  push(0, ge::Dispatch{1, up});
  push(1, ge::Dispatch{1, up});
  events(2);
  // The file is rewritten right after the state event.
  Result<AccountsFile, std::string> parsed = unexpected(std::string("nicht geschrieben"));
  for (int i = 0; i < 200 && !(parsed && !parsed->accounts.empty()); ++i) {
    std::this_thread::sleep_for(5ms);
    if (std::filesystem::exists(t.data_dir() / "accounts.json"))
      parsed = parse_accounts(testing::read_file(t.data_dir() / "accounts.json"));
  }
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->accounts.size(), 1u);
  EXPECT_EQ(parsed->accounts[0].name, "Umbenannt");
}

// A burst is applied as a burst: the items already queued give their
// sounds and reactions in order, while the state waits for the queue to run
// dry. Each state that does come out is exactly the full view after some
// prefix of the burst, the last one after all of it, whatever mix of
// departures (which take single entries out of the reused member list) and
// other changes came before.
TEST_F(SessionTaskTest, BurstStatesAreFullViewsOfItsPrefixesAndOtherEventsKeepTheirOrder) {
  namespace ev = domain_event;
  ev::MemberKicked kicked;
  kicked.user = UserId{4};
  ev::MemberBanned banned;
  banned.ban.user = UserId{5};
  banned.ban.username = "user5";
  ev::VoiceStateChanged join;
  join.user = UserId{3};
  join.channel = kVoiceChannel;
  ev::InviteCreated invite;
  invite.invite.id = InviteId{4};
  ev::ReactionAdded reaction;
  reaction.emoji = *parse_emoji_ref("👍");
  struct Case {
    std::string name;
    std::vector<DomainEvent> burst;  // the reaction follows the middle one
  };
  const std::vector<Case> cases = {
      {"others leave, are removed or banned between other changes",
       {join, ev::MemberLeft{UserId{3}}, invite, kicked, ev::BotRemoved{kMe, UserId{4}},
        ev::MemberLeft{UserId{77}} /* not a member */, banned, ev::MemberLeft{UserId{6}}}},
      {"one comes back and changes, the list is written afresh and shrinks again",
       {ev::MemberLeft{UserId{3}}, join, ev::MemberJoined{UserId{3}, Profile{"zz back"}}, ev::MemberLeft{UserId{6}},
        ev::ProfileUpdated{UserId{2}, Profile{"aaa"}}, ev::MemberLeft{UserId{2}}, ev::MemberLeft{UserId{3}}}},
      {"the viewer leaves after others", {ev::MemberLeft{UserId{2}}, ev::MemberLeft{kMe}, ev::MemberLeft{UserId{4}}, invite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GatewayEvent> queued;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < c.burst.size(); ++i) {
      queued.push_back(ge::Dispatch{++seq, c.burst[i]});
      if (i == c.burst.size() / 2) queued.push_back(ge::Dispatch{++seq, reaction});
    }
    const InstanceId id = start(true, false, small_server(), std::move(queued));
    std::vector<std::string> want_states;
    std::vector<std::string> want_others;
    Community expected = community_from_snapshot(small_server());
    for (std::size_t i = 0; i < c.burst.size(); ++i) {
      if (auto sound = notification_sound(c.burst[i], expected, kMe)) want_others.push_back(sound_payload(id, *sound));
      apply_event(expected, c.burst[i]);
      want_states.push_back(state_payload(id, build_server_view(expected, kMe)));
      if (i == c.burst.size() / 2)
        want_others.push_back(
            reaction_payload(id, reaction.channel, reaction.message, reaction.user, reaction.emoji, true));
    }

    std::vector<std::string> states;
    std::vector<std::string> others;
    for (int i = 0; i < 100 && (states.empty() || states.back() != want_states.back()); ++i)
      for (auto& [name, payload] : events(1)) (name == "orvanta://state" ? states : others).push_back(payload);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), want_states.back());
    EXPECT_LT(states.size(), want_states.size()) << "the burst was not applied as a burst";
    auto next = want_states.begin();
    for (const auto& state : states) {
      auto at = std::find(next, want_states.end(), state);
      ASSERT_NE(at, want_states.end()) << "a state that is not the full view after a later prefix";
      next = at + 1;
    }
    EXPECT_EQ(others, want_others);
  }
}

// A large server takes a burst of departures: 100 000 members, 10 000 of
// whom leave one after another as fast as the queue takes them. All of them
// are applied, the connection stays up, and the state after the burst is
// exactly the full view. How fast that goes is instances_bench's figure; the
// limit here only ends a run that hangs.
TEST_F(SessionTaskTest, LargeServerTakesABurstOfDeparturesAndEndsOnTheFullView) {
  constexpr std::uint64_t kMembers = 100'000;
  constexpr std::uint64_t kLeaving = 10'000;
  Snapshot s = snapshot_named("Groß");
  s.owner = kOther;
  s.default_role = RoleId{1};
  for (std::uint32_t r = 1; r <= 20; ++r)
    s.roles.push_back(Role{RoleId{r}, "role " + std::to_string(r),
                           r % 3 == 0 ? std::optional<Color>(Color{static_cast<std::uint8_t>(r), 2, 3}) : std::nullopt,
                           r, Permissions{r == 1 ? Permissions::VIEW_CHANNEL : Permissions::KICK_MEMBERS}});
  s.members.front().member.assignments.push_back(RoleAssignment{RoleId{10}, Scope{ScopeServer{}}});
  static const char* kNames[] = {"Anna", "bernd", "Çağla", "dora", "Émile", "Σοφία"};
  for (std::uint64_t u = 2; u <= kMembers; ++u) {
    MemberInfo m;
    m.member.user = UserId{u};
    m.member.assignments.push_back(RoleAssignment{RoleId{1}, Scope{ScopeServer{}}});
    if (u % 5 == 0) m.member.assignments.push_back(RoleAssignment{RoleId{static_cast<std::uint32_t>(u % 20 + 1)}, Scope{ScopeServer{}}});
    m.profile.username = std::string(kNames[u % 6]) + std::to_string(u);
    if (u % 4 == 0) m.profile.display_name = "Display " + std::to_string(u % 1000);
    s.members.push_back(std::move(m));
  }
  s.conversations.push_back(Conversation{ChannelId{500}, {kMe, UserId{9}, UserId{16}}, std::nullopt, 0});
  s.voice_states.push_back(VoiceStateEntry{UserId{9}, VoiceState{kVoiceChannel}});
  ChannelInfo voice;
  voice.channel.id = kVoiceChannel;
  voice.kind = ChannelKind::Voice;
  s.channels.push_back(voice);

  std::vector<DomainEvent> burst;
  burst.push_back(domain_event::MemberLeft{kOther});  // the owner
  for (std::uint64_t i = 1; i < kLeaving; ++i) burst.push_back(domain_event::MemberLeft{UserId{2 + i * 7}});
  Community expected = community_from_snapshot(s);
  for (const DomainEvent& e : burst) apply_event(expected, e);
  ASSERT_EQ(expected.members.size(), kMembers - kLeaving);
  const std::string want = state_payload(1, build_server_view(expected, kMe));

  // Only the newest state is kept: the sink would otherwise hold every one.
  std::string last_state;
  bool connection_event = false;
  auto drain = [&] {
    for (auto& [name, payload] : t.sink->take()) {
      if (name == "orvanta://state") last_state = std::move(payload);
      if (name == "orvanta://connection") connection_event = true;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  ASSERT_EQ(start(true, false, std::move(s)), 1u);
  for (std::uint64_t i = 0; i < kLeaving; ++i) {
    GatewayEvent item = ge::Dispatch{i + 1, burst[i]};
    while (!channels[0]->try_send(boost::system::error_code{}, std::move(item))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queue stopped moving after " << i << " events";
      drain();
      std::this_thread::sleep_for(1ms);
      item = ge::Dispatch{i + 1, burst[i]};
    }
  }
  while (last_state != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    drain();
  }
  EXPECT_FALSE(connection_event);
  EXPECT_TRUE(last_state == want) << "the last state is not the full view after the burst (" << last_state.size()
                                  << " bytes, want " << want.size() << ")";
}

// With the account's conversation device registered, the conversations
// follow members' departures. A burst of departures, queued behind one
// another, gets one full synchronisation once the queue has run dry, on the
// conversations as they stand then (the one created in the middle of the
// burst included), while the conversation event in between keeps its own
// handling; a departure that comes alone gets its synchronisation at once.
// Each run lists the commits of every conversation of the account once, in
// ascending id order; the device is in no group, so that is all it asks.
TEST_F(SessionTaskTest, DeparturesInABurstShareOneConversationSynchronisationALoneOneGetsItsOwn) {
  using Json = nlohmann::json;
  Json seed = {{"users", {{{"id", kMe.value}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}},
               {"snapshot", {{"conversations", {{{"id", 500}, {"members", {1, 3, 4}}}, {{"id", 501}, {"members", {1, 4}}}}}}}};
  testkit::TestServer server({.seed = seed});
  auto client = api::new_api_client(server.http_url());
  ASSERT_TRUE(client.has_value());
  client->token = "tok";
  client->user = kMe;
  server_client = *client;
  auto listings = [&] {
    std::vector<std::string> out;
    for (const Json& r : server.requests()) {
      const std::string path = r["path"];
      if (r["method"] == "GET" && path.starts_with("/api/v1/conversations/")) out.push_back(path);
    }
    return out;
  };
  const std::string c500 = "/api/v1/conversations/500/commits", c501 = "/api/v1/conversations/501/commits";

  Snapshot s = small_server();
  s.conversations.push_back(Conversation{ChannelId{500}, {kMe, UserId{3}, UserId{4}}, std::nullopt, 0});
  namespace ev = domain_event;
  ev::VoiceStateChanged join;
  join.user = UserId{4};
  join.channel = kVoiceChannel;
  std::vector<DomainEvent> burst{
      ev::MemberLeft{UserId{3}},
      ev::ConversationCreated{UserId{4}, Conversation{ChannelId{501}, {UserId{4}, kMe}, std::nullopt, 0}},
      ev::MemberBanned{kMe, Ban{UserId{6}, "user4", kMe, std::nullopt, 1}},
      join,
      ev::MemberLeft{UserId{2}},
  };
  Community expected = community_from_snapshot(s);
  std::vector<GatewayEvent> queued;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    apply_event(expected, burst[i]);
    queued.push_back(ge::Dispatch{i + 1, burst[i]});
  }
  std::string want = state_payload(1, build_server_view(expected, kMe));

  auto wait_for = [&](std::size_t n_listings) {
    std::string last_state;
    for (int i = 0; i < 1000; ++i) {
      for (auto& [name, payload] : t.sink->take())
        if (name == "orvanta://state") last_state = std::move(payload);
      if (last_state == want && listings().size() >= n_listings) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // a further synchronisation would show by now
    return last_state;
  };
  // The session's set-up lists 500, the created conversation its own 501,
  // the burst's one synchronisation 500 and 501.
  ASSERT_EQ(start(true, false, s, std::move(queued)), 1u);
  EXPECT_TRUE(wait_for(4) == want) << "the state after the burst is not its full view";
  EXPECT_EQ(listings(), (std::vector<std::string>{c500, c501, c500, c501}));

  apply_event(expected, ev::MemberLeft{UserId{5}});
  want = state_payload(1, build_server_view(expected, kMe));
  push(0, ge::Dispatch{burst.size() + 1, ev::MemberLeft{UserId{5}}});
  EXPECT_TRUE(wait_for(6) == want);
  EXPECT_EQ(listings(), (std::vector<std::string>{c500, c501, c500, c501, c500, c501}));
}


TEST_F(SessionTaskTest, ReconnectInstanceTriesAtOnceDuringALongWait) {
  // Waits of a second or more really wait; the first attempt fails.
  session_hooks_of(*t.app).sleep = [this](std::chrono::milliseconds d) -> Task<void> {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    if (d.count() > 0) co_await sleep_for(30s);
  };
  InstanceId id = start(false);
  events(1);  // the failed first attempt: "reconnecting"
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(connects, 1);
    planned.push_back(session(snapshot_named("Da")));
  }
  auto table = std::make_shared<CommandTable>(CommandTable::standard());
  register_instance_commands(*table);
  Dispatcher d(*t.app, table, runtime);
  auto call = [&](InstanceId which) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    d.invoke(Call{"reconnect_instance", Json{{"instance", which}}, {}, r});
    return r->wait();
  };
  EXPECT_EQ(call(id), "ok:null");
  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "orvanta://state");
  EXPECT_EQ(got[1].second, "{\"instance\":" + std::to_string(id) + R"(,"status":{"state":"connected"}})");
  EXPECT_EQ(call(99), R"(err:{"code":"not_connected","detail":null})");
}

// The program shuts its runtime down before its App goes. Once the session
// tasks are ended the entries stay, but none holds on to the runtime: a
// handle left behind would free its strand into the runtime that is gone
// when the entry goes (a sanitizer build reports that).
TEST_F(SessionTaskTest, EndedSessionTasksLetTheRuntimeGoBeforeTheApp) {
  const InstanceId ids[] = {start(true), start(true, true)};
  end_session_tasks(*t.app);
  channels.clear();
  runtime.shutdown();
  auto& reg = instances_of(*t.app);
  std::lock_guard lock(reg.entries_mu);
  for (InstanceId id : ids) {
    const Instance* e = reg.find(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_TRUE(e->session_task.empty()) << id;
  }
  reg.entries.clear();
}

TEST(Registry, IdsCountUpAndLoginsMatchByteForByte) {
  Instances reg;
  EXPECT_EQ(reg.new_id(), 1u);
  EXPECT_EQ(reg.new_id(), 2u);
  auto entry = [](InstanceId id, std::string url, std::string user) {
    Instance e;
    e.id = id;
    e.server_url = std::move(url);
    e.username = std::move(user);
    return e;
  };
  reg.insert(entry(1, "http://a", "alice"));
  reg.insert(entry(2, "http://A", "alice"));
  EXPECT_FALSE(reg.take_same_login("http://a", "Alice"));
  EXPECT_FALSE(reg.take_same_login("https://a", "alice"));
  auto taken = reg.take_same_login("http://a", "alice");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 1u);
  EXPECT_EQ(reg.entries.size(), 1u);
  EXPECT_TRUE(reg.insert(entry(2, "http://b", "bob")));  // replaced the old entry 2
  EXPECT_FALSE(reg.remove(7));
}

TEST(ConversationKey, EveryNonAlphanumericCharacterBecomesOneUnderscore) {
  EXPECT_EQ(conversation_account_key("https://chat.example.org:8443", UserId{42}), "https___chat_example_org_8443-42");
  EXPECT_EQ(conversation_account_key("http://büro.de", UserId{1}), "http___b_ro_de-1");
}

}  // namespace
}  // namespace orvanta::client
