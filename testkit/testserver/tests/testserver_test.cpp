// The fake server itself: routing below the base path, recording, scripted
// replies, the TLS probe on the plain port and the authentication rules the
// client tests rely on.
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/testserver/tests/raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using orvanta::testkit::TestServer;
using orvanta::testkit::TestServerOptions;
using Json = nlohmann::json;

using orvanta::testkit::raw::call;

TEST(TestServer, ServesInstanceBelowBasePathAndRecordsRequests) {
  TestServer server({.base_path = "/team", .seed = Json{{"instance", {{"name", "Werkbank"}}}}});
  // The encoded slash in the query must come through undecoded; the records below are compared
  // with this exact text.
  auto a = call(server.port(), http::verb::get, "/team/api/v1/instance?invite=a%2Fb");
  ASSERT_EQ(a.status, 200u);
  Json j = Json::parse(a.body);
  EXPECT_EQ(j["name"], "Werkbank");
  EXPECT_EQ(j["protocol_version"], 1);
  // The seed has no invites, so any code is reported as invalid while the request itself still
  // succeeds.
  EXPECT_EQ(j["invite"], "invalid");
  // The same path without the base is not found, yet it is recorded, which makes two records
  // below.
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/instance").status, 404u);

  Json recs = server.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["method"], "GET");
  EXPECT_EQ(recs[0]["target"], "/team/api/v1/instance?invite=a%2Fb");
  EXPECT_EQ(recs[0]["path"], "/team/api/v1/instance");
  EXPECT_EQ(recs[0]["query"], "invite=a%2Fb");
  // call opens a connection for each request, so two requests mean two accepts.
  EXPECT_EQ(server.state()["accepts"], 2);
}

