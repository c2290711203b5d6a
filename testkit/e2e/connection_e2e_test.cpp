// Connected servers through the real programs: orvanta-headless against
// orvanta-testserver. A typed address is probed over https before http,
// saved logins reopen in a new process, dispatches become state and sound
// events, a kick or ban ends the session with its reason, a lost connection
// comes back with fresh state, and disconnect logs out.
#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

Json status_of(const HeadlessEvent& e) { return e.payload["status"]; }

class ConnectionE2e : public ::testing::Test {
 protected:
  ConnectionE2e() {
    seed = text_client_seed();
    // Pre-issued tokens, so saved logins can be written by hand.
    seed["users"][0]["tokens"] = {"alice-token"};
    seed["users"][1]["tokens"] = {"bob-token"};
    server.emplace(testkit::TestServerOptions{.seed = seed});
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : {alice.get(), bob.get()})
        if (p) std::cerr << "--- program log " << p->home() << "\n" << p->log() << "\n";
    }
  }

  // A program with a saved login of `user` (token `token`) in its folder.
  std::unique_ptr<HeadlessProcess> program_with_saved_login(const std::string& dir, const std::string& user,
                                                             const std::string& token) {
    auto p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(dir)});
    fs::create_directories(p->data_dir());
    std::ofstream(p->data_dir() / "accounts.json")
        << Json{{"version", 1},
                {"accounts", {{{"server_url", server->http_url()}, {"username", user}, {"token", token}}}}}
               .dump(2);
    return p;
  }

  // Restores the saved login and waits until it is connected.
  void restore_connected(HeadlessProcess& p) {
    Json restored = p.call("restore");
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    ASSERT_EQ(restored["ok"].size(), 1u) << restored.dump();
    auto connected = p.wait_event("orvanta://connection", 20s);
    ASSERT_TRUE(connected) << event_names(p.events());
    ASSERT_EQ(status_of(*connected), (Json{{"state", "connected"}})) << connected->payload.dump();
    ASSERT_TRUE(conversation_startup_done(p));
  }

  Json accounts_file(HeadlessProcess& p) { return Json::parse(read_file(p.data_dir() / "accounts.json"), nullptr, false); }

  TestHome home;
  Json seed;
  std::optional<TestServer> server;
  std::unique_ptr<HeadlessProcess> alice, bob;
};

TEST_F(ConnectionE2e, TypedAddressIsProbedOverHttpsThenConnectsOverHttp) {
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  const std::string typed = "127.0.0.1:" + std::to_string(server->port());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  auto ordered = alice->call_ordered("connect", connect_args(typed, "alice", /*remember=*/true));
  const Json reply = Json::parse(ordered.dump());

  ASSERT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << alice->log();
  ASSERT_TRUE(reply["ok"].is_object());
  std::vector<std::string> members;
  for (auto& [k, v] : ordered["ok"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"info", "view"}));
  EXPECT_EQ(ordered["ok"]["info"].dump(), R"({"id":1,"server_url":")" + base +
                                              R"(","username":"alice","name":"Testserver","remembered":true})");
  EXPECT_EQ(reply["ok"]["view"]["name"], "Testserver");

  // https first: one TLS handshake on the plain port, on a connection opened
  // before the first HTTP request.
  Json state = server->state();
  ASSERT_EQ(state["tls_probes"], 1) << state.dump();
  auto records = server->requests();
  ASSERT_GE(records.size(), 3u);
  EXPECT_LT(state["tls_probe_log"][0]["connection"].get<uint64_t>(), records[0]["connection"].get<uint64_t>());
  // Then over http: the probe of /instance, the login, the gateway.
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/api/v1/instance");
  EXPECT_EQ(records[1]["method"], "POST");
  EXPECT_EQ(records[1]["path"], "/api/v1/auth/login");
  EXPECT_EQ(records[1]["body"], R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(records[2]["path"], "/gateway");
  for (auto& r : records) EXPECT_FALSE(r["tls"].get<bool>());

  // The remembered login is on disk with the token the gateway saw.
  Json file = accounts_file(*alice);
  auto tokens = identify_tokens(*server);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(file, (Json{{"version", 1},
                        {"accounts", {{{"server_url", base}, {"username", "alice"}, {"token", tokens[0]},
                                       {"name", "Testserver"}}}}}));
}

