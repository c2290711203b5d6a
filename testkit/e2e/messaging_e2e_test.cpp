// Two logged-in users through the real programs: messages and reactions
// travel from one orvanta-headless to the other through orvanta-testserver,
// history is read page by page, an invite made by one user lets a new user
// register, and the account commands send exactly the requests they should.
#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

// Each test seeds one server, starts up to three client programs against it, and drives them by
// command calls. Before an action it notes a mark, either the server's last request number or a
// program's event count, and afterwards it looks at just what came after that mark. The fixture
// owns the server and the programs. The server has to be started before a user is logged in,
// because the login reads the server's address.
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";

// The test for the key comes first because reading a missing key of a const Json is undefined. A
// reply of {"ok":null} passes, while {"ok":5} and any reply without "ok" fail.
bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

// The fixture's helpers share one server and one home folder. `start` must come first in a test,
// since `logged_in` and `token_of` dereference the optional server without checking it.
class MessagingE2e : public ::testing::Test {
 protected:
  // Runs while the programs are still held by the fixture, so their logs can be read. Tests that
  // start fewer than three programs leave the other pointers null, and those are skipped.
  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : {alice.get(), bob.get(), carol.get()})
        if (p) std::cerr << "--- program log " << p->home() << "\n" << p->log() << "\n";
    }
  }

  void start(Json seed) { server.emplace(testkit::TestServerOptions{.seed = std::move(seed)}); }

  // A program logged in as `user`; its connect reply must succeed.
  std::unique_ptr<HeadlessProcess> logged_in(const std::string& user) {
    // The home folder is named after the user, so programs of different users keep separate data.
    // A second call for the same user would work on the same folder.
    auto p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(user)});
    Json reply = p->call("connect", connect_args(server->http_url(), user));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns one. A failed login is recorded, but the caller still gets the program.
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << p->log();
    // Callers take a request mark right after this and then expect exact counts. Requests from the
    // start of the conversation that arrived later would be counted as the test's own.
    EXPECT_TRUE(conversation_startup_done(*p));
    return p;
  }

  // The bearer token the server issued to the latest login of `user`.
  std::string token_of(const std::string& user) {
    // Stays empty when no login of the user is found. The loop below does not stop at a match, so
    // a later login of the same user replaces the earlier token.
    std::string token;
    // The identify frames carry the tokens in login order; pair them up.
    auto logins = requests_to(*server, "/api/v1/auth/login");
    auto tokens = identify_tokens(*server);
    // Login i belongs to identify frame i, so the loop ends at the shorter list. An identify frame
    // without a login of its own would shift every later pair and give a user the wrong token.
    for (std::size_t i = 0; i < logins.size() && i < tokens.size(); ++i)
      if (Json::parse(logins[i]["body"].get<std::string>())["username"] == user) token = tokens[i];
    return token;
  }

  // Members are destroyed in reverse order: the program handles first, then the server, then the
  // home. Keep this order, so that neither the server nor the folders go away while a program
  // still uses them.
  TestHome home;
  std::optional<TestServer> server;
  std::unique_ptr<HeadlessProcess> alice, bob, carol;
};

