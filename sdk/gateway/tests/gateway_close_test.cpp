// How a gateway connection ends: close codes, size limits, frames out of
// place and aborting.
#include "sdk/gateway/tests/gateway_support.hpp"

namespace orvanta::gateway::test {
namespace {

TEST(GatewayLoop, HowTheConnectionEnds) {
  struct Row {
    const char* name;
    std::function<asio::awaitable<void>(ServerWs&)> end;
    gateway_event::Closed expect;
  };
  auto close = [](websocket::close_reason r) {
    return [r](ServerWs& ws) -> asio::awaitable<void> {
      beast::error_code ec;
      co_await ws.async_close(r, asio::redirect_error(asio::use_awaitable, ec));
    };
  };
  std::vector<Row> rows = {
      {"4007 with reason", close(cr(4007, "R")), {4007, "R"}},
      {"1000 without reason", close(cr(1000, "")), {1000, ""}},
      {"4001", close(cr(4001, "abgemeldet")), {4001, "abgemeldet"}},
      {"close frame without body", close(websocket::close_reason{}), {std::nullopt, ""}},
      {"stream ends",
       [](ServerWs& ws) -> asio::awaitable<void> {
         beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
         co_return;
       },
       {std::nullopt, "Verbindung getrennt"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeGateway* gp = nullptr;
    FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
      co_await gp->handshake(ws);
      co_await row.end(ws);
    });
    gp = &g;
    with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
      auto events = co_await collect(s);
      CO_ASSERT_EQ(events.size(), 1u);
      auto& closed = std::get<gateway_event::Closed>(events[0]);
      EXPECT_EQ(closed.code, row.expect.code);
      EXPECT_EQ(closed.reason, row.expect.reason);
      // Nothing follows the Closed event: the queue reports its end instead
      // of waiting, and the outgoing queue takes nothing more.
      auto after = co_await s.events.receive();
      EXPECT_FALSE(after.has_value());
      ClientMessage leave = client_message::LeaveVoice{};
      bool sent = co_await s.outgoing.send(std::move(leave));
      EXPECT_FALSE(sent);
      EXPECT_FALSE(s.outgoing.try_send(client_message::LeaveVoice{}));
      co_await sleep(1ms);
      EXPECT_TRUE(s.task.finished());
    });
  }
}

// A single frame may carry 16 MiB and a message 64 MiB, however it is cut
// into frames; anything larger ends the connection with the WebSocket
// client's error, and nothing of it is queued. (Binary messages count the
// same and spare the test decoding the largest ones.)
TEST(GatewayLoop, FrameAndMessageSizeLimits) {
  struct Row {
    const char* name;
    std::vector<std::size_t> frames;
    std::optional<std::string> refused;  // the Closed reason; absent: accepted
    bool binary = false;                 // accepted binary: skipped, the connection stays
  };
  const std::vector<Row> rows = {
      {"one frame of 16 MiB", {16 * kMiB}, std::nullopt},
      {"one frame of 16 MiB + 1", {16 * kMiB + 1}, kFrameTooBig},
      {"20 MiB in two frames of 10 MiB", {10 * kMiB, 10 * kMiB}, std::nullopt},
      {"small frame, then one of 16 MiB + 1", {100, 16 * kMiB + 1}, kFrameTooBig},
      {"binary, one frame of 16 MiB + 1", {16 * kMiB + 1}, kFrameTooBig, true},
      {"binary, 64 MiB in four frames of 16 MiB", {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB}, std::nullopt, true},
      {"64 MiB + 1 in five frames", {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 1}, kMessageTooBig},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeGateway* gp = nullptr;
    FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
      co_await gp->handshake(ws);
      std::size_t size = 0;
      for (auto f : row.frames) size += f;
      const std::string big =
          padded(R"({"op":"dispatch","d":{"seq":1,"event":{"type":"member_left","user":5}})", "", size);
      co_await send_frames(ws, big, row.frames, row.binary);
      co_await send(ws, dispatch(2));
      beast::error_code ec;
      co_await ws.async_close(cr(4000, "fertig"), asio::redirect_error(asio::use_awaitable, ec));
    });
    gp = &g;
    with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
      auto events = co_await collect(s);
      if (row.refused) {
        CO_ASSERT_EQ(events.size(), 1u);
        auto& closed = std::get<gateway_event::Closed>(events[0]);
        EXPECT_EQ(closed.code, std::nullopt);
        EXPECT_EQ(closed.reason, *row.refused);
      } else {
        std::vector<std::uint64_t> seqs;
        for (const auto& e : events)
          if (auto* d = std::get_if<gateway_event::Dispatch>(&e)) seqs.push_back(d->seq);
        const std::vector<std::uint64_t> expected = row.binary ? std::vector<std::uint64_t>{2}
                                                               : std::vector<std::uint64_t>{1, 2};
        EXPECT_EQ(seqs, expected);
        CO_ASSERT_TRUE(!events.empty());
        EXPECT_EQ(std::get<gateway_event::Closed>(events.back()).code, 4000);
      }
    });
  }
}