TEST_F(ConnectionE2e, ConnectFailsWhenTheGatewayRefuses) {
  server->control("PUT", "/gateway/config", Json{{"refuse", 503}});
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  Json reply = alice->call("connect", connect_args(server->http_url(), "alice", /*remember=*/true));
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  EXPECT_TRUE(reply["err"]["code"].is_string());
  // Logged in, but nothing is registered, saved or logged out.
  EXPECT_EQ(requests_to(*server, "/api/v1/auth/login").size(), 1u);
  EXPECT_TRUE(requests_to(*server, "/api/v1/auth/logout").empty());
  EXPECT_EQ(alice->call("get_state", {{"instance", 1}})["err"]["code"], "not_connected");
  EXPECT_FALSE(fs::exists(alice->data_dir() / "accounts.json"));
  EXPECT_EQ(alice->call("restore")["ok"], Json::array());
}

TEST_F(ConnectionE2e, SavedLoginReopensInANewProcess) {
  const std::string dir = "alice";
  {
    HeadlessProcess first({.home = home.sub(dir)});
    Json reply = first.call("connect", connect_args(server->http_url(), "alice", /*remember=*/true));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    ASSERT_EQ(first.finish(), 0);
  }
  const Json saved = Json::parse(read_file(home.sub(dir) / "config/net.orvanta.client/accounts.json"));
  ASSERT_EQ(saved["accounts"].size(), 1u);
  const std::string token = saved["accounts"][0]["token"];
  server->control("DELETE", "/gateway/frames");

  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(dir)});
  Json restored = alice->call("restore");
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(restored["ok"], (Json::array({Json{{"id", 1}, {"server_url", server->http_url()}, {"username", "alice"},
                                               {"name", "Testserver"}, {"remembered", true}}})));
  // The session task connects in the background: fresh state, then "connected".
  auto state = alice->wait_event("orvanta://state");
  auto connected = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(state && connected) << event_names(alice->events());
  EXPECT_EQ(state->payload["instance"], 1);
  EXPECT_EQ(state->payload["view"]["name"], "Testserver");
  EXPECT_EQ(connected->payload, (Json{{"instance", 1}, {"status", {{"state", "connected"}}}}));
  EXPECT_LT(state->index, connected->index);
  EXPECT_EQ(identify_tokens(*server), std::vector<std::string>{token});

  Json view = alice->call("get_state", {{"instance", 1}});
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"], state->payload["view"]);
  // A second restore in the same run only lists.
  EXPECT_EQ(alice->call("restore")["ok"], restored["ok"]);
  EXPECT_EQ(alice->call("get_state", {{"instance", 9}})["err"], (Json{{"code", "not_connected"}, {"detail", nullptr}}));
}

TEST_F(ConnectionE2e, RestoredLoginHasNoStateUntilItsGatewayConnects) {
  server->control("PUT", "/gateway/config", Json{{"refuse", 503}});
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_TRUE(alice->call("restore").contains("ok"));
  // The first attempt comes at once and fails: reported, nothing to show yet.
  auto failed = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["status"]["state"], "reconnecting");
  Json empty = alice->call("get_state", {{"instance", 1}});
  EXPECT_TRUE(empty.contains("ok") && empty["ok"].is_null()) << empty.dump();
  EXPECT_EQ(alice->events().size(), 1u) << event_names(alice->events());

  server->control("PUT", "/gateway/config", Json::object());
  auto connected = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(connected) << event_names(alice->events());
  EXPECT_EQ(connected->payload["status"], (Json{{"state", "connected"}}));
  EXPECT_EQ(alice->call("get_state", {{"instance", 1}})["ok"]["name"], "Testserver");
  // The gateway saw one refused and one accepted attempt, about a second apart.
  auto attempts = requests_to(*server, "/gateway");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1]["time_ms"].get<int64_t>() - attempts[0]["time_ms"].get<int64_t>(), 950);
}