// Message events far above what a client may send (15 MiB of text, just
// under the frame limit) are cut when read: a dozen in a row cost the program
// little memory, and the page gets the start of each text (forty of them, and
// how long commands wait meanwhile, are measured by the oversized-messages
// benchmark).
TEST_F(MessagingE2e, OversizedMessageEventsAreCutBeforeTheyAreTakenWhole) {
  start(text_client_seed());
  alice = logged_in("alice");
  // The events are pushed through the gateway, so the program's session has to exist before the
  // first push.
  ASSERT_TRUE(wait_sessions(*server, 1));
  constexpr int kEvents = 12;
  // 15 MiB is 15728640 bytes; less 64 and plus the 7 of "Anfang " gives 15728583 bytes of text.
  // The room left over is for the JSON around it.
  const std::string text = "Anfang " + std::string((std::size_t{15} << 20) - 64, 'x');
  // The peak is reset after login and before the first push, so the rise measured later covers the
  // handling of the events and not the program's start.
  const double before = reset_peak_mb(alice->pid());
  const std::size_t from = alice->event_count();
  for (int i = 0; i < kEvents; ++i) {
    Json event{{"type", "message_created"}, {"message", 1000 + i}, {"channel", 10}, {"author", 2},
               {"body", {{"kind", "plaintext"}, {"data", text}}}, {"timestamp_ms", 1700000000000}};
    // Both ways the protocol allows: the kind first, and the content before
    // the kind (read through a buffered copy).
    std::string frame = i % 2 == 0 ? Json{{"op", "dispatch"}, {"d", {{"seq", 100 + i}, {"event", event}}}}.dump()
                                   : R"({"d":{"seq":)" + std::to_string(100 + i) + R"(,"event":)" + event.dump() +
                                         R"(},"op":"dispatch"})";
    server->control("POST", "/gateway/push", Json{{"text", std::move(frame)}});
  }
  // The predicate is given the whole event list, so counting starts at `from`. Other events may
  // lie in between; the wait ends once twelve message events have arrived.
  ASSERT_TRUE(alice->wait_events(
      [&](const std::vector<HeadlessEvent>& all) {
        return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                             [](const HeadlessEvent& e) { return e.name == "orvanta://message"; }) == kEvents;
      },
      std::chrono::minutes(2)));
  // VmHWM is the highest resident size since the reset, so memory that was taken and already given
  // back still counts.
  const double rise = status_mb(alice->pid(), "VmHWM:") - before;
  RecordProperty("resident_rise_mb", std::to_string(rise));
  // Sanitizers add memory of their own, so the limit is not applied to such builds. Otherwise the
  // twelve texts together are about 180 MiB, and a program that held them all whole would break
  // the limit of 100.
  if (!testkit::kSanitizedBuild) {
    EXPECT_LT(rise, 100.0);
  }
  // The first 4000 bytes are "Anfang " and 3993 times x, followed by the three bytes of an
  // ellipsis. The text is plain ASCII, so this does not tell whether the cut counts bytes or
  // characters.
  const std::string kept = text.substr(0, 4000) + "\xE2\x80\xA6";
  // Doubles as the expected position: the message events must come in the order they were pushed,
  // 1000, 1001 and so on, so a lost or swapped one shows up as a wrong id.
  int seen = 0;
  for (const HeadlessEvent& e : alice->events_since(from)) {
    if (e.name != "orvanta://message") continue;
    EXPECT_EQ(e.payload["message"]["id"], 1000 + seen);
    EXPECT_EQ(e.payload["message"]["body"], (Json{{"kind", "plaintext"}, {"data", kept}}));
    ++seen;
  }
}

