// The gateway client's handshake against a scripted in-process server: the
// address, identify and ready, and every way the handshake fails.
#include "sdk/gateway/tests/gateway_support.hpp"

namespace orvanta::gateway::test {
namespace {

// The scheme maps https to wss and http to ws. Port, path and the brackets of an IPv6 address are
// kept, even port 80, which ws implies anyway, and "/gateway" goes after the path.
TEST(GatewayUrl, FromBaseUrl) {
  EXPECT_EQ(gateway_url("https://h.example:8443/srv"), "wss://h.example:8443/srv/gateway");
  EXPECT_EQ(gateway_url("http://10.0.0.1"), "ws://10.0.0.1/gateway");
  EXPECT_EQ(gateway_url("http://[::1]:80/a/b"), "ws://[::1]:80/a/b/gateway");
}

TEST(GatewayHandshake, WithoutTokenFailsAtOnce) {
  asio::io_context io;
  api::ApiClient c;
  // Only the address is set, no token. The expected text speaks of the missing login and not of a
  // failed connection, so the token has to be checked before the address matters.
  c.base_url = "http://127.0.0.1:1";
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(c, kDefaultIntents);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().display(), "nicht angemeldet");
    }
  });
}

TEST(GatewayHandshake, Failures) {
  using K = ClientError::Kind;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    K kind;
    std::string text;
    // When false, text is only the start of the message: the printed Ready goes on with the whole
    // snapshot.
    bool exact = true;
    // Whether the client got as far as identify. It does so only after a hello it accepts, so a
    // hello with protocol 2 counts as not sent.
    bool identify_sent = true;
  };
  // A close frame before ready gives SessionRejected with the frame's reason, whatever its code
  // and even without one, while a connection that just drops gives UnexpectedResponse. A message
  // that is valid but out of turn is named in the text after what was awaited, "statt Hello" or
  // "statt Ready". Column 15 in the unreadable row is the closing brace of the 15 characters in
  // {"op":"resync"}, where the missing field is noticed.
  const std::vector<Row> rows = {
      {"ready first", {say(kReady), kDrain}, K::UnexpectedResponse,
       "statt Hello: Ready { user: UserId(5), snapshot: ", false, false},
      {"invalid_session first", {say(R"({"op":"invalid_session","d":{"reason":"x\"y"}})"), kDrain},
       K::UnexpectedResponse, R"(statt Hello: InvalidSession { reason: "x\"y" })", true, false},
      {"protocol 2", {say(hello(10000, 2)), kDrain}, K::UnexpectedResponse,
       "Server spricht Protokoll v2, Client v1", true, false},
      {"invalid_session after identify",
       {say(hello()), kRead, say(R"({"op":"invalid_session","d":{"reason":"Token ungültig"}})"), kDrain},
       K::SessionRejected, "Token ungültig"},
      {"heartbeat_ack before ready", {say(hello()), kRead, say(R"({"op":"heartbeat_ack"})"), kDrain},
       K::UnexpectedResponse, "statt Ready: HeartbeatAck"},
      {"dispatch before ready", {say(hello()), kRead, say(dispatch(1)), kDrain}, K::UnexpectedResponse,
       "statt Ready: Dispatch { seq: 1, event: MemberLeft { user: UserId(5) } }"},
      {"second hello", {say(hello()), kRead, say(hello(5)), kDrain}, K::UnexpectedResponse,
       "statt Ready: Hello { protocol_version: 1, heartbeat_interval_ms: 5 }"},
      {"close 4001 before hello", {close_with(4001, "weg")}, K::SessionRejected, "weg", true, false},
      {"close 1001 before hello", {close_with(1001, "bye")}, K::SessionRejected, "bye", true, false},
      {"empty close before hello", {close_with(std::nullopt)}, K::SessionRejected, "", true, false},
      {"close 1000 after identify", {say(hello()), kRead, close_with(1000)}, K::SessionRejected, ""},
      {"unreadable text", {say(R"({"op":"resync"})"), kDrain}, K::UnexpectedResponse,
       "missing field `d` at line 1 column 15", true, false},
      {"connection dropped", {kDrop}, K::UnexpectedResponse, "Verbindung geschlossen", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    // The handler needs the gateway it is passed to, which does not exist yet at that point. It
    // goes through this pointer instead, which has to be set before run() lets a client connect.
    FakeGateway* gp = nullptr;
    // Declared before g, because the handler keeps a reference to it and plays from it while the
    // connection lasts.
    const std::vector<Step> steps = row.steps;
    FakeGateway g(io, [&gp, &steps](ServerWs& ws) { return play(*gp, ws, steps); });
    gp = &g;
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await connect_gateway(g.client(), kDefaultIntents);
      EXPECT_FALSE(r);
      // There is no error to look at in a success. The ASSERT macros of GoogleTest cannot do this
      // here, as they leave with a plain return, which a coroutine does not allow.
      if (r) co_return;
      EXPECT_EQ(r.error().kind(), row.kind);
      if (row.exact) {
        EXPECT_EQ(r.error().text(), row.text);
      } else {
        EXPECT_TRUE(r.error().text().starts_with(row.text)) << r.error().text();
      }
    });
    EXPECT_EQ(g.count(R"({"op":"identify")"), row.identify_sent ? 1u : 0u);
  }
}

