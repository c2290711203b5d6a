// The gateway client against a scripted in-process WebSocket server: the
// handshake and its failures, heartbeats, silence, close codes, skipped
// frames, the queues and aborting.
#include "sdk/gateway/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace orvanta::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<beast::tcp_stream>;
using Script = std::function<asio::awaitable<void>(ServerWs&)>;
using namespace std::chrono_literals;

const std::string kSnapshot =
    R"({"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})";
std::string hello(unsigned interval_ms = 10000, unsigned version = 1) {
  return R"({"op":"hello","d":{"protocol_version":)" + std::to_string(version) + R"(,"heartbeat_interval_ms":)" +
         std::to_string(interval_ms) + "}}";
}
const std::string kReady = R"({"op":"ready","d":{"user":5,"snapshot":)" + kSnapshot + "}}";
std::string dispatch(unsigned seq) {
  return R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":{"type":"member_left","user":5}}})";
}

websocket::close_reason cr(std::uint16_t code, const char* reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason = reason;
  return r;
}

asio::awaitable<void> send(ServerWs& ws, std::string text) {
  ws.text(true);
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A one-connection WebSocket server; records every text frame it reads
// through `read` and whether the client's connection ended.
class FakeGateway {
 public:
  FakeGateway(asio::io_context& io, Script script) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(std::move(script)), asio::detached);
  }

  api::ApiClient client(std::optional<std::string> token = "tok") const {
    api::ApiClient c;
    c.base_url = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    c.token = std::move(token);
    return c;
  }

  // Reads one message; empty optional when the connection ended.
  asio::awaitable<std::optional<std::string>> read(ServerWs& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ended = true;
      co_return std::nullopt;
    }
    frames.push_back(beast::buffers_to_string(buffer.data()));
    co_return frames.back();
  }
  // Reads until the client goes away.
  asio::awaitable<void> drain(ServerWs& ws) {
    for (;;) {
      auto frame = co_await read(ws);
      if (!frame) break;
    }
  }
  // hello, identify, ready.
  asio::awaitable<void> handshake(ServerWs& ws, unsigned interval_ms = 10000) {
    co_await send(ws, hello(interval_ms));
    co_await read(ws);
    co_await send(ws, kReady);
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.starts_with(prefix);
    return n;
  }

  std::vector<std::string> frames;
  bool ended = false;

 private:
  asio::awaitable<void> serve(Script script) {
    beast::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ServerWs ws(std::move(socket));
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await script(ws);
  }

  tcp::acceptor acceptor_;
};

// ASSERT for coroutine bodies.
#define CO_ASSERT_EQ(a, b)  \
  do {                      \
    EXPECT_EQ(a, b);        \
    if (!((a) == (b))) co_return; \
  } while (0)
#define CO_ASSERT_TRUE(a) \
  do {                    \
    EXPECT_TRUE(a);       \
    if (!(a)) co_return;  \
  } while (0)

// Runs `body` to completion (with a generous safety limit).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(20s);
  ASSERT_TRUE(done) << "did not finish";
}

class DebugLines {
 public:
  DebugLines() {
    set_debug_sink([this](std::string_view l) {
      std::lock_guard lock(m_);
      lines_.emplace_back(l);
    });
  }
  ~DebugLines() { set_debug_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------- handshake

TEST(GatewayUrl, FromBaseUrl) {
  EXPECT_EQ(gateway_url("https://h.example:8443/srv"), "wss://h.example:8443/srv/gateway");
  EXPECT_EQ(gateway_url("http://10.0.0.1"), "ws://10.0.0.1/gateway");
  EXPECT_EQ(gateway_url("http://[::1]:80/a/b"), "ws://[::1]:80/a/b/gateway");
}

TEST(GatewayHandshake, WithoutTokenFailsAtOnce) {
  asio::io_context io;
  api::ApiClient c;
  c.base_url = "http://127.0.0.1:1";
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(c, kDefaultIntents);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().display(), "nicht angemeldet");
    }
  });
}

// Server behaviour as data: each step is one action of the fake server.
struct Step {
  enum Kind { Send, Read, Close, Drop, Drain } kind;
  std::string text;
  std::optional<std::uint16_t> code;  // Close: absent sends a close frame without body
};
Step say(std::string t) { return {Step::Send, std::move(t), std::nullopt}; }
const Step kRead{Step::Read, "", std::nullopt};
const Step kDrain{Step::Drain, "", std::nullopt};
const Step kDrop{Step::Drop, "", std::nullopt};
Step close_with(std::optional<std::uint16_t> code, std::string reason = "") { return {Step::Close, std::move(reason), code}; }