TEST_F(MessagingE2e, MessageAndReactionsReachTheOtherUser) {
  start(text_client_seed());
  alice = logged_in("alice");
  bob = logged_in("bob");
  // Both sessions must be up before Alice sends, or Bob's program could miss the message it is
  // waited on for.
  ASSERT_TRUE(wait_sessions(*server, 2));
  const std::string alice_token = token_of("alice");
  const uint64_t since = last_seq(*server);

  ASSERT_TRUE(answered_null(alice->call("send_message", {{"instance", 1}, {"channel", 10}, {"content", " hallo bob "}})));
  auto posted = requests_to(*server, "/api/v1/channels/10/messages", since);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["method"], "POST");
  EXPECT_EQ(posted[0]["target"], "/api/v1/channels/10/messages");
  // The blanks around the text are content and reach the server unchanged, unlike those around
  // invite codes and setup tokens, which are trimmed.
  EXPECT_EQ(posted[0]["body"], R"({"content":" hallo bob "})");
  EXPECT_EQ(header(posted[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(posted[0], "Authorization"), "Bearer " + alice_token);

  auto received = bob->wait_event("orvanta://message");
  ASSERT_TRUE(received) << event_names(bob->events());
  const Json& message = received->payload["message"];
  ASSERT_TRUE(message["id"].is_number_unsigned());
  const uint64_t id = message["id"];
  EXPECT_EQ(received->payload["instance"], 1);
  // The whole object is compared, so an extra member fails too. The id and timestamp are copied
  // from the message itself, because the test cannot know them beforehand.
  EXPECT_EQ(message, (Json{{"id", id},
                           {"channel", 10},
                           {"author", 1},
                           {"body", {{"kind", "plaintext"}, {"data", " hallo bob "}}},
                           {"timestamp_ms", message["timestamp_ms"]}}));
  // Members in the order the front end reads them.
  EXPECT_EQ(nlohmann::ordered_json::parse(received->line)["payload"].dump(),
            R"({"instance":1,"message":{"id":)" + std::to_string(id) +
                R"(,"channel":10,"author":1,"body":{"kind":"plaintext","data":" hallo bob "},"timestamp_ms":)" +
                std::to_string(message["timestamp_ms"].get<uint64_t>()) + "}}");
  // The author's own program gets it the same way.
  auto own = alice->wait_event("orvanta://message");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->payload, received->payload);

  // Bob reacts; Alice sees the reaction come and go.
  const std::size_t alice_from = alice->event_count();
  // This mark is used twice: for the three reaction requests, and again at the end to show that
  // the refused emoji added none.
  const uint64_t before_react = last_seq(*server);
  ASSERT_TRUE(answered_null(bob->call("react", {{"instance", 1}, {"channel", 10}, {"message", id},
                                                {"emoji", kThumbsUp}, {"add", true}})));
  auto added = alice->wait_event("orvanta://reaction");
  ASSERT_TRUE(added) << event_names(alice->events_since(alice_from));
  EXPECT_EQ(added->payload, (Json{{"instance", 1}, {"channel", 10}, {"message", id}, {"user", 2},
                                  {"emoji", kThumbsUp}, {"added", true}}));
  ASSERT_TRUE(answered_null(bob->call("react", {{"instance", 1}, {"channel", 10}, {"message", id},
                                                {"emoji", kThumbsUp}, {"add", false}})));
  auto removed = alice->wait_event("orvanta://reaction");
  // Waiting again under the same name yields the next reaction, not the one already seen;
  // otherwise the check of `added` below would meet the first event.
  ASSERT_TRUE(removed) << event_names(alice->events_since(alice_from));
  EXPECT_EQ(removed->payload["added"], false);
  EXPECT_EQ(removed->payload["emoji"], kThumbsUp);
  // A custom emoji, written with leading zeros, travels as its number.
  ASSERT_TRUE(answered_null(bob->call("react", {{"instance", 1}, {"channel", 10}, {"message", id},
                                                {"emoji", "custom:007"}, {"add", true}})));
  auto custom = alice->wait_event("orvanta://reaction");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->payload["emoji"], "custom:7");
  // Reactions touch no state: only reaction events arrived.
  for (auto& e : alice->events_since(alice_from)) EXPECT_EQ(e.name, "orvanta://reaction") << e.payload.dump();

  // The requests: PUT/DELETE on the percent-encoded emoji, no body.
  auto reacts = server->requests(before_react);
  // The count covers requests from both programs, so it also shows that Alice's program fetched
  // nothing when the reactions arrived.
  ASSERT_EQ(reacts.size(), 3u);
  const std::string path = "/api/v1/channels/10/messages/" + std::to_string(id) + "/reactions/";
  EXPECT_EQ(reacts[0]["method"], "PUT");
  EXPECT_EQ(reacts[0]["target"], path + "%F0%9F%91%8D");
  EXPECT_EQ(reacts[1]["method"], "DELETE");
  EXPECT_EQ(reacts[1]["target"], path + "%F0%9F%91%8D");
  // The colon becomes %3A, and the leading zeros are already gone here, so the program shortens
  // 007 to 7 before it sends.
  EXPECT_EQ(reacts[2]["target"], path + "custom%3A7");
  for (auto& r : reacts) {
    EXPECT_EQ(r["body"], "");
    EXPECT_FALSE(header(r, "Content-Type"));
  }
  // An invalid emoji is refused before any lookup or request.
  EXPECT_EQ(bob->call("react", {{"instance", 9}, {"channel", 10}, {"message", id}, {"emoji", "custom:"}, {"add", true}})["err"],
            (Json{{"code", "invalid_input"}, {"detail", "kein gültiges Emoji"}}));
  // Instance 9 is not connected, yet the answer was about the emoji and not about the connection,
  // which shows which check comes first.
  EXPECT_EQ(server->requests(before_react).size(), 3u);
}

