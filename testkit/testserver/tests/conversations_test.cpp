// The fake server's direct conversations over raw HTTP and gateway sessions:
// key-package claims, creating, listing and leaving, commits with the
// conflict reply, ciphertext messages, and who gets to see what.
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/testserver/tests/raw_client.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace orvanta::testkit::raw;
using orvanta::testkit::TestServer;

// Alice, Bob and Carol talk; Dave is on the server but in no conversation.
// Channel 5000 exists, so conversations must not take its id.
Json four_users() {
  Json users = Json::array();
  const char* names[] = {"alice", "bob", "carol", "dave"};
  // Ids count from 1 and the token is the first letter of the name: Alice is user 1 with token
  // "a", Dave is user 4 with token "d". The tests below rely on both.
  for (int i = 0; i < 4; ++i)
    users.push_back({{"id", i + 1}, {"username", names[i]}, {"password", "pw"}, {"tokens", {std::string(1, names[i][0])}}});
  return {{"users", users},
          {"snapshot", {{"name", "T"}, {"channels", {{{"id", 5000}, {"name", "allgemein"}, {"kind", "text"}}}}}}};
}

// Each fixture starts its own server from the same seed, so ids, epochs and key packages do not
// carry over between tests.
struct Fixture {
  TestServer server{{.seed = four_users()}};
  std::map<std::string, uint64_t> device;  // token -> its first device

  // A null body is sent as an empty one, not as the text "null". An empty token stands for a
  // request that is not signed in, which the tests expect to end in 401.
  Answer api(http::verb method, const std::string& path, const std::string& token, const Json& body = nullptr) {
    return call(server.port(), method, "/api/v1" + path, body.is_null() ? std::string() : body.dump(), token);
  }
  uint64_t register_device(const std::string& token, const std::string& key, Json key_packages) {
    auto a = api(http::verb::post, "/devices", token, {{"signature_key", key}, {"key_packages", key_packages}});
    EXPECT_EQ(a.status, 201u) << a.body;
    uint64_t id = Json::parse(a.body)["id"];
    // try_emplace keeps the first device. After a second registration for Bob, device["b"] is
    // still the old one and the new id is only in the return value.
    device.try_emplace(token, id);
    return id;
  }
  // Alice's conversation with Bob and Carol, their devices added.
  uint64_t create_with_bob_and_carol() {
    // Dave gets a device as well, although he stays outside, so that tests can try to add a
    // registered device of a non-member. The first commit is part of the creation, so the
    // conversation starts out at epoch 1.
    for (const char* t : {"a", "b", "c", "d"}) register_device(t, std::string("S") + t + "==", {"S1BB"});
    auto a = api(http::verb::post, "/conversations", "a",
                 {{"members", {2, 3}}, {"device", device["a"]}, {"commit", "Q09NTUlU"}, {"welcome", "V0VMQ09NRQ=="},
                  {"added", {device["b"], device["c"]}}});
    EXPECT_EQ(a.status, 201u) << a.body;
    return Json::parse(a.body)["id"];
  }
  // Pushes a marker to one user's sessions: when the session's next frame is
  // the marker, nothing was dispatched to it in between.
  void expect_nothing_before_marker(Gateway& g, uint64_t user) {
    // The counter runs on across all fixtures, so no two markers are equal and an old one cannot
    // pass for the new.
    static int n = 0;
    Json marker{{"marker", ++n}};
    server.control("POST", "/gateway/push", Json{{"text", marker}, {"user", user}});
    EXPECT_EQ(g.read(), marker);
  }
};

// Takes exactly one frame off the session, so calls have to follow the order in which events were
// sent. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Json event_of(Gateway& g) {
  Json frame = g.read();
  EXPECT_EQ(frame["op"], "dispatch");
  return frame["d"]["event"];
}