TEST(TestServer, CountedUploadsAndThePublishedSizeLimit) {
  // The limit sits in the seeded snapshot settings. It is inclusive: 5 bytes are accepted, 6 give
  // 413.
  const Json seed = {{"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}},
                     {"snapshot", {{"settings", {{"upload", {{"max_file_size", 5}}}}}}}};
  TestServer server({.seed = seed});
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/files", "12345", "tok").status, 201u);
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/files", "123456", "tok").status, 413u);
  // With count_body the record keeps the body's length and hash in place of its bytes, so "abc"
  // shows up as an empty body of size 3. The reply is the script's own, id 9.
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"count_body", true}, {"status", 201},
                 {"body", {{"id", 9}}}});
  auto counted = call(server.port(), http::verb::post, "/api/v1/files", "abc", "tok");
  EXPECT_EQ(counted.status, 201u);
  EXPECT_EQ(Json::parse(counted.body), (Json{{"id", 9}}));
  Json last = server.requests().back();
  EXPECT_EQ(last["body"], "");
  EXPECT_EQ(last["body_size"], 3);
  EXPECT_EQ(last["body_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TestServer, ScriptedRepliesOverrideRoutesAndExpire) {
  TestServer server;
  // With times set to 1 the first matching request uses the script up, and the second GET reaches
  // the real route and gets 200.
  server.script({{"method", "GET"}, {"path", "/api/v1/instance"}, {"status", 502}, {"body", "<html>"}, {"times", 1}});
  // Without a method it matches any, here DELETE; without times it lasts until cleared. The star
  // also spans slashes, so "7/y" matches.
  server.script({{"path", "/api/v1/x/*"}, {"status", 204}});
  auto first = call(server.port(), http::verb::get, "/api/v1/instance");
  EXPECT_EQ(first.status, 502u);
  EXPECT_EQ(first.body, "<html>");
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/instance").status, 200u);
  EXPECT_EQ(call(server.port(), http::verb::delete_, "/api/v1/x/7/y").status, 204u);
  server.clear_scripts();
  // No route lies behind the scripted path, so once the scripts are cleared the same call gives
  // 404.
  EXPECT_EQ(call(server.port(), http::verb::delete_, "/api/v1/x/7/y").status, 404u);
}

// Requests that race each other are held until all have arrived, then the
// server answers each itself (the script's own reply is not used).
TEST(TestServer, PassingScriptHoldsRequestsUntilAllHaveArrived) {
  TestServer server({.seed = Json{{"instance", {{"name", "Werkbank"}}}}});
  // The status 500 is there to be noticed: if the script's reply were used despite "pass", the
  // checks for 200 below would fail.
  server.script({{"method", "GET"}, {"path", "/api/v1/instance"}, {"status", 500}, {"pass", true}, {"gather", 2},
                 {"delay_ms", 20000}, {"times", 2}});
  // Atomic because it is read while the thread may be writing it. The answer itself needs no lock,
  // as it is read only after join.
  std::atomic<bool> first_done{false};
  orvanta::testkit::raw::Answer first;
  std::thread t([&] {
    first = call(server.port(), http::verb::get, "/api/v1/instance");
    first_done = true;
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has shown that the first request arrived. The pause gives a premature answer
  // time to come back, so that the check below means held and not merely slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(first_done.load());
  // The second arrival completes the group of two and releases both requests.
  auto second = call(server.port(), http::verb::get, "/api/v1/instance");
  t.join();
  // The seeded name in both bodies proves that the real route answered, not the script.
  for (const auto* a : {&first, &second}) {
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(Json::parse(a->body)["name"], "Werkbank");
  }
  // Used up: the next one is neither held nor scripted.
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/instance").status, 200u);
  // Held requests are recorded like others, so two held and one plain make three.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(TestServer, RecordsRawBodyBytes) {
  TestServer server;
  // The user name is one non-ASCII character, two bytes in UTF-8. The login's result does not
  // matter here, only what was recorded.
  call(server.port(), http::verb::post, "/api/v1/auth/login", "{\"username\":\"\xc3\xa4\",\"password\":\"p\"}");
  Json recs = server.requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["body"], "{\"username\":\"\xc3\xa4\",\"password\":\"p\"}");
  // The base64 form pins the exact bytes, whatever the JSON text around the record does with
  // escapes.
  EXPECT_EQ(recs[0]["body_base64"], "eyJ1c2VybmFtZSI6IsOkIiwicGFzc3dvcmQiOiJwIn0=");
}

TEST(TestServer, SurvivesTlsProbeOnPlainPort) {
  TestServer server;
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // Raw bytes in place of an HTTP request are enough here, so the test needs no TLS library.
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
    asio::write(socket, asio::buffer(hello));
    char c;
    boost::system::error_code ec;
    // Blocks until the server reacts. A single byte of answer would leave ec clear and fail the
    // check.
    socket.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);  // closed without an answer
  }
  // The listener must have outlived the probe, and this request also supplies the later connection
  // number compared below.
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/instance").status, 200u);
  Json state = server.state();
  EXPECT_EQ(state["tls_probes"], 1);
  ASSERT_EQ(state["tls_probe_log"].size(), 1u);
  // The probe's connection came before the request's.
  EXPECT_LT(state["tls_probe_log"][0]["connection"].get<uint64_t>(),
            server.requests()[0]["connection"].get<uint64_t>());
}

TEST(TestServer, UnknownPathIs404WithoutBodyAndWrongMethod405) {
  TestServer server;
  auto missing = call(server.port(), http::verb::get, "/api/v1/nothing/here");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  // The path exists but not for this method, so it is 405 and not the 404 above.
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v1/instance").status, 405u);
}

// One registration attempt: the instance settings to seed, the body to send, and the expected
// status and error code.
struct RegisterCase {
  const char* name;
  Json instance;
  Json body;
  unsigned status;
  const char* code;  // nullptr: success
};