TEST_F(ConnectionE2e, SecondConnectOfTheSameLoginReplacesTheFirst) {
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  Json first = alice->call("connect", connect_args(server->http_url(), "alice", /*remember=*/true));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  Json other = alice->call("connect", connect_args(server->http_url(), "bob", /*remember=*/true));
  ASSERT_TRUE(other.contains("ok")) << other.dump();
  EXPECT_EQ(other["ok"]["info"]["id"], 2);
  const std::string old_token = accounts_file(*alice)["accounts"][0]["token"];

  Json second = alice->call("connect", connect_args(server->http_url(), "alice", /*remember=*/false));
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["info"]["id"], 1);
  // The replaced login is ended on the server in the background.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (requests_to(*server, "/api/v1/auth/logout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto logouts = requests_to(*server, "/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(header(logouts[0], "Authorization"), "Bearer " + old_token);
  // Not remembered any more: only bob is left in the file.
  Json file = accounts_file(*alice);
  ASSERT_EQ(file["accounts"].size(), 1u);
  EXPECT_EQ(file["accounts"][0]["username"], "bob");
  // The old session's gateway connection is gone; two sessions remain.
  ASSERT_TRUE(wait_sessions(*server, 2));
  // The first restore of the run does not compare: the saved bob gets an
  // entry of its own besides the connected one.
  Json restored = alice->call("restore");
  ASSERT_EQ(restored["ok"].size(), 3u) << restored.dump();
  EXPECT_EQ(restored["ok"][0]["remembered"], false);
  EXPECT_EQ(restored["ok"][1]["username"], "bob");
  EXPECT_EQ(restored["ok"][2]["username"], "bob");
  EXPECT_EQ(restored["ok"][2]["id"], 3);
}

TEST_F(ConnectionE2e, DisconnectLogsOutAndRewritesTheFile) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  const std::size_t before = alice->event_count();
  server->clear_requests();

  EXPECT_TRUE(answered_null(alice->call("disconnect", {{"instance", 1}})));
  auto logouts = requests_to(*server, "/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["method"], "POST");
  EXPECT_EQ(header(logouts[0], "Authorization"), "Bearer alice-token");
  EXPECT_EQ(logouts[0]["body"], "");
  EXPECT_EQ(accounts_file(*alice), (Json{{"version", 1}, {"accounts", Json::array()}}));
  EXPECT_EQ(alice->call("get_state", {{"instance", 1}})["err"]["code"], "not_connected");
  // The stopped session reports nothing.
  EXPECT_FALSE(alice->wait_event("orvanta://connection", 1500ms)) << event_names(alice->events_since(before));
  // An id that was never registered: null, and the file is still rewritten.
  fs::remove(alice->data_dir() / "accounts.json");
  EXPECT_TRUE(answered_null(alice->call("disconnect", {{"instance", 7}})));
  EXPECT_EQ(accounts_file(*alice), (Json{{"version", 1}, {"accounts", Json::array()}}));
}