asio::awaitable<void> play(FakeGateway& g, ServerWs& ws, std::vector<Step> steps) {
  beast::error_code ec;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Send: co_await send(ws, s.text); break;
      case Step::Read: co_await g.read(ws); break;
      case Step::Drain: co_await g.drain(ws); break;
      case Step::Drop: beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec); break;
      case Step::Close:
        co_await ws.async_close(s.code ? cr(*s.code, s.text.c_str()) : websocket::close_reason{},
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
    }
  }
}

TEST(GatewayHandshake, Failures) {
  using K = ClientError::Kind;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    K kind;
    std::string text;
    bool exact = true;
    bool identify_sent = true;
  };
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
    FakeGateway* gp = nullptr;
    const std::vector<Step> steps = row.steps;
    FakeGateway g(io, [&gp, &steps](ServerWs& ws) { return play(*gp, ws, steps); });
    gp = &g;
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await connect_gateway(g.client(), kDefaultIntents);
      EXPECT_FALSE(r);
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
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), asio::redirect_error(asio::use_awaitable, ec));
    co_await gp->handshake(ws);
    co_await gp->drain(ws);
  });
  gp = &g;
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(g.client(R"(t"k\ü)"), kDefaultIntents);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->user, UserId(5));
    CO_ASSERT_TRUE(r->snapshot);
    EXPECT_EQ(r->snapshot->name, "S");
    EXPECT_FALSE(r->task.finished());
  });
  ASSERT_FALSE(g.frames.empty());
  EXPECT_EQ(g.frames[0], R"({"op":"identify","d":{"protocol_version":1,"token":"t\"k\\ü","intents":511}})");
  EXPECT_TRUE(g.ended);  // the session was dropped: the connection went with it
}

TEST(GatewayHandshake, OversizedReadyIsRefused) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&gp](ServerWs& ws) -> asio::awaitable<void> {
    co_await send(ws, hello());
    co_await gp->read(ws);
    std::string big = R"({"op":"ready","d":{"user":5,"snapshot":)" + kSnapshot + ",\"pad\":\"";
    big.append(kMaxMessageBytes, 'x');
    big += "\"}}";
    co_await send(ws, big);
    co_await gp->drain(ws);
  });
  gp = &g;
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(g.client(), kDefaultIntents);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Gateway);
    }
  });
}

// ---------------------------------------------------------------- the loop

// Connects, then hands the session to `body`.
void with_session(asio::io_context& io, FakeGateway& g,
                  std::function<asio::awaitable<void>(GatewaySession&)> body) {
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(g.client(), kDefaultIntents);
    EXPECT_TRUE(r);
    if (!r) co_return;
    co_await body(*r);
  });
}

// All events until (and with) the Closed event.
asio::awaitable<std::vector<GatewayEvent>> collect(GatewaySession& s) {
  std::vector<GatewayEvent> out;
  for (;;) {
    auto e = co_await s.events.receive();
    if (!e) co_return out;
    out.push_back(std::move(*e));
    if (std::holds_alternative<gateway_event::Closed>(out.back())) co_return out;
  }
}

TEST(GatewayLoop, HeartbeatsCarryTheLastSequenceNumber) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  std::vector<std::string> beats;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 40);
    // Before any dispatch; then after 7; then after 9 and 8.
    {
      auto beat = co_await gp->read(ws);
      beats.push_back(beat.value_or(""));
    }
    co_await send(ws, dispatch(7));
    {
      auto beat = co_await gp->read(ws);
      beats.push_back(beat.value_or(""));
    }
    co_await send(ws, dispatch(9));
    co_await send(ws, dispatch(8));
    co_await gp->read(ws);  // may have left just before 8 was handled
    co_await send(ws, R"({"op":"heartbeat_ack"})");
    {
      auto beat = co_await gp->read(ws);
      beats.push_back(beat.value_or(""));
    }
    beast::error_code ec;
    co_await ws.async_close(cr(4000, "fertig"), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<gateway_event::Dispatch>(events[0]).seq, 7u);
    EXPECT_EQ(std::get<gateway_event::Dispatch>(events[2]).seq, 8u);
    auto& closed = std::get<gateway_event::Closed>(events[3]);
    EXPECT_EQ(closed.code, 4000);
    EXPECT_EQ(closed.reason, "fertig");
  });
  EXPECT_EQ(beats, (std::vector<std::string>{R"({"op":"heartbeat","d":{"last_seq":null}})",
                                             R"({"op":"heartbeat","d":{"last_seq":7}})",
                                             R"({"op":"heartbeat","d":{"last_seq":8}})"}));
}