TEST_F(MessagingE2e, HistoryIsReadPageByPageWithBefore) {
  Json seed = text_client_seed();
  Json list = Json::array();
  // The ids run from 101 to 160. The author is 2 for odd i and 1 for even i, so the last message,
  // m60, is Alice's.
  for (uint64_t i = 1; i <= 60; ++i) {
    Json m{{"id", 100 + i}, {"channel", 10}, {"author", 1 + i % 2}, {"body", {{"kind", "plaintext"}, {"data", "m" + std::to_string(i)}}},
           {"timestamp_ms", 1700000000000 + i}};
    // One message carries the optional members, to see how they are passed on: the empty mention
    // list is left out of the reply, the flag stays, and custom:007 comes back as custom:7.
    if (i == 60) {
      m["mentions"] = Json::array();
      m["mention_everyone"] = true;
      m["reactions"] = Json::array({Json{{"emoji", "custom:007"}, {"users", {2}}}});
    }
    list.push_back(m);
  }
  seed["messages"] = {{"10", list}};
  start(seed);
  bob = logged_in("bob");
  const uint64_t since = last_seq(*server);

  Json newest = bob->call("fetch_messages", {{"instance", 1}, {"channel", 10}});
  ASSERT_TRUE(newest.contains("ok")) << newest.dump();
  // Without `before` the newest 50 of the 60 come, oldest first: 111 to 160.
  ASSERT_EQ(newest["ok"].size(), 50u);
  EXPECT_EQ(newest["ok"][0]["id"], 111);
  EXPECT_EQ(newest["ok"][49]["id"], 160);
  EXPECT_EQ(newest["ok"][49], (Json{{"id", 160},
                                    {"channel", 10},
                                    {"author", 1},
                                    {"body", {{"kind", "plaintext"}, {"data", "m60"}}},
                                    {"timestamp_ms", 1700000000060},
                                    {"mention_everyone", true},
                                    {"reactions", {{{"emoji", "custom:7"}, {"users", {2}}}}}}));
  // `before` excludes the given id. With 111, what is left is 101 to 110, ten messages. Asking
  // again before 101 gives an empty list and not an error.
  Json older = bob->call("fetch_messages", {{"instance", 1}, {"channel", 10}, {"before", newest["ok"][0]["id"]}});
  ASSERT_TRUE(older.contains("ok")) << older.dump();
  ASSERT_EQ(older["ok"].size(), 10u);
  EXPECT_EQ(older["ok"][0]["id"], 101);
  EXPECT_EQ(older["ok"][9]["id"], 110);
  Json oldest = bob->call("fetch_messages", {{"instance", 1}, {"channel", 10}, {"before", 101}});
  EXPECT_EQ(oldest["ok"], Json::array());

  auto pages = requests_to(*server, "/api/v1/channels/10/messages", since);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["target"], "/api/v1/channels/10/messages?limit=50");
  EXPECT_EQ(pages[1]["target"], "/api/v1/channels/10/messages?before=111&limit=50");
  EXPECT_EQ(pages[2]["target"], "/api/v1/channels/10/messages?before=101&limit=50");
  for (auto& p : pages) EXPECT_EQ(p["method"], "GET");
  EXPECT_EQ(bob->call("fetch_messages", {{"instance", 5}, {"channel", 10}})["err"],
            (Json{{"code", "not_connected"}, {"detail", nullptr}}));
}