TEST(TestServerConversations, ClaimsHandOutOnePackagePerDeviceAndConsumeIt) {
  Fixture f;
  // Bob has two packages and Carol one, so the three claims below find both, then only Bob's, then
  // none.
  uint64_t bob = f.register_device("b", "S2I=", {"S1AxAA==", "S1AyAA=="});
  uint64_t carol = f.register_device("c", "S2M=", {"S1AzAA=="});
  // Named twice, Bob's device still gives one package; unknown devices and
  // devices without packages are left out of the reply.
  auto claimed = f.api(http::verb::post, "/key-packages/claim", "a", {{"devices", {bob, carol, bob, 999}}});
  ASSERT_EQ(claimed.status, 200u) << claimed.body;
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
  EXPECT_EQ(Json::parse(claimed.body), (Json{{{"user", 2}, {"device", bob}, {"key_package", "S1AxAA=="}},
                                             {{"user", 3}, {"device", carol}, {"key_package", "S1AzAA=="}}}));
  auto listed = f.api(http::verb::get, "/members/2/devices", "a");
  ASSERT_EQ(listed.status, 200u);
  // Two were registered and one was claimed. Naming Bob's device twice did not use up the second.
  EXPECT_EQ(Json::parse(listed.body)[0]["key_packages"], 1);
  EXPECT_EQ(Json::parse(listed.body)[0]["signature_key"], "S2I=");
  // Carol's only package is gone, so she is missing from the reply while Bob's second is handed
  // out.
  EXPECT_EQ(Json::parse(f.api(http::verb::post, "/key-packages/claim", "a", {{"devices", {carol, bob}}}).body),
            (Json{{{"user", 2}, {"device", bob}, {"key_package", "S1AyAA=="}}}));
  // With nothing left to hand out, the claim still succeeds and returns an empty array.
  EXPECT_EQ(Json::parse(f.api(http::verb::post, "/key-packages/claim", "a", {{"devices", {carol, bob}}}).body),
            Json::array());
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/members/3/devices", "a").body)[0]["key_packages"], 0);

  EXPECT_EQ(f.api(http::verb::get, "/members/99/devices", "a").status, 404u);
  EXPECT_EQ(f.api(http::verb::post, "/key-packages/claim", "", {{"devices", {bob}}}).status, 401u);
  // Malformed requests are refused as a whole, unlike the well-formed but unknown id 999 above,
  // which was just skipped. The rows cover a missing list, a list that is no array, elements that
  // cannot be ids, and a body that is no object.
  for (const Json& body : {Json::object(), Json{{"devices", "1"}}, Json{{"devices", {-1}}}, Json{{"devices", {1.5}}},
                           Json{{"devices", {nullptr}}}, Json::array()}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(f.api(http::verb::post, "/key-packages/claim", "a", body).status, 400u);
  }
}