TEST(GatewayLoop, SilentServerIsDroppedAfterTwoIntervals) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 30);
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 1u);
    auto& closed = std::get<gateway_event::Closed>(events[0]);
    EXPECT_EQ(closed.code, std::nullopt);
    EXPECT_EQ(closed.reason, "Server antwortet nicht");
  });
  EXPECT_TRUE(g.ended);
  EXPECT_GE(g.count(R"({"op":"heartbeat")"), 1u);
}

// Pings, binary frames and unreadable text all count as signs of life: the
// server stays connected far beyond two intervals while it sends them.
TEST(GatewayLoop, AnyFramePostponesTheDeadline) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  DebugLines lines;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 30);
    beast::error_code ec;
    for (int i = 0; i < 18; ++i) {
      co_await sleep(20ms);
      if (i % 3 == 0) co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (i % 3 == 1) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string("b")), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (i % 3 == 2) co_await send(ws, "not json");
    }
    co_await send(ws, dispatch(1));
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 2u);  // the dispatch after 360 ms, then the silence
    EXPECT_TRUE(std::holds_alternative<gateway_event::Dispatch>(events[0]));
    EXPECT_EQ(std::get<gateway_event::Closed>(events[1]).reason, "Server antwortet nicht");
  });
  EXPECT_EQ(lines.get().size(), 6u);
}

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
    });
  }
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

TEST(GatewayLoop, QueuedClientMessagesAreWritten) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    co_await gp->read(ws);
    co_await gp->read(ws);
    beast::error_code ec;
    co_await ws.async_close(cr(1000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    bool sent = co_await s.outgoing.send(client_message::LeaveVoice{});
    EXPECT_TRUE(sent);
    EXPECT_TRUE(s.outgoing.try_send(client_message::JoinVoice{ChannelId(3), false, true}));
    auto events = co_await collect(s);
    EXPECT_EQ(events.size(), 1u);
  });
  EXPECT_EQ(g.frames, (std::vector<std::string>{
                          g.frames.at(0), R"({"op":"leave_voice"})",
                          R"({"op":"join_voice","d":{"channel":3,"self_muted":false,"self_deafened":true}})"}));
}

TEST(GatewayLoop, HeartbeatsGoOnWithoutSenders) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 20);
    for (int i = 0; i < 3; ++i) {
      co_await gp->read(ws);
      co_await send(ws, R"({"op":"heartbeat_ack"})");
    }
    beast::error_code ec;
    co_await ws.async_close(cr(1000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    s.outgoing = OutgoingSender();
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<gateway_event::Closed>(events[0]).code, 1000);
  });
  EXPECT_EQ(g.count(R"({"op":"heartbeat")"), 3u);
}

TEST(GatewayLoop, DroppedEventReceiverEndsTheTaskAtTheNextEvent) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    co_await sleep(20ms);
    co_await send(ws, dispatch(1));
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    { EventReceiver gone = std::move(s.events); }
    while (!g.ended) co_await sleep(5ms);
    co_await sleep(5ms);
    EXPECT_TRUE(s.task.finished());
  });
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

// A session task that falls behind holds the connection: nothing is read and
// no heartbeat goes out while the events queue is full.
TEST(GatewayLoop, FullEventsQueueHoldsTheConnection) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 10);
    for (unsigned i = 1; i <= kEventsCapacity + 10; ++i) co_await send(ws, dispatch(i));
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(200ms);  // far beyond two heartbeat intervals
    std::size_t beats = g.count(R"({"op":"heartbeat")");
    // Every queued dispatch arrives in order; once the task runs again it may
    // find the silence deadline long past and end.
    std::uint64_t last = 0;
    for (;;) {
      auto e = co_await s.events.receive();
      CO_ASSERT_TRUE(e.has_value());
      if (std::holds_alternative<gateway_event::Closed>(*e)) break;
      auto* d = std::get_if<gateway_event::Dispatch>(&*e);
      CO_ASSERT_TRUE(d != nullptr);
      EXPECT_EQ(d->seq, last + 1);
      last = d->seq;
      if (last == kEventsCapacity + 10) break;
    }
    EXPECT_GE(last, kEventsCapacity);
    // While the queue was full, at most the heartbeats that were due before it
    // filled went out.
    EXPECT_LE(beats, 2u);
  });
}

}  // namespace
}  // namespace orvanta::gateway