TEST_F(MessagingE2e, InviteCreatedByOneUserRegistersANewUser) {
  Json seed = text_client_seed();
  seed["instance"]["join_policy"] = "invite";
  start(seed);
  alice = logged_in("alice");
  const std::string site = "127.0.0.1:" + std::to_string(server->port());
  const uint64_t since = last_seq(*server);

  Json created = alice->call("invites_create", {{"instance", 1}, {"maxUses", 1}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  auto creation = requests_to(*server, "/api/v1/invites", since);
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(creation[0]["method"], "POST");
  EXPECT_EQ(creation[0]["body"], R"({"expires_in_ms":null,"max_uses":1})");
  const std::string code = created["ok"]["code"];
  // Must hold before the code's first four characters are taken below for comparison with the
  // list.
  ASSERT_EQ(code.size(), 10u);
  EXPECT_EQ(created["ok"]["client_link"], "orvanta://join/" + site + "/" + code);
  EXPECT_EQ(created["ok"]["browser_link"], "http://" + site + "/invite/" + code);
  EXPECT_EQ(created["ok"]["invite"]["max_uses"], 1);
  EXPECT_EQ(created["ok"]["invite"]["uses"], 0);

  // A new user, in a program of its own, resolves the link.
  carol = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("carol")});
  const uint64_t before_resolve = last_seq(*server);
  const uint64_t probes_before = server->state()["tls_probes"];
  // Blanks, a trailing slash and a line break around a pasted link are tolerated.
  auto resolved_ordered =
      carol->call_ordered("join_resolve", {{"link", "  " + created["ok"]["client_link"].get<std::string>() + "/ \n"}});
  const Json resolved = Json::parse(resolved_ordered.dump());
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  EXPECT_EQ(resolved_ordered["ok"].dump(),
            R"({"server_url":"http://)" + site + R"(","code":")" + code +
                R"(","preview":{"name":"Testserver","join_policy":"invite","protocol_version":1,"setup_required":false,"invite":"valid"}})");
  EXPECT_EQ(resolved["ok"], (Json{{"server_url", "http://" + site},
                                  {"code", code},
                                  {"preview", {{"name", "Testserver"}, {"join_policy", "invite"}, {"protocol_version", 1},
                                               {"setup_required", false}, {"invite", "valid"}}}}));
  // The https candidate was tried first, then http answered.
  EXPECT_EQ(server->state()["tls_probes"].get<uint64_t>(), probes_before + 1);
  auto lookups = server->requests(before_resolve);
  // The failed https attempt is counted under tls_probes and not as a request. The single http
  // request serves as both probe and preview, whereas `join_preview` sends two.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0]["target"], "/api/v1/instance?invite=" + code);
  EXPECT_FALSE(header(lookups[0], "Authorization"));

  // Registration with the code (as pasted, with blanks around it).
  Json args{{"serverUrl", resolved["ok"]["server_url"]},
            {"username", "carol"},
            {"password", "geheim"},
            {"register", true},
            {"setupToken", "   "},
            {"invite", " " + code + " "},
            {"serverPassword", ""},
            {"remember", false}};
  const uint64_t before_register = last_seq(*server);
  Json joined = carol->call("connect", args);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(joined["ok"]["info"]["username"], "carol");
  auto registration = requests_to(*server, "/api/v1/auth/register", before_register);
  ASSERT_EQ(registration.size(), 1u);
  // Carol's start-up requests must be over, because the revoke check below counts the requests of
  // all programs and expects exactly one.
  ASSERT_TRUE(conversation_startup_done(*carol));
  // The blank setup token and the empty server password are left out altogether, and the code is
  // sent without its blanks.
  EXPECT_EQ(registration[0]["body"], R"({"username":"carol","password":"geheim","invite":")" + code + R"("})");

  // The code is used up now, and Alice's list shows it.
  Json again = carol->call("join_resolve", {{"link", created["ok"]["browser_link"]}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  // A code with no uses left still resolves with "ok"; its state stands in the preview, where
  // being used up also reads "expired".
  EXPECT_EQ(again["ok"]["preview"]["invite"], "expired");
  Json listed = alice->call("invites_list", {{"instance", 1}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["uses"], 1);
  EXPECT_EQ(listed["ok"][0]["prefix"], code.substr(0, 4));

  const uint64_t before_revoke = last_seq(*server);
  const uint64_t invite_id = created["ok"]["invite"]["id"];
  EXPECT_TRUE(answered_null(alice->call("invites_revoke", {{"instance", 1}, {"invite", invite_id}})));
  auto revoke = server->requests(before_revoke);
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0]["method"], "DELETE");
  EXPECT_EQ(revoke[0]["target"], "/api/v1/invites/" + std::to_string(invite_id));
  EXPECT_EQ(revoke[0]["body"], "");
  EXPECT_EQ(alice->call("invites_list", {{"instance", 1}})["ok"], Json::array());
  // A text that is no invite link: refused without any request.
  const uint64_t quiet = last_seq(*server);
  // The extra path segment before "invite" is what makes this link invalid; the code itself is
  // real.
  EXPECT_EQ(carol->call("join_resolve", {{"link", "https://" + site + "/x/invite/" + code}})["err"],
            (Json{{"code", "invite_link_invalid"}, {"detail", nullptr}}));
  EXPECT_EQ(last_seq(*server), quiet);
}