TEST(TestServerConversations, CreatedConversationReachesItsMembersOnly) {
  Fixture f;
  Gateway alice(f.server.port(), "a"), bob(f.server.port(), "b"), dave(f.server.port(), "d");
  // The sessions must be counted by the server before anything is created, or the events could be
  // sent before a session is there to get them.
  ASSERT_TRUE(wait_sessions(f.server, 3));
  // Nobody is in a conversation yet, so these registrations announce nothing and the creation is
  // the first event that Alice and Bob read.
  for (const char* t : {"a", "b", "c"}) f.register_device(t, std::string("S") + t + "==", {"S1BB"});
  auto a = f.api(http::verb::post, "/conversations", "a",
                 {{"members", {3, 2, 3, 1}}, {"title", "Runde"}, {"device", f.device["a"]}, {"commit", "Q09NTUlU"},
                  {"welcome", "V0VMQ09NRQ=="}, {"added", {f.device["b"], f.device["c"]}}});
  ASSERT_EQ(a.status, 201u) << a.body;
  const uint64_t id = Json::parse(a.body)["id"];
  EXPECT_EQ(id, 5001u);  // 5000 is a channel
  // The creator comes first, every member once.
  const Json record{{"id", id}, {"members", {1, 3, 2}}, {"title", "Runde"}, {"epoch", 1}};
  for (Gateway* g : {&alice, &bob})
    EXPECT_EQ(event_of(*g), (Json{{"type", "conversation_created"}, {"actor", 1}, {"conversation", record}}));
  f.expect_nothing_before_marker(dave, 4);

  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "c").body), Json::array({record}));
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "d").body), Json::array());
  // A commit is listed under the epoch it was made at, so the first has epoch 0 although the
  // conversation now stands at 1.
  const Json first{{"epoch", 0}, {"sender", 1}, {"device", f.device["a"]}, {"commit", "Q09NTUlU"},
                   {"welcome", "V0VMQ09NRQ=="}, {"added", {f.device["b"], f.device["c"]}}};
  // "from" is inclusive and defaults to 0: the first two requests both return the commit of epoch
  // 0, and from=1 finds nothing yet. Carol can read it although she had no session when it was
  // made.
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations/5001/commits?from=0", "c").body), Json::array({first}));
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations/5001/commits", "c").body), Json::array({first}));
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations/5001/commits?from=1", "c").body), Json::array());

  // Later sessions find it in their snapshot, beside the seeded data.
  Gateway carol(f.server.port(), "c"), dave_again(f.server.port(), "d");
  EXPECT_EQ(carol.ready["snapshot"]["conversations"], Json::array({record}));
  EXPECT_EQ(carol.ready["snapshot"]["name"], "T");
  EXPECT_EQ(dave_again.ready["snapshot"]["conversations"], Json::array());

  // Nobody else to add: no commit, the group stays at epoch 0.
  auto alone = f.api(http::verb::post, "/conversations", "b", {{"members", Json::array()}, {"device", f.device["b"]}});
  ASSERT_EQ(alone.status, 201u) << alone.body;
  // The record has no title key when none was given; a null title would fail this exact
  // comparison.
  EXPECT_EQ(event_of(bob)["conversation"],
            (Json{{"id", Json::parse(alone.body)["id"]}, {"members", {2}}, {"epoch", 0}}));
  f.expect_nothing_before_marker(alice, 1);
}

TEST(TestServerConversations, CreationRefusesWhatMembersCouldNotUse) {
  Fixture f;
  // Dave's device is registered too, so the row that adds it fails for his not being a member and
  // not for an unknown device.
  for (const char* t : {"a", "b", "c", "d"}) f.register_device(t, std::string("S") + t + "==", {"S1BB"});
  const Json welcome = "V0VMQ09NRQ==";
  struct Case {
    const char* name;
    Json body;
    unsigned status;
  };
  // The status tells the kinds of refusal apart: 400 for a request that is malformed or
  // contradicts itself, 403 for a device of somebody else, 404 for a member who does not exist. In
  // the row with 2 and 77, one unknown member is enough to refuse the whole list.
  const Case cases[] = {
      {"no members", {{"device", f.device["a"]}}, 400},
      {"members not ids", {{"members", {"bob"}}, {"device", f.device["a"]}}, 400},
      {"unknown member", {{"members", {2, 77}}, {"device", f.device["a"]}}, 404},
      {"no device", {{"members", {2}}}, 400},
      {"another user's device", {{"members", {2}}, {"device", f.device["b"]}}, 403},
      {"title not text", {{"members", {2}}, {"device", f.device["a"]}, {"title", 5}}, 400},
      {"welcome without commit", {{"members", {2}}, {"device", f.device["a"]}, {"welcome", welcome}}, 400},
      {"commit not base64", {{"members", {2}}, {"device", f.device["a"]}, {"commit", "ab$="}}, 400},
      {"added without welcome", {{"members", {2}}, {"device", f.device["a"]}, {"commit", "Q0M="}, {"added", {f.device["b"]}}},
       400},
      {"added device of a non-member",
       {{"members", {2}}, {"device", f.device["a"]}, {"commit", "Q0M="}, {"welcome", welcome}, {"added", {f.device["d"]}}},
       400},
      {"added unknown device",
       {{"members", {2}}, {"device", f.device["a"]}, {"commit", "Q0M="}, {"welcome", welcome}, {"added", {12345}}}, 400},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.api(http::verb::post, "/conversations", "a", c.body).status, c.status);
  }
  // A refused creation must leave nothing behind, not even a conversation without a commit.
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body), Json::array());
  // The text becomes a Json string and is sent in quotes, so what arrives is valid JSON that is
  // not an object.
  EXPECT_EQ(f.api(http::verb::post, "/conversations", "a", "kein json").status, 400u);
}