TEST(GatewayHandshake, DeadlineCoversConnectingAndWaiting) {
  // hello, then nothing.
  {
    asio::io_context io;
    FakeGateway* gp = nullptr;
    FakeGateway g(io, [&gp](ServerWs& ws) -> asio::awaitable<void> {
      co_await send(ws, hello());
      co_await gp->drain(ws);
    });
    gp = &g;
    run(io, [&]() -> asio::awaitable<void> {
      // The identify goes unanswered, so the time runs out while waiting for ready. 200 ms
      // replaces the default of 15 s.
      auto r = co_await connect_gateway(g.client(), kDefaultIntents, GatewayOptions{200ms});
      EXPECT_FALSE(r);
      if (!r) {
      EXPECT_EQ(r.error().display(), "Gateway: Server antwortet nicht");
    }
    });
  }
  // A listener that never accepts: TCP connects, the upgrade is never answered.
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port, read back below. The system completes TCP
    // connections for a listening socket even if nobody accepts them, so this has to stay open
    // during the run; once closed, the connection would be refused and the deadline never reached.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    api::ApiClient c;
    c.base_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    c.token = "t";
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await connect_gateway(c, kDefaultIntents, GatewayOptions{200ms});
      EXPECT_FALSE(r);
      if (!r) {
      EXPECT_EQ(r.error().display(), "Gateway: Server antwortet nicht");
    }
    });
  }
}

TEST(GatewayHandshake, RefusedConnectionIsAGatewayError) {
  asio::io_context io;
  std::uint16_t port;
  {
    // Binding finds a free port, and the end of the block closes the listener again, so that the
    // connection below meets a port where nobody listens.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  api::ApiClient c;
  c.base_url = "http://127.0.0.1:" + std::to_string(port);
  c.token = "t";
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(c, kDefaultIntents);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Gateway);
    }
  });
}

// With the product's own settings (15 s deadline, 256/64 queues): the exact
// identify frame, the user and the snapshot; pings and binary frames before
// hello are skipped.
TEST(GatewayHandshake, IdentifyAndReady) {
  EXPECT_EQ(GatewayOptions{}.handshake_deadline, 15s);
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&gp](ServerWs& ws) -> asio::awaitable<void> {
    beast::error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    // Beast keeps this setting for later writes on the stream, until it is set again.
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), asio::redirect_error(asio::use_awaitable, ec));
    co_await gp->handshake(ws);
    co_await gp->drain(ws);
  });
  gp = &g;
  run(io, [&]() -> asio::awaitable<void> {
    // The raw literal is the token t"k\ü. In the identify frame the quote and the backslash must
    // be escaped, while ü stays as it is.
    auto r = co_await connect_gateway(g.client(R"(t"k\ü)"), kDefaultIntents);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->user, UserId(5));
    CO_ASSERT_TRUE(r->snapshot);
    EXPECT_EQ(r->snapshot->name, "S");
    EXPECT_FALSE(r->task.finished());
  });
  // The frames are looked at after run() has returned; here, outside the coroutine, a plain ASSERT
  // works.
  ASSERT_FALSE(g.frames.empty());
  EXPECT_EQ(g.frames[0], R"({"op":"identify","d":{"protocol_version":1,"token":"t\"k\\ü","intents":511}})");
  EXPECT_TRUE(g.ended);  // the session was dropped: the connection went with it
}

// A ready message over the limits fails the handshake with a transport
// error, not with a partial snapshot. Moving 64 MiB can take long on a busy
// machine: neither the handshake deadline nor the guard is what is tested.
TEST(GatewayHandshake, OversizedReadyIsRefused) {
  GatewayOptions unhurried;
  unhurried.handshake_deadline = std::chrono::minutes(10);
  struct Row {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> frames;
    std::string text;
  };
  // The frames of a row must add up to its size: four times 16 MiB and 1 byte make 67108865. There
  // no single frame is over the frame limit, so the refusal can only come from the message limit,
  // and the two texts tell which one applied.
  const std::vector<Row> rows = {
      {"one frame of 16 MiB + 1", kMaxFrameBytes + 1, {kMaxFrameBytes + 1}, kFrameTooBig},
      {"64 MiB + 1 in frames of 16 MiB", kMaxMessageBytes + 1, {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 1},
       kMessageTooBig},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeGateway* gp = nullptr;
    FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
      // The handshake is played by hand so that the oversized message takes the place of the usual
      // ready; the identify is read first, as ready answers it.
      co_await send(ws, hello());
      co_await gp->read(ws);
      const std::string big = padded(R"({"op":"ready","d":{"user":5,"snapshot":)" + kSnapshot + "}", "", row.size);
      co_await send_frames(ws, big, row.frames);
      co_await gp->drain(ws);
    });
    gp = &g;
    run(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await connect_gateway(g.client(), kDefaultIntents, unhurried);
          EXPECT_FALSE(r);
          if (!r) {
            // Kind Gateway marks a transport error, unlike the UnexpectedResponse for a message
            // that arrived whole but did not fit. display() puts "Gateway: " before the text.
            EXPECT_EQ(r.error().kind(), ClientError::Kind::Gateway);
            EXPECT_EQ(r.error().display(), "Gateway: " + row.text);
          }
        },
        std::chrono::minutes(10));
    // The failed handshake must also take the connection down, or the server would still be
    // draining it.
    EXPECT_TRUE(g.ended);
  }
}

}  // namespace
}  // namespace orvanta::gateway::test