TEST_F(MessagingE2e, PreviewAndSetupCheckBeforeJoining) {
  Json seed = text_client_seed();
  seed["instance"]["setup_required"] = true;
  seed["instance"]["setup_token"] = "T0KEN";
  start(seed);
  carol = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("carol")});
  const std::string typed = "127.0.0.1:" + std::to_string(server->port());

  auto preview = carol->call_ordered("join_preview", {{"serverUrl", typed}, {"invite", "   "}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  // A blank invite counts as none, so the preview has no "invite" member, unlike the one for a
  // link.
  EXPECT_EQ(preview["ok"].dump(),
            R"({"name":"Testserver","join_policy":"open","protocol_version":1,"setup_required":true})");
  // The probe of the http candidate, then the preview itself; no invite query.
  auto asked = requests_to(*server, "/api/v1/instance");
  ASSERT_EQ(asked.size(), 2u);
  for (auto& r : asked) EXPECT_EQ(r["target"], "/api/v1/instance");

  const uint64_t since = last_seq(*server);
  EXPECT_TRUE(answered_null(carol->call("join_check_setup", {{"serverUrl", server->http_url()}, {"setupToken", " T0KEN\n"}})));
  auto checks = requests_to(*server, "/api/v1/setup/check", since);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["method"], "POST");
  EXPECT_EQ(checks[0]["body"], R"({"setup_token":"T0KEN"})");
  EXPECT_EQ(carol->call("join_check_setup", {{"serverUrl", server->http_url()}, {"setupToken", "falsch"}})["err"]["code"],
            "setup_token_invalid");
}

// Links handed over at start and later by the shell wait in the queue of
// pending links until join_take; each batch is announced once.
TEST_F(MessagingE2e, DeepLinksWaitForJoinTake) {
  start(text_client_seed());
  const std::string at_start = "orvanta://join/127.0.0.1:" + std::to_string(server->port()) + "/abcd-efgh-jk";
  carol = std::make_unique<HeadlessProcess>(
      testkit::HeadlessOptions{.home = home.sub("carol"), .args = {at_start, "https://example.invalid/start"}});
  ASSERT_TRUE(carol->wait_event("orvanta://join"));
  // The plain web address given at start is dropped, and the link keeps its lower case and dashes
  // as typed.
  EXPECT_EQ(carol->call("join_take")["ok"], Json::array({at_start}));
  EXPECT_EQ(carol->call("join_take")["ok"], Json::array());

  // One batch with an unrelated address: only the invite link is queued.
  const std::size_t from = carol->event_count();
  const std::string link = "orvanta://join/chat.example.invalid/ABCDEFGHJK";
  Json batch = Json::array({"https://example.invalid/page", link, link});
  ASSERT_TRUE(answered_null(carol->shell_event("deep-link://new-url", batch)));
  ASSERT_TRUE(carol->wait_event("orvanta://join"));
  // The same link twice is kept twice: the queue does not remove duplicates.
  EXPECT_EQ(carol->call("join_take")["ok"], Json::array({link, link}));
  // Payloads that are not arrays of URLs queue nothing and announce nothing.
  for (Json bad : {Json::array(), Json::object(), Json::array({1}), Json::array({link, "kein-link"})})
    ASSERT_TRUE(answered_null(carol->shell_event("deep-link://new-url", bad)));
  // One element that is no URL discards its whole batch, even with a valid link beside it, whereas
  // an unrelated web address is merely skipped. The half second gives a wrong announcement time to
  // arrive.
  EXPECT_FALSE(carol->wait_event("orvanta://join", 500ms));
  EXPECT_EQ(carol->call("join_take")["ok"], Json::array());
  int joins = 0;
  // Events already waited for stay in this list, so the one expected here is that of the valid
  // batch.
  for (auto& e : carol->events_since(from)) joins += e.name == "orvanta://join";
  EXPECT_EQ(joins, 1);
}