TEST(TestServerConversations, CommitsAreAcceptedOnlyForTheCurrentEpoch) {
  Fixture f;
  const uint64_t id = f.create_with_bob_and_carol();
  const std::string path = "/conversations/" + std::to_string(id) + "/commits";
  // Registered before the sessions open: a new device is announced in its user's conversations,
  // and that event would come ahead of the commits read below.
  const uint64_t bob_new = f.register_device("b", "UzI=", {"S1BC"});
  Gateway alice(f.server.port(), "a"), carol(f.server.port(), "c");
  ASSERT_TRUE(wait_sessions(f.server, 2));

  // Bob and Carol both commit at epoch 1: Bob's comes first and wins.
  Json bobs{{"device", f.device["b"]}, {"epoch", 1}, {"commit", "Qk9C"}, {"welcome", "V0I="}, {"added", {bob_new}}};
  ASSERT_EQ(f.api(http::verb::post, path, "b", bobs).status, 204u);
  // The event is the request as sent plus type, conversation and sender. Its epoch stays 1, the
  // one the commit was made at, not the 2 that follows from it.
  Json event = bobs;
  event["type"] = "conversation_committed";
  event["conversation"] = id;
  event["sender"] = 2;
  for (Gateway* g : {&alice, &carol}) EXPECT_EQ(event_of(*g), event);

  // Bob's commit has moved the server to epoch 2, so Carol's for epoch 1 is too late, and Alice
  // must not hear of it.
  auto refused = f.api(http::verb::post, path, "c", {{"device", f.device["c"]}, {"epoch", 1}, {"commit", "Q0FST0w="}});
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(Json::parse(refused.body)["code"], "conflict");
  f.expect_nothing_before_marker(alice, 1);

  // A commit ahead of the server is refused the same way; at the current
  // epoch a removal (no welcome, nothing added) goes through.
  EXPECT_EQ(f.api(http::verb::post, path, "c", {{"device", f.device["c"]}, {"epoch", 3}, {"commit", "Q0FST0w="}}).status,
            409u);
  ASSERT_EQ(f.api(http::verb::post, path, "c", {{"device", f.device["c"]}, {"epoch", 2}, {"commit", "Q0FST0w="}}).status,
            204u);
  Json removal = event_of(alice);
  EXPECT_EQ(removal["epoch"], 2);
  // A missing welcome is left out of the event, whereas a missing "added" arrives as an empty
  // array.
  EXPECT_FALSE(removal.contains("welcome"));
  EXPECT_EQ(removal["added"], Json::array());

  // Starting at 1 skips the creation's commit of epoch 0 and leaves Bob's of epoch 1 and Carol's
  // of epoch 2, in that order.
  Json list = Json::parse(f.api(http::verb::get, path + "?from=1", "a").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["commit"], "Qk9C");
  EXPECT_EQ(list[0]["added"], Json::array({bob_new}));
  EXPECT_EQ(list[1]["commit"], "Q0FST0w=");
  // Three accepted commits, from the creation, Bob and Carol, make epoch 3. The two refused ones
  // did not count.
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body)[0]["epoch"], 3);
  EXPECT_EQ(f.api(http::verb::get, path + "?from=x", "a").status, 400u);

  struct Case {
    const char* name;
    Json body;
    unsigned status;
  };
  // The rows that give a valid epoch use 3, the current one, so they are refused for the reason in
  // their name and not as a conflict.
  const Case cases[] = {
      {"no epoch", {{"device", f.device["a"]}, {"commit", "Q0M="}}, 400},
      {"negative epoch", {{"device", f.device["a"]}, {"epoch", -1}, {"commit", "Q0M="}}, 400},
      {"no commit", {{"device", f.device["a"]}, {"epoch", 3}}, 400},
      {"another user's device", {{"device", f.device["b"]}, {"epoch", 3}, {"commit", "Q0M="}}, 403},
      {"adds a non-member's device",
       {{"device", f.device["a"]}, {"epoch", 3}, {"commit", "Q0M="}, {"welcome", "V0I="}, {"added", {f.device["d"]}}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.api(http::verb::post, path, "a", c.body).status, c.status);
  }
  // Still 3: none of the refused commits moved the conversation on.
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body)[0]["epoch"], 3);
}