TEST(TestServer, RegistrationFollowsJoinPolicy) {
  // Each refusal has its own code, as several share status 403 and the status alone could not tell
  // them apart.
  const RegisterCase cases[] = {
      {"open", {{"join_policy", "open"}}, {{"username", "n"}, {"password", "p"}}, 200, nullptr},
      {"name taken", {{"join_policy", "open"}}, {{"username", "alice"}, {"password", "p"}}, 409, "conflict"},
      {"invite missing", {{"join_policy", "invite"}}, {{"username", "n"}, {"password", "p"}}, 403, "invite_invalid"},
      {"invite ok", {{"join_policy", "invite"}}, {{"username", "n"}, {"password", "p"}, {"invite", "GOOD"}}, 200, nullptr},
      {"invite expired", {{"join_policy", "invite"}}, {{"username", "n"}, {"password", "p"}, {"invite", "OLD"}}, 403,
       "invite_expired"},
      {"password wrong", {{"join_policy", "password"}, {"server_password", "s"}},
       {{"username", "n"}, {"password", "p"}, {"server_password", "x"}}, 403, "server_password_wrong"},
      {"setup token needed", {{"setup_required", true}, {"setup_token", "T"}}, {{"username", "n"}, {"password", "p"}},
       403, "setup_token_required"},
      {"setup token wrong", {{"setup_required", true}, {"setup_token", "T"}},
       {{"username", "n"}, {"password", "p"}, {"setup_token", "U"}}, 403, "setup_token_invalid"},
      {"closed", {{"registration_closed", true}}, {{"username", "n"}, {"password", "p"}}, 403, "registration_closed"},
  };
  TestServer server;
  for (const auto& c : cases) {
    // Names the case in failure messages, since all cases run through the same lines.
    SCOPED_TRACE(c.name);
    // Seeding again for each case has to drop users registered before: "n" succeeds both in "open"
    // and in "invite ok", and would otherwise be a name already taken the second time.
    server.put_seed({{"instance", c.instance},
                     {"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}}}},
                     {"invites", {{{"code", "GOOD"}}, {{"code", "OLD"}, {"expired", true}}}}});
    auto a = call(server.port(), http::verb::post, "/api/v1/auth/register", c.body.dump());
    EXPECT_EQ(a.status, c.status);
    Json j = Json::parse(a.body);
    // A null code marks success, and it must not reach the comparison as a string.
    if (c.code) {
      EXPECT_EQ(j["code"], c.code);
    } else {
      EXPECT_TRUE(j["token"].is_string());
      EXPECT_TRUE(j["user"].is_number_unsigned());
    }
  }
}

TEST(TestServer, LoginLogoutAndSetupCheck) {
  // The seeded user has no token, so one has to come from a login. Login works although setup is
  // still required.
  TestServer server({.seed = Json{{"users", {{{"id", 5}, {"username", "bo"}, {"password", "pw"}}}},
                                  {"instance", {{"setup_required", true}, {"setup_token", "S"}}}}});
  auto bad = call(server.port(), http::verb::post, "/api/v1/auth/login", R"({"username":"bo","password":"x"})");
  EXPECT_EQ(bad.status, 401u);
  EXPECT_EQ(Json::parse(bad.body)["code"], "password_wrong");
  auto ok = call(server.port(), http::verb::post, "/api/v1/auth/login", R"({"username":"bo","password":"pw"})");
  ASSERT_EQ(ok.status, 200u);
  Json j = Json::parse(ok.body);
  EXPECT_EQ(j["user"], 5);
  std::string token = j["token"];
  // The order matters: without a token logout is refused, with it the token is revoked, and the
  // same token is then refused.
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/auth/logout").status, 401u);
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/auth/logout", {}, token).status, 204u);
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/auth/logout", {}, token).status, 401u);

  // Sent without a token: the setup check depends only on the body.
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/setup/check", R"({"setup_token":"S"})").status, 204u);
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/setup/check", R"({"setup_token":"X"})").status, 403u);
}

// Posted messages carry the users named as "<@id>" and whether "@everyone"
// stands as a word of its own, as a real server fills them in.
TEST(TestServer, PostedMessagesCarryTheirMentions) {
  TestServer server({.seed = Json{{"users", {{{"id", 5}, {"username", "bo"}, {"password", "pw"}}}}}});
  auto login = call(server.port(), http::verb::post, "/api/v1/auth/login", R"({"username":"bo","password":"pw"})");
  ASSERT_EQ(login.status, 200u);
  const std::string token = Json::parse(login.body)["token"];
  struct Case {
    std::string text;
    Json mentions;
    bool everyone;
  };
  // A user named twice is listed once, and ids need not belong to a seeded user. In the fourth
  // text "<@12" is never closed, so it is skipped and the scan still finds "<@3>". Letters next to
  // "@everyone" stop it from counting, brackets do not.
  const Case cases[] = {
      {"hallo <@2> und <@7>, <@2>", Json::array({2, 7}), false},
      {"@everyone zum Essen", Json::array(), true},
      {"mail@everyone.example und @everyones", Json::array(), false},
      {"<@> <@x> <@12 <@3>", Json::array({3}), false},
      {"(@everyone)", Json::array(), true},
  };
  for (const auto& c : cases) {
    // Posted in table order, because the results are matched to the cases by index.
    auto posted = call(server.port(), http::verb::post, "/api/v1/channels/10/messages",
                       Json{{"content", c.text}}.dump(), token);
    ASSERT_EQ(posted.status, 201u) << c.text;
  }
  auto page = call(server.port(), http::verb::get, "/api/v1/channels/10/messages", {}, token);
  ASSERT_EQ(page.status, 200u);
  Json list = Json::parse(page.body);
  // Asserted since the loop below indexes cases by the list's size. It also relies on the page
  // returning the oldest message first.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(list[i]["mentions"], cases[i].mentions);
    EXPECT_EQ(list[i]["mention_everyone"], cases[i].everyone);
  }
}

}  // namespace

