// The gateway client against the fake community server's gateway.
#include "sdk/gateway/gateway.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvanta::gateway {
namespace {

namespace asio = boost::asio;
using testkit::TestServer;

// One user with id 1 and the token "tok", plus a snapshot holding just the members that its record
// description leaves unmarked. The empty lists are spelled array() because a bare pair of braces
// would not give an empty JSON array.
nlohmann::json seed() {
  return {{"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}},
          {"snapshot",
           {{"name", "S"}, {"owner", 1}, {"roles", nlohmann::json::array()}, {"categories", nlohmann::json::array()},
            {"channels", nlohmann::json::array()}, {"members", nlohmann::json::array()},
            {"voice_states", nlohmann::json::array()}}}};
}

// Spawns the operation and turns the context by hand until its future is ready. Whatever else is
// queued, such as the gateway task, moves on only during such calls.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Runs only until the result is there: the gateway task keeps the context busy.
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // A context that ran out of work stays stopped, and run_one_for would then return at once
  // without running anything; restart makes repeated calls on the same context possible.
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::seconds(1));
  // Rethrows here if the operation ended with an exception.
  return f.get();
}

api::ApiClient client(const TestServer& server, std::string token) {
  api::ApiClient c;
  c.base_url = server.http_url();
  c.token = std::move(token);
  return c;
}

// The handshake is checked through the frames the server recorded, then a push and a close are
// read back as events in that order.
TEST(GatewayTestServer, SessionPushAndClose) {
  TestServer server({.base_path = "/team", .seed = seed()});
  asio::io_context io;
  auto session = run(io, connect_gateway(client(server, "tok"), kDefaultIntents));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->user, UserId(1));
  auto frames = server.control("GET", "/gateway/frames");
  ASSERT_EQ(frames.size(), 1u);
  // The text is compared exactly, so member order counts; 511 is how kDefaultIntents appears on
  // the wire.
  EXPECT_EQ(frames[0]["text"], R"({"op":"identify","d":{"protocol_version":1,"token":"tok","intents":511}})");

  server.control("POST", "/gateway/push",
                 nlohmann::json{{"text", R"({"op":"dispatch","d":{"seq":4,"event":{"type":"member_left","user":5}}})"}});
  // Requested before anything is received: the dispatch must still come out first and the close
  // after it.
  server.control("POST", "/gateway/close", nlohmann::json{{"code", 4007}, {"reason", "R"}});
  auto first = run(io, session->events.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<gateway_event::Dispatch>(*first).seq, 4u);
  auto last = run(io, session->events.receive());
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<gateway_event::Closed>(*last).code, 4007);
  EXPECT_EQ(std::get<gateway_event::Closed>(*last).reason, "R");
}

// wss:// with the test CA as the extra root: the same session over TLS; the
// server name must match the certificate.
TEST(GatewayTestServer, SessionOverTls) {
  TestServer server({.base_path = "/team", .tls = true, .seed = seed()});
  asio::io_context io;
  api::ApiClient c;
  c.base_url = server.https_url();
  c.token = "tok";
  GatewayOptions options;
  // The test server's certificate comes from its own CA, which has to be added as a root for the
  // handshake to pass.
  options.extra_root_pem = server.ca_pem();
  auto session = run(io, connect_gateway(c, kDefaultIntents, options));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->user, UserId(1));
  server.control("POST", "/gateway/push",
                 nlohmann::json{{"text", R"({"op":"dispatch","d":{"seq":4,"event":{"type":"member_left","user":5}}})"}});
  server.control("POST", "/gateway/close", nlohmann::json{{"code", 4001}, {"reason", "abgemeldet"}});
  auto first = run(io, session->events.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<gateway_event::Dispatch>(*first).seq, 4u);
  auto last = run(io, session->events.receive());
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<gateway_event::Closed>(*last).code, 4001);
  EXPECT_EQ(std::get<gateway_event::Closed>(*last).reason, "abgemeldet");

  // The options still carry the CA, so the host name is what differs from the session that worked
  // above.
  c.base_url = server.https_url("127.0.0.1");  // not a name in the certificate
  auto wrong = run(io, connect_gateway(c, kDefaultIntents, options));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), api::ClientError::Kind::Gateway);
}

// Each refusal comes back as an error result whose display text is compared. The first has a wrong
// token, the second a good token and a differing protocol version.
TEST(GatewayTestServer, HandshakeRefusals) {
  TestServer server({.seed = seed()});
  asio::io_context io;
  auto r = run(io, connect_gateway(client(server, "wrong"), kDefaultIntents));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Gateway hat die Sitzung abgelehnt: Token ungültig");

  // From here on the server announces version 2; the token below is valid, which leaves the
  // version as the reason for refusal.
  server.control("PUT", "/gateway/config", nlohmann::json{{"protocol_version", 2}});
  r = run(io, connect_gateway(client(server, "tok"), kDefaultIntents));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unerwartete Antwort vom Server: Server spricht Protokoll v2, Client v1");
}

}  // namespace
}  // namespace orvanta::gateway