TEST(TestServerConversations, MessagesAreCiphertextForMembersOnly) {
  Fixture f;
  const uint64_t id = f.create_with_bob_and_carol();
  const std::string messages = "/channels/" + std::to_string(id) + "/messages";
  // Opened after the creation, so the first event Carol's session reads is the message.
  Gateway carol(f.server.port(), "c"), dave(f.server.port(), "d");
  ASSERT_TRUE(wait_sessions(f.server, 2));

  auto posted = f.api(http::verb::post, messages, "b", {{"content", ""}, {"ciphertext", "TUxTIQ=="}});
  ASSERT_EQ(posted.status, 201u) << posted.body;
  const uint64_t message = Json::parse(posted.body)["id"];
  Json event = event_of(carol);
  EXPECT_EQ(event["type"], "message_created");
  EXPECT_EQ(event["message"], message);
  EXPECT_EQ(event["author"], 2);
  // The ciphertext comes back under "data" unchanged, with a kind that tells it from a readable
  // message.
  EXPECT_EQ(event["body"], (Json{{"kind", "mls_ciphertext"}, {"data", "TUxTIQ=="}}));
  f.expect_nothing_before_marker(dave, 4);
  Json page = Json::parse(f.api(http::verb::get, messages, "c").body);
  ASSERT_EQ(page.size(), 1u);
  // The history has to show the same body as the live event, so that a client can treat both
  // alike.
  EXPECT_EQ(page[0]["body"], event["body"]);

  struct Case {
    const char* name;
    Json body;
  };
  // Nothing readable may reach the server through a conversation.
  const Case refused[] = {
      {"text beside the ciphertext", {{"content", "hallo"}, {"ciphertext", "TUxTIQ=="}}},
      {"text alone", {{"content", "hallo"}}},
      {"no ciphertext", {{"content", ""}}},
      {"ciphertext not base64", {{"content", ""}, {"ciphertext", "TUxTIQ"}}},
      {"empty ciphertext", {{"content", ""}, {"ciphertext", ""}}},
      {"attachments", {{"content", ""}, {"ciphertext", "TUxTIQ=="}, {"attachments", {7}}}},
  };
  // Alice is a member, so it is the body that gets refused. "TUxTIQ" is the accepted ciphertext
  // without its two padding characters.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.api(http::verb::post, messages, "a", c.body).status, 400u);
  }
  // An empty attachment list counts as none; only the list with an entry was refused above.
  EXPECT_EQ(f.api(http::verb::post, messages, "a", {{"content", ""}, {"ciphertext", "TUxTIQ=="}, {"attachments", Json::array()}})
                .status,
            201u);
  // The rule holds the other way round too: 5000 is an ordinary text channel and takes no
  // ciphertext.
  EXPECT_EQ(f.api(http::verb::post, "/channels/5000/messages", "a", {{"content", ""}, {"ciphertext", "TUxTIQ=="}}).status,
            400u);
}