namespace {

using orvanta::testkit::raw::Gateway;
using orvanta::testkit::raw::wait_sessions;

// Tokens are seeded, so the gateway tests can open sessions without logging in. They rely on alice
// being 1 with token "a" and bob being 2 with token "b".
Json two_users() {
  return {{"users",
           {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"a"}}},
            {{"id", 2}, {"username", "bob"}, {"password", "pw"}, {"tokens", {"b"}}}}},
          {"snapshot", {{"name", "T"}}}};
}

}  // namespace

TEST(TestServerGateway, PushCloseAndDropCanTargetOneUser) {
  TestServer server({.seed = two_users()});
  Gateway alice(server.port(), "a"), bob(server.port(), "b");
  // A push counts the sessions present at that moment, so both must be registered before the
  // numbers below can hold.
  ASSERT_TRUE(wait_sessions(server, 2));
  EXPECT_EQ(server.control("GET", "/gateway")["session_users"], Json::array({1, 2}));

  // The reply counts the sessions reached. The text may be a ready string, as here, or a JSON
  // value, as in the next push.
  EXPECT_EQ(server.control("POST", "/gateway/push", Json{{"text", R"({"nur":"bob"})"}, {"user", 2}})["sessions"], 1);
  EXPECT_EQ(server.control("POST", "/gateway/push", Json{{"text", {{"an", "alle"}}}})["sessions"], 2);
  // Bob reads both in the order they were pushed. Had the first gone to alice too, her only read
  // would return it instead of the second.
  EXPECT_EQ(bob.read(), (Json{{"nur", "bob"}}));
  EXPECT_EQ(bob.read(), (Json{{"an", "alle"}}));
  EXPECT_EQ(alice.read(), (Json{{"an", "alle"}}));  // the targeted text never reached her

  EXPECT_EQ(server.control("POST", "/gateway/close", Json{{"code", 4002}, {"reason", "x"}, {"user", 1}})["sessions"], 1);
  EXPECT_EQ(alice.closed_with(), 4002);
  // The client can see the close before the server has dropped the session from its list, so wait
  // before reading it.
  ASSERT_TRUE(wait_sessions(server, 1));
  EXPECT_EQ(server.control("GET", "/gateway")["session_users"], Json::array({2}));
  // Alice's session is gone, so a drop aimed at her reaches none; without a user it reaches the
  // one left, bob's.
  EXPECT_EQ(server.control("POST", "/gateway/drop", Json{{"user", 1}})["sessions"], 0);
  EXPECT_EQ(server.control("POST", "/gateway/drop")["sessions"], 1);
  EXPECT_EQ(bob.closed_with(), -1);  // no close frame, the connection just ended
}