// Each account command sends one exact request; the table holds the
// command, its arguments and the request line, body and content type.
TEST_F(MessagingE2e, AccountCommandsSendTheExactRequests) {
  start(text_client_seed());
  alice = logged_in("alice");
  const std::string token = token_of("alice");
  struct Case {
    std::string command;
    Json args;
    std::string method;
    std::string target;
    std::string body;  // empty: no body, no content type
  };
  // Bodies are compared as text, so member order counts. An empty `about` is sent and not left
  // out, and the new password keeps its blanks.
  const std::vector<Case> cases = {
      {"update_profile", {{"displayName", "Älice \"A\""}, {"about", ""}}, "PATCH", "/api/v1/users/@me",
       "{\"display_name\":\"\xC3\x84lice \\\"A\\\"\",\"about\":\"\"}"},
      {"account_change_password", {{"current", "pw"}, {"new", " neu "}}, "PUT", "/api/v1/users/@me/password",
       R"({"current":"pw","new":" neu "})"},
      {"account_sessions", Json::object(), "GET", "/api/v1/users/@me/sessions", ""},
      {"account_end_session", {{"id", 424242}}, "DELETE", "/api/v1/users/@me/sessions/424242", ""},
      {"account_delete", {{"password", "falsch"}}, "DELETE", "/api/v1/users/@me", R"({"password":"falsch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const uint64_t since = last_seq(*server);
    Json args = c.args;
    args["instance"] = 1;
    Json answer = alice->call(c.command, args);
    auto sent = server->requests(since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.method);
    EXPECT_EQ(sent[0]["target"], c.target);
    EXPECT_EQ(sent[0]["body"], c.body);
    // The token was read before the loop, so the cases after the password change also show that
    // the session keeps its token.
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + token);
    if (c.body.empty()) {
      EXPECT_FALSE(header(sent[0], "Content-Type"));
    } else {
      EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    }
    // Either outcome will do here: the unknown session and the wrong password are refused on
    // purpose, and their error codes are checked after the loop.
    EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << answer.dump();
  }
  // The replies as the server gave them.
  Json sessions = alice->call("account_sessions", {{"instance", 1}});
  ASSERT_TRUE(sessions.contains("ok")) << sessions.dump();
  bool current = false;
  for (auto& s : sessions["ok"]) {
    EXPECT_EQ(s.size(), 3u);
    current = current || s["current"] == true;
  }
  EXPECT_TRUE(current);
  EXPECT_EQ(alice->call("account_end_session", {{"instance", 1}, {"id", 424242}})["err"]["code"], "not_found");
  EXPECT_EQ(alice->call("account_delete", {{"instance", 1}, {"password", "falsch"}})["err"]["code"], "password_wrong");
  EXPECT_TRUE(answered_null(alice->call("update_profile", {{"instance", 1}, {"displayName", "A"}, {"about", "x"}})));
  // Arguments of the wrong type are refused before any request.
  const uint64_t quiet = last_seq(*server);
  // These errors are plain strings and not objects with a code. rfind with position 0 returns 0
  // exactly when the text starts with the given words. Here `about` is missing; below, -1 is
  // refused as an id.
  EXPECT_EQ(alice->call("update_profile", {{"instance", 1}, {"displayName", "A"}})["err"].get<std::string>().rfind(
                "invalid args `about` for command `update_profile`", 0),
            0u);
  EXPECT_EQ(alice->call("account_end_session", {{"instance", 1}, {"id", -1}})["err"].get<std::string>().rfind(
                "invalid args `id` for command `account_end_session`", 0),
            0u);
  EXPECT_EQ(alice->call("account_sessions", {{"instance", 3}})["err"], (Json{{"code", "not_connected"}, {"detail", nullptr}}));
  EXPECT_EQ(last_seq(*server), quiet);
}

}  // namespace
}  // namespace orvanta::e2e