TEST(TestServerConversations, NonMembersCanNeitherReadNorWrite) {
  Fixture f;
  const uint64_t id = f.create_with_bob_and_carol();
  const std::string conv = "/conversations/" + std::to_string(id);
  const std::string messages = "/channels/" + std::to_string(id) + "/messages";
  auto posted = f.api(http::verb::post, messages, "b", {{"content", ""}, {"ciphertext", "TUxTIQ=="}});
  ASSERT_EQ(posted.status, 201u);
  // The reaction targets a message that exists, so Dave's refusal cannot be a 404 for a missing
  // one.
  const std::string reaction = messages + "/" + Json::parse(posted.body)["id"].dump() + "/reactions/x";
  struct Case {
    const char* name;
    http::verb method;
    std::string path;
    Json body;
  };
  // The rows are requests that would make sense from a member. The commit even uses Dave's own
  // device and the current epoch 1, which leaves his not being a member as the ground for refusal.
  const Case cases[] = {
      {"history", http::verb::get, messages, nullptr},
      {"post", http::verb::post, messages, {{"content", ""}, {"ciphertext", "TUxTIQ=="}}},
      {"react", http::verb::put, reaction, nullptr},
      {"commits", http::verb::get, conv + "/commits?from=0", nullptr},
      {"commit", http::verb::post, conv + "/commits", {{"device", f.device["d"]}, {"epoch", 1}, {"commit", "Q0M="}}},
      {"leave", http::verb::delete_, conv + "/members/me", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = f.api(c.method, c.path, "d", c.body);
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(Json::parse(a.body)["code"], "forbidden");
    // Without a token the answer is 401, not 403: who is asking is settled before membership.
    EXPECT_EQ(f.api(c.method, c.path, "", c.body).status, 401u);
  }
  // An id that no conversation has gives 404, so the 403 above means that it exists but is closed
  // to the caller.
  EXPECT_EQ(f.api(http::verb::get, "/conversations/77/commits", "a").status, 404u);
  EXPECT_EQ(f.api(http::verb::delete_, "/conversations/77/members/me", "a").status, 404u);
  EXPECT_EQ(Json::parse(f.api(http::verb::get, conv + "/commits", "a").body).size(), 1u);  // nothing got in
}

TEST(TestServerConversations, LeavingTellsEveryoneConcernedAndEndsAccess) {
  Fixture f;
  const uint64_t id = f.create_with_bob_and_carol();
  const std::string conv = "/conversations/" + std::to_string(id);
  Gateway alice(f.server.port(), "a"), carol(f.server.port(), "c"), dave(f.server.port(), "d");
  ASSERT_TRUE(wait_sessions(f.server, 3));

  ASSERT_EQ(f.api(http::verb::delete_, conv + "/members/me", "c").status, 204u);
  const Json left{{"type", "conversation_left"}, {"conversation", id}, {"user", 3}};
  EXPECT_EQ(event_of(alice), left);
  EXPECT_EQ(event_of(carol), left);  // her other devices drop it too
  f.expect_nothing_before_marker(dave, 4);

  // Having been a member gives no lasting rights: Carol now gets the same 403 as an outsider, for
  // reading, posting and leaving a second time.
  EXPECT_EQ(f.api(http::verb::get, conv + "/commits", "c").status, 403u);
  EXPECT_EQ(f.api(http::verb::post, "/channels/" + std::to_string(id) + "/messages", "c",
                  {{"content", ""}, {"ciphertext", "TUxTIQ=="}})
                .status,
            403u);
  EXPECT_EQ(f.api(http::verb::delete_, conv + "/members/me", "c").status, 403u);
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body)[0]["members"], Json::array({1, 2}));
  // A commit may no longer add the leaver's devices.
  EXPECT_EQ(f.api(http::verb::post, conv + "/commits", "a",
                  {{"device", f.device["a"]}, {"epoch", 1}, {"commit", "Q0M="}, {"welcome", "V0I="}, {"added", {f.device["c"]}}})
                .status,
            400u);

  // The last member out ends the conversation.
  ASSERT_EQ(f.api(http::verb::delete_, conv + "/members/me", "b").status, 204u);
  ASSERT_EQ(f.api(http::verb::delete_, conv + "/members/me", "a").status, 204u);
  // 404 where Carol got 403: with its last member the conversation itself is gone, not just the
  // access to it.
  EXPECT_EQ(f.api(http::verb::get, conv + "/commits", "a").status, 404u);
  EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body), Json::array());
}