// A message written while the server's close frame is being answered fails
// in the WebSocket layer; the connection still ends with the close frame's
// code and reason, which decide whether the session reconnects.
TEST(GatewayLoop, CloseFrameOutranksAWriteItAborted) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 60'000);
    // A close frame 4001 "abgemeldet", and the TCP connection kept open, so
    // the client stays in its closing handshake for a while.
    const std::string frame = std::string("\x88\x0c\x0f\xa1", 4) + "abgemeldet";
    beast::error_code ec;
    co_await asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_await sleep(300ms);
    beast::get_lowest_layer(ws).socket().close(ec);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(100ms);
    ClientMessage leave = client_message::LeaveVoice{};
    co_await s.outgoing.send(std::move(leave));
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 1u);
    auto& closed = std::get<gateway_event::Closed>(events[0]);
    EXPECT_EQ(closed.code, 4001);
    EXPECT_EQ(closed.reason, "abgemeldet");
  });
}

TEST(GatewayLoop, MessagesOutOfPlaceAreLoggedAndSkipped) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  DebugLines lines;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    co_await send(ws, "garbage");
    co_await send(ws, R"({"op":"nope","d":{}})");
    co_await send(ws, R"({"op":"resync"})");
    co_await send(ws, R"({"op":"heartbeat_ack"})");
    co_await send(ws, R"({"op":"invalid_session","d":{"reason":"alt"}})");
    co_await send(ws, hello(7));
    co_await send(ws, R"({"d":{"seq":3,"event":{"user":5,"type":"member_left"}},"op":"dispatch"})");
    co_await send(ws, R"(["resync",{"snapshot":)" + kSnapshot + "}]");
    co_await send(ws, R"({"op":"voice","d":{"kind":"moved","channel":4,"to":5}})");
    beast::error_code ec;
    co_await ws.async_close(cr(4000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<gateway_event::Dispatch>(events[0]).seq, 3u);
    EXPECT_EQ(std::get<gateway_event::Resync>(events[1]).snapshot->name, "S");
    EXPECT_TRUE(std::holds_alternative<gateway_event::Voice>(events[2]));
    EXPECT_EQ(std::get<gateway_event::Closed>(events[3]).code, 4000);
  });
  auto l = lines.get();
  ASSERT_EQ(l.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l[i].starts_with("Gateway: unlesbare Nachricht: ")) << l[i];
  EXPECT_EQ(l[2], "Gateway: unlesbare Nachricht: missing field `d` at line 1 column 15");
  EXPECT_EQ(l[3], "Gateway: Sitzung beendet: alt");
  EXPECT_EQ(l[4], "Gateway: unerwartet Hello { protocol_version: 1, heartbeat_interval_ms: 7 }");
}

// A session that is aborted takes its connection down at once, even while
// the server says nothing and no heartbeat is due.
TEST(GatewayLoop, AbortClosesTheConnectionAtOnce) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 60'000);
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(10ms);
    EXPECT_FALSE(g.ended);
    s.task.abort();
    while (!g.ended) co_await sleep(5ms);
    co_await sleep(5ms);
    EXPECT_TRUE(s.task.finished());
  });
  EXPECT_EQ(g.count(R"({"op":"heartbeat")"), 0u);
}

}  // namespace
}  // namespace orvanta::gateway::test