TEST_F(ConnectionE2e, DispatchGivesStateThenSound) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  const std::size_t from = alice->event_count();

  Json joined{{"op", "dispatch"},
              {"d", {{"seq", 1},
                     {"event", {{"type", "member_joined"}, {"user", 7}, {"profile", {{"username", "carol"}, {"bot", false}}}}}}}};
  ASSERT_EQ(server->control("POST", "/gateway/push", Json{{"text", joined}})["sessions"], 1);
  auto sound = alice->wait_event("orvanta://sound");
  ASSERT_TRUE(sound) << event_names(alice->events_since(from));
  EXPECT_EQ(sound->payload, (Json{{"instance", 1}, {"event", "member_join"}}));
  auto events = alice->events_since(from);
  ASSERT_EQ(events.size(), 2u) << event_names(events);
  EXPECT_EQ(events[0].name, "orvanta://state");
  EXPECT_EQ(events[0].payload["instance"], 1);
  EXPECT_NE(events[0].payload["view"].dump().find("\"carol\""), std::string::npos) << events[0].payload.dump();

  // Further dispatches in order, each with the sound it stands for (none:
  // a state event alone). A marker behind each one fences its events.
  auto voice = [](uint64_t user, Json channel, bool muted) {
    return Json{{"type", "voice_state_changed"}, {"user", user},         {"channel", channel},
                {"self_muted", muted},           {"self_deafened", false}};
  };
  struct Step {
    Json event;
    std::optional<std::string> sound;
  };
  const std::vector<Step> steps = {
      {joined["d"]["event"], std::nullopt},  // already a member
      {voice(1, 10, false), "connected"},    // I enter a channel
      {voice(1, 10, true), "mute"},
      {voice(2, 10, false), "voice_join"},   // someone joins my channel
      {voice(2, nullptr, false), "voice_leave"},
      {voice(1, nullptr, true), "disconnected"},
      {voice(2, 10, false), std::nullopt},   // I am in no channel any more
  };
  uint64_t seq = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.event.dump());
    const std::size_t at = alice->event_count();
    server->control("POST", "/gateway/push",
                    Json{{"text", Json{{"op", "dispatch"}, {"d", {{"seq", ++seq}, {"event", step.event}}}}}});
    ASSERT_TRUE(alice->wait_events([&](const std::vector<HeadlessEvent>& all) {
      return all.size() >= at + (step.sound ? 2 : 1);
    }));
    // Nothing else may follow: a reaction as fence touches no state.
    const Json fence{{"type", "reaction_added"}, {"message", 1}, {"channel", 10}, {"user", 2}, {"emoji", "\xE2\x9C\x85"}};
    server->control("POST", "/gateway/push",
                    Json{{"text", Json{{"op", "dispatch"}, {"d", {{"seq", ++seq}, {"event", fence}}}}}});
    ASSERT_TRUE(alice->wait_event("orvanta://reaction", 10s, [&](const HeadlessEvent& e) { return e.index >= at; }));
    auto got = alice->events_since(at);
    ASSERT_EQ(got.size(), step.sound ? 3u : 2u) << event_names(got);
    EXPECT_EQ(got[0].name, "orvanta://state");
    if (step.sound) EXPECT_EQ(got[1].payload, (Json{{"instance", 1}, {"event", *step.sound}}));
    EXPECT_EQ(got.back().name, "orvanta://reaction");
  }
}

TEST_F(ConnectionE2e, ReactionGivesOneReactionEventAndNoState) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  const std::size_t from = alice->event_count();
  Json reaction{{"op", "dispatch"},
                {"d", {{"seq", 1},
                       {"event", {{"type", "reaction_added"}, {"message", 55}, {"channel", 10}, {"user", 2},
                                  {"emoji", "custom:007"}}}}}};
  server->control("POST", "/gateway/push", Json{{"text", reaction}});
  // A marker dispatch behind it: every event the reaction caused comes first.
  Json marker{{"op", "dispatch"},
              {"d", {{"seq", 2},
                     {"event", {{"type", "member_joined"}, {"user", 8}, {"profile", {{"username", "dora"}, {"bot", false}}}}}}}};
  server->control("POST", "/gateway/push", Json{{"text", marker}});
  ASSERT_TRUE(alice->wait_event("orvanta://sound"));
  auto events = alice->events_since(from);
  ASSERT_EQ(events.size(), 3u) << event_names(events);
  EXPECT_EQ(events[0].name, "orvanta://reaction");
  EXPECT_EQ(events[0].payload, (Json{{"instance", 1}, {"channel", 10}, {"message", 55}, {"user", 2},
                                     {"emoji", "custom:7"}, {"added", true}}));
  EXPECT_EQ(events[1].name, "orvanta://state");
  EXPECT_EQ(events[2].name, "orvanta://sound");
}