// The members' devices hear of a new device of one of them at once, and
// add it, instead of at their next connection.
TEST(TestServerConversations, ANewDeviceIsAnnouncedInItsUsersConversations) {
  Fixture f;
  const uint64_t id = f.create_with_bob_and_carol();
  Gateway alice(f.server.port(), "a"), bob(f.server.port(), "b"), dave(f.server.port(), "d");
  ASSERT_TRUE(wait_sessions(f.server, 3));
  // Bob's second device, registered while the sessions are open. It gets no place in the group
  // here; the members are only told that there is something to add.
  f.register_device("b", "TmV1", {"S1BD"});
  // The event has the type of a creation although the conversation is already known, and Bob as
  // its actor. The record is unchanged, with epoch 1, because no commit has added the device yet.
  const Json announced{{"type", "conversation_created"},
                       {"actor", 2},
                       {"conversation", {{"id", id}, {"members", {1, 2, 3}}, {"epoch", 1}}}};
  EXPECT_EQ(event_of(alice), announced);
  // Bob's own session hears of it as well, so a device he already uses can do the adding.
  EXPECT_EQ(event_of(bob), announced);
  f.expect_nothing_before_marker(dave, 4);
  f.register_device("d", "RGF2ZQ==", {"S1BE"});  // in no conversation
  // Alice's next frame being the marker also shows that Bob's device was announced to her only
  // once.
  f.expect_nothing_before_marker(alice, 1);
  f.expect_nothing_before_marker(dave, 4);
}

// A user who is no longer on the server is no longer a member, so that the
// remaining members' devices never add the user's devices back.
TEST(TestServerConversations, BannedAndDeletedUsersLeaveTheirConversations) {
  struct Case {
    const char* name;
    http::verb method;
    std::string path;
    std::string token;
    Json body;
  };
  // Two ways off the server with one expected outcome: Alice bans user 2, or Bob deletes his own
  // account with his password.
  const Case cases[] = {
      {"banned", http::verb::put, "/bans/2", "a", {{"reason", nullptr}}},
      {"account deleted", http::verb::delete_, "/users/@me", "b", {{"password", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row, because the row before has already removed Bob.
    Fixture f;
    const uint64_t id = f.create_with_bob_and_carol();
    ASSERT_EQ(f.api(c.method, c.path, c.token, c.body).status, 204u);
    EXPECT_EQ(Json::parse(f.api(http::verb::get, "/conversations", "a").body)[0]["members"], Json::array({1, 3}));
    // The fixture still remembers the id of Bob's device. A commit that names it has to fail now,
    // or a remaining member could bring him back into the group.
    EXPECT_EQ(f.api(http::verb::post, "/conversations/" + std::to_string(id) + "/commits", "a",
                    {{"device", f.device["a"]}, {"epoch", 1}, {"commit", "Q0M="}, {"welcome", "V0I="}, {"added", {f.device["b"]}}})
                  .status,
              400u);
  }
}

TEST(TestServerConversations, SeededConversationsAreServedPerUser) {
  // The conversation joins Alice and Dave, so Bob is the outsider here. The server is started
  // directly because Fixture has a fixed seed, and the paths below therefore spell out the /api/v1
  // that Fixture::api would add.
  Json seed = four_users();
  seed["snapshot"]["conversations"] = {{{"id", 7000}, {"members", {1, 4}}, {"title", "alt"}, {"epoch", 3}}};
  TestServer server({.seed = seed});
  Gateway alice(server.port(), "a"), bob(server.port(), "b");
  // Title and epoch 3 are served just as seeded, although no commits were posted to reach that
  // epoch.
  EXPECT_EQ(alice.ready["snapshot"]["conversations"],
            (Json{{{"id", 7000}, {"members", {1, 4}}, {"title", "alt"}, {"epoch", 3}}}));
  EXPECT_EQ(bob.ready["snapshot"]["conversations"], Json::array());
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/conversations/7000/commits", {}, "b").status, 403u);
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/channels/7000/messages", {}, "b").status, 403u);
  // Dave is a seeded member, so the path that gave Bob 403 answers him with 200.
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/conversations/7000/commits", {}, "d").status, 200u);
}

}  // namespace