// A burst longer than a session's outbox arrives whole and in order.
TEST(TestServerGateway, PushOfSeveralTextsSendsEachInOrder) {
  TestServer server({.seed = two_users()});
  Gateway alice(server.port(), "a"), bob(server.port(), "b");
  ASSERT_TRUE(wait_sessions(server, 2));
  Json texts = Json::array();
  for (int i = 0; i < 3000; ++i) texts.push_back(Json{{"n", i}});
  // The count is of sessions, not of texts: 3000 texts to one session still give 1.
  EXPECT_EQ(server.control("POST", "/gateway/push", Json{{"texts", texts}, {"user", 2}})["sessions"], 1);
  // Asserted so that one lost or swapped text stops the test instead of failing for each one after
  // it.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(bob.read(), (Json{{"n", i}}));
  // A text to everyone gives alice something to read; it must be the first thing she gets.
  EXPECT_EQ(server.control("POST", "/gateway/push", Json{{"text", {{"nach", 1}}}})["sessions"], 2);
  EXPECT_EQ(alice.read(), (Json{{"nach", 1}}));  // none of the burst reached her
}

TEST(TestServerGateway, KickAndBanAnnounceThenCloseTheMember) {
  TestServer server({.seed = two_users()});
  Gateway alice(server.port(), "a"), bob(server.port(), "b");
  ASSERT_TRUE(wait_sessions(server, 2));
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/members/2/kick", R"({"reason":"laut"})", "a").status, 204u);
  // The member being kicked gets the event too, ahead of the close. Reading it here also clears
  // the way for closed_with, which looks at one read only.
  for (Gateway* g : {&alice, &bob}) {
    Json d = g->read();
    EXPECT_EQ(d["op"], "dispatch");
    EXPECT_EQ(d["d"]["event"]["type"], "member_kicked");
    EXPECT_EQ(d["d"]["event"]["user"], 2);
    EXPECT_EQ(d["d"]["event"]["actor"], 1);
    EXPECT_EQ(d["d"]["event"]["reason"], "laut");
  }
  EXPECT_EQ(bob.closed_with(), 4007);
  // An unknown member gives 404 for a valid token; the next call has no token and gives 401.
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/members/9/kick", "", "a").status, 404u);
  EXPECT_EQ(call(server.port(), http::verb::post, "/api/v1/members/2/kick", "{}").status, 401u);

  // A kick leaves the token valid, so bob can connect again. The ban further down takes the token
  // away.
  Gateway again(server.port(), "b");
  ASSERT_TRUE(wait_sessions(server, 2));
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v1/bans/2", R"({"reason":null})", "a").status, 204u);
  Json ban = alice.read()["d"]["event"];
  EXPECT_EQ(ban["type"], "member_banned");
  // The creation time cannot be known beforehand, so it is copied from the event itself; the other
  // fields are compared exactly, and the null reason must be present as null.
  EXPECT_EQ(ban["ban"], (Json{{"user", 2}, {"username", "bob"}, {"actor", 1}, {"created_ms", ban["ban"]["created_ms"]},
                              {"reason", nullptr}}));
  EXPECT_EQ(again.read()["d"]["event"]["type"], "member_banned");
  // A different code from the kick's 4007, so a client can tell the two apart.
  EXPECT_EQ(again.closed_with(), 4008);
  // The banned user's token is gone.
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v1/invites", "", "b").status, 401u);
}

TEST(TestServerGateway, RefusedUpgradesAreRecordedAndResetForgetsGatewaySettings) {
  TestServer server({.seed = two_users()});
  server.control("PUT", "/gateway/config", Json{{"refuse", 503}});
  // The refused upgrade makes the handshake throw, so the constructor ends before it reads any
  // frame.
  EXPECT_THROW(Gateway(server.port(), "a"), boost::system::system_error);
  auto records = server.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], "/gateway");
  // A refused upgrade appears among the requests but does not count as accepted.
  EXPECT_EQ(server.control("GET", "/gateway")["accepted"], 0);

  // Lifts the refusal but keeps the seeded users, as alice's token must still work below.
  server.reset();
  {
    Gateway alice(server.port(), "a");  // the default configuration again
    // The one frame is the identify that the Gateway constructor sent.
    EXPECT_EQ(server.control("GET", "/gateway/frames").size(), 1u);
  }
  // Alice's connection has ended with the block, so she sends nothing more that could appear in
  // the emptied records.
  server.reset();
  EXPECT_EQ(server.control("GET", "/gateway/frames"), Json::array());
  EXPECT_EQ(server.requests(), Json::array());
}