TEST_F(ConnectionE2e, KickEndsTheSessionWithTheKickReason) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  bob = program_with_saved_login("bob", "bob", "bob-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  ASSERT_NO_FATAL_FAILURE(restore_connected(*bob));
  const std::size_t alice_from = alice->event_count(), bob_from = bob->event_count();

  ApiReply kicked = api_request(*server, "POST", "/members/2/kick", "alice-token", Json{{"reason", "Zu laut"}});
  ASSERT_EQ(kicked.status, 204u) << kicked.body;

  auto closed = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(closed) << event_names(bob->events_since(bob_from));
  EXPECT_EQ(closed->payload,
            (Json{{"instance", 1},
                  {"status", {{"state", "disconnected"}, {"reason", {{"code", "kicked"}, {"detail", "Zu laut"}}}}}}));
  // The kick itself went through the state, with its sound, before the
  // connection ended. When the close is already queued behind the kick (a
  // busy machine), the state is one of a burst and comes after the sound.
  auto bob_events = bob->events_since(bob_from);
  ASSERT_EQ(bob_events.size(), 3u) << event_names(bob_events);
  const std::size_t sound = bob_events[0].name == "orvanta://sound" ? 0 : 1;
  EXPECT_EQ(bob_events[1 - sound].name, "orvanta://state") << event_names(bob_events);
  EXPECT_EQ(bob_events[sound].name, "orvanta://sound") << event_names(bob_events);
  EXPECT_EQ(bob_events[sound].payload, (Json{{"instance", 1}, {"event", "kick"}}));
  // Everyone else hears it and stays connected.
  auto alice_sound = alice->wait_event("orvanta://sound");
  ASSERT_TRUE(alice_sound);
  EXPECT_EQ(alice_sound->payload["event"], "kick");

  // A final close: no reconnect (the first attempt would come after 1 s).
  EXPECT_FALSE(bob->wait_event("orvanta://connection", 1500ms)) << event_names(bob->events_since(bob_from));
  EXPECT_FALSE(alice->wait_event("orvanta://connection", 10ms)) << event_names(alice->events_since(alice_from));
  EXPECT_EQ(server->control("GET", "/gateway")["session_users"], Json::array({1}));

  // reconnect_instance starts a new session task at once; the id stays.
  EXPECT_TRUE(answered_null(bob->call("reconnect_instance", {{"instance", 1}})));
  auto back = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(back) << event_names(bob->events_since(bob_from));
  EXPECT_EQ(back->payload, (Json{{"instance", 1}, {"status", {{"state", "connected"}}}}));
  EXPECT_EQ(bob->call("reconnect_instance", {{"instance", 4}})["err"], (Json{{"code", "not_connected"}, {"detail", nullptr}}));
}

TEST_F(ConnectionE2e, BanEndsTheSessionWithTheCloseReason) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  bob = program_with_saved_login("bob", "bob", "bob-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  ASSERT_NO_FATAL_FAILURE(restore_connected(*bob));
  ApiReply banned = api_request(*server, "PUT", "/bans/2", "alice-token", Json{{"reason", "Spam"}});
  ASSERT_EQ(banned.status, 204u) << banned.body;
  auto closed = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(closed) << event_names(bob->events());
  EXPECT_EQ(status_of(*closed), (Json{{"state", "disconnected"}, {"reason", {{"code", "banned"}, {"detail", "Spam"}}}}));
  auto sound = alice->wait_event("orvanta://sound");
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->payload["event"], "ban");
}

// Close codes and what the program reports for them, one session after the
// other (a final close is followed by reconnect_instance).
TEST_F(ConnectionE2e, CloseCodesDecideBetweenReconnectingAndDisconnected) {
  struct Case {
    Json close;  // body of /gateway/close
    Json status;
  };
  const std::vector<Case> cases = {
      {{{"code", 4007}, {"reason", "egal"}},  // no kick event before: no detail
       {{"state", "disconnected"}, {"reason", {{"code", "kicked"}, {"detail", nullptr}}}}},
      {{{"code", 4001}, {"reason", "Token widerrufen"}},
       {{"state", "disconnected"}, {"reason", {{"code", "session_rejected"}, {"detail", "Token widerrufen"}}}}},
      {{{"code", 4008}, {"reason", ""}}, {{"state", "disconnected"}, {"reason", {{"code", "banned"}, {"detail", nullptr}}}}},
      {{{"code", 4002}, {"reason", "zu alt"}},
       {{"state", "reconnecting"}, {"reason", {{"code", "unsupported_version"}, {"detail", "zu alt"}}}}},
      {{{"code", 4010}, {"reason", ""}},
       {{"state", "reconnecting"}, {"reason", {{"code", "connection_lost"}, {"detail", nullptr}}}}},
      {Json::object(), {{"state", "reconnecting"}, {"reason", {{"code", "connection_lost"}, {"detail", nullptr}}}}},
  };
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close.dump());
    ASSERT_EQ(server->control("POST", "/gateway/close", c.close)["sessions"], 1);
    auto reported = alice->wait_event("orvanta://connection");
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->payload, (Json{{"instance", 1}, {"status", c.status}}));
    if (c.status["state"] == "disconnected") EXPECT_TRUE(answered_null(alice->call("reconnect_instance", {{"instance", 1}})));
    auto back = alice->wait_event("orvanta://connection");
    ASSERT_TRUE(back) << event_names(alice->events());
    ASSERT_EQ(status_of(*back), (Json{{"state", "connected"}}));
    ASSERT_TRUE(wait_sessions(*server, 1));
  }
}

TEST_F(ConnectionE2e, SilentServerCountsAsLost) {
  // Heartbeats every 200 ms, never answered: dead after 400 ms of silence.
  server->control("PUT", "/gateway/config", Json{{"heartbeat_interval_ms", 200}, {"silent", true}});
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  // "Connected", right after ready; on a busy machine the loss may already
  // have followed it by now.
  const auto seen = alice->events();
  const auto connected = std::find_if(seen.rbegin(), seen.rend(), [](const HeadlessEvent& e) {
    return e.name == "orvanta://connection" && e.payload.value("/status/state"_json_pointer, "") == "connected";
  });
  ASSERT_NE(connected, seen.rend());
  const auto since = connected->at;
  auto lost = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->payload["status"],
            (Json{{"state", "reconnecting"}, {"reason", {{"code", "connection_lost"}, {"detail", "Server antwortet nicht"}}}}));
  EXPECT_GE(lost->at - since, 300ms);
  // The client kept sending heartbeats meanwhile.
  int heartbeats = 0;
  for (auto& f : server->control("GET", "/gateway/frames"))
    heartbeats += f["text"].get<std::string>().find("\"heartbeat\"") != std::string::npos;
  EXPECT_GE(heartbeats, 1);
}

TEST_F(ConnectionE2e, DroppedConnectionComesBackWithFreshState) {
  alice = program_with_saved_login("alice", "alice", "alice-token");
  ASSERT_NO_FATAL_FAILURE(restore_connected(*alice));
  Json snapshot = seed["snapshot"];
  snapshot["name"] = "Neuer Name";
  server->control("PUT", "/snapshot", snapshot);
  const std::size_t from = alice->event_count();

  ASSERT_EQ(server->control("POST", "/gateway/drop")["sessions"], 1);
  auto lost = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->payload,
            (Json{{"instance", 1},
                  {"status", {{"state", "reconnecting"},
                              {"reason", {{"code", "connection_lost"}, {"detail", "Verbindung getrennt"}}}}}}));
  auto back = alice->wait_event("orvanta://connection");
  ASSERT_TRUE(back) << event_names(alice->events_since(from));
  EXPECT_EQ(status_of(*back), (Json{{"state", "connected"}}));
  // Between the two reports: the state built from the new snapshot.
  auto events = alice->events_since(from);
  ASSERT_EQ(events.size(), 3u) << event_names(events);
  EXPECT_EQ(events[1].name, "orvanta://state");
  EXPECT_EQ(events[1].payload["view"]["name"], "Neuer Name");
  EXPECT_EQ(alice->call("get_state", {{"instance", 1}})["ok"]["name"], "Neuer Name");
  // The remembered login follows the server's new name.
  EXPECT_EQ(accounts_file(*alice)["accounts"][0]["name"], "Neuer Name");
}

}  // namespace
}  // namespace orvanta::e2e
