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
#include <boost/asio/write.hpp>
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
// The JSON is put together by hand so that the tests also control malformed or unusual values:
// `hello(30)` gives protocol version 1 and an interval of 30 ms. The default of 10 s keeps
// heartbeats out of tests that are over sooner.
std::string hello(unsigned interval_ms = 10000, unsigned version = 1) {
  return R"({"op":"hello","d":{"protocol_version":)" + std::to_string(version) + R"(,"heartbeat_interval_ms":)" +
         std::to_string(interval_ms) + "}}";
}
// Built from `kSnapshot` during static initialization, which runs in the order of definition
// within a source file, so `kSnapshot` has to stay above it.
const std::string kReady = R"({"op":"ready","d":{"user":5,"snapshot":)" + kSnapshot + "}}";
// The event is the same in every dispatch; tests tell dispatches apart by `seq` alone.
std::string dispatch(unsigned seq) {
  return R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":{"type":"member_left","user":5}}})";
}

// Beast stores the reason in a fixed buffer of 123 bytes, and assigning a longer one throws. A
// code of 0 is Beast's "none", which sends a close frame without a body.
websocket::close_reason cr(std::uint16_t code, const char* reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason = reason;
  return r;
}

asio::awaitable<void> send(ServerWs& ws, std::string text) {
  // Set on every call because several scripts switch the stream to binary for a frame of their
  // own, and the mode stays until it is changed.
  ws.text(true);
  beast::error_code ec;
  // The buffer only refers to `text`, which is a by-value parameter and so stays alive in the
  // coroutine frame until the write is over. A write error is dropped: a script carries on, and
  // its next `read` notices that the client is gone.
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  // The timer sits on the executor of the waiting coroutine, so client, server and test go on
  // running on the same `io_context` meanwhile.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A one-connection WebSocket server; records every text frame it reads
// through `read` and whether the client's connection ended.
class FakeGateway {
 public:
  // Port 0 lets the system choose a free port, which `client` reads back. The acceptor listens as
  // soon as it is constructed, so a client may connect before `serve` has had its first turn.
  FakeGateway(asio::io_context& io, Script script) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Only queues the coroutine; it starts when the `io_context` runs. It uses `this`, so the
    // object must neither move nor go away while the context runs.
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
    // A close handshake and a broken connection look the same here: either one sets `ended`.
    if (ec) {
      ended = true;
      co_return std::nullopt;
    }
    frames.push_back(beast::buffers_to_string(buffer.data()));
    co_return frames.back();
  }
  // Reads until the client goes away.
  asio::awaitable<void> drain(ServerWs& ws) {
    // Reading is also what makes Beast answer pings and close frames, so a script that has nothing
    // left to say drains instead of sleeping. The frames it takes in are recorded and show up in
    // `count`.
    for (;;) {
      auto frame = co_await read(ws);
      if (!frame) break;
    }
  }
  // hello, identify, ready.
  asio::awaitable<void> handshake(ServerWs& ws, unsigned interval_ms = 10000) {
    co_await send(ws, hello(interval_ms));
    // The identify is taken in unchecked and becomes `frames[0]`, provided nothing was read before
    // it.
    co_await read(ws);
    co_await send(ws, kReady);
  }
  // Matching by prefix counts a kind of message whatever its data. The prefix `{"op":"heartbeat"`
  // includes the closing quote and so matches any `last_seq`, but not a `heartbeat_ack`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.starts_with(prefix);
    return n;
  }

  std::vector<std::string> frames;
  // Set by `read` alone, so it tells of the client's departure only if the script is reading at
  // that time or later.
  bool ended = false;

 private:
  // The script is held by value because a lambda coroutine reaches its captures through the lambda
  // object, which has to outlive every suspension.
  asio::awaitable<void> serve(Script script) {
    beast::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The stream belongs to this coroutine: when the script returns, it is destroyed and the TCP
    // connection closes, even if the script sent no close frame.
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
// The ASSERT macros of GoogleTest use a plain `return`, which a coroutine does not allow. The
// condition is evaluated twice, so it must have no side effects. `run` sees the early `co_return`
// as a normal end; the failed EXPECT is what fails the test.
#define CO_ASSERT_TRUE(a) \
  do {                    \
    EXPECT_TRUE(a);       \
    if (!(a)) co_return;  \
  } while (0)

// Runs `body` to completion (with a generous safety limit).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  // Stays false when the time limit passes first. An exception from `body` does not get that far:
  // the completion handler rethrows it out of `run_for`.
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Returns when no work is left, which includes the server script and not just `body`. A script
  // that never ends therefore costs the whole 20 s, even though `done` is already true.
  io.run_for(20s);
  // On failure this returns from `run` only; the calling test goes on with its own checks.
  ASSERT_TRUE(done) << "did not finish";
}

class DebugLines {
 public:
  DebugLines() {
    // The sink captures `this`, so the object has to stay in place while it is installed. The
    // mutex member already rules out copying and moving.
    set_debug_sink([this](std::string_view l) {
      std::lock_guard lock(m_);
      lines_.emplace_back(l);
    });
  }
  ~DebugLines() { set_debug_sink(nullptr); }
  // Returns a copy made under the lock, so the caller can walk through it while further lines
  // arrive.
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
  // The three cases cover the mapping of https to wss and http to ws, a port and a path being
  // kept, no path at all, and an IPv6 host in brackets.
  EXPECT_EQ(gateway_url("https://h.example:8443/srv"), "wss://h.example:8443/srv/gateway");
  EXPECT_EQ(gateway_url("http://10.0.0.1"), "ws://10.0.0.1/gateway");
  EXPECT_EQ(gateway_url("http://[::1]:80/a/b"), "ws://[::1]:80/a/b/gateway");
}

TEST(GatewayHandshake, WithoutTokenFailsAtOnce) {
  asio::io_context io;
  api::ApiClient c;
  // The token stays unset. The expected text is the one for not being signed in, so the missing
  // token has to be found before a connection error could be reported.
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
  // `text` carries the message of a Send or the reason of a Close; Read, Drop and Drain ignore it.
  enum Kind { Send, Read, Close, Drop, Drain } kind;
  std::string text;
  std::optional<std::uint16_t> code;  // Close: absent sends a close frame without body
};
Step say(std::string t) { return {Step::Send, std::move(t), std::nullopt}; }
const Step kRead{Step::Read, "", std::nullopt};
const Step kDrain{Step::Drain, "", std::nullopt};
const Step kDrop{Step::Drop, "", std::nullopt};
// A reason given without a code is lost, since `play` then sends an empty close frame.
Step close_with(std::optional<std::uint16_t> code, std::string reason = "") { return {Step::Close, std::move(reason), code}; }

// Takes its own copy of the steps, so the caller's list need not outlive the coroutine. Errors of
// the closing steps end up in `ec` and are not looked at, as the client may already have gone.
asio::awaitable<void> play(FakeGateway& g, ServerWs& ws, std::vector<Step> steps) {
  beast::error_code ec;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Send: co_await send(ws, s.text); break;
      case Step::Read: co_await g.read(ws); break;
      case Step::Drain: co_await g.drain(ws); break;
      // Shuts the TCP stream down below the WebSocket layer, so the client sees the stream end
      // without any close frame.
      case Step::Drop: beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec); break;
      case Step::Close:
        co_await ws.async_close(s.code ? cr(*s.code, s.text.c_str()) : websocket::close_reason{},
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
    }
  }
}

// Each row plays a short script and checks which kind of error and which text `connect_gateway`
// returns, and whether the client got as far as identifying itself.
TEST(GatewayHandshake, Failures) {
  using K = ClientError::Kind;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    K kind;
    std::string text;
    // False where `text` is only the beginning: the printed Ready goes on with its whole snapshot.
    bool exact = true;
    // False for the rows that fail before a valid hello, where the token must not have been sent.
    bool identify_sent = true;
  };
  // A close frame counts as a rejected session whatever its code, even 1000 or an empty one, and
  // its reason becomes the text. A wrong or unreadable message and a dropped connection are
  // unexpected responses. Column 15 in the unreadable row is the length of `{"op":"resync"}`,
  // where the parser reaches the end without having met `d`.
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
    // The script reads `gp` only once the context runs, and by then it points at `g`. This lambda
    // is no coroutine itself: it hands a copy of the steps to `play` and returns.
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
    // Checked on the server's side, after both ends are done, so an identify that was sent is also
    // recorded.
    EXPECT_EQ(g.count(R"({"op":"identify")"), row.identify_sent ? 1u : 0u);
  }
}

// Both halves use a deadline of 200 ms and expect the same error, once while waiting for the ready
// message and once while waiting for the upgrade.
TEST(GatewayHandshake, DeadlineCoversConnectingAndWaiting) {
  // hello, then nothing.
  {
    asio::io_context io;
    FakeGateway* gp = nullptr;
    FakeGateway g(io, [&gp](ServerWs& ws) -> asio::awaitable<void> {
      co_await send(ws, hello());
      // Keeps the connection open, so the client meets silence and not a close. The drain ends
      // when the client gives up and drops the connection.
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
    // The system completes TCP connections for a listening socket from its backlog, so connecting
    // succeeds although nothing calls accept.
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
    // Binds a free port and releases it at the end of the block, which leaves a port number that
    // most likely nobody listens on.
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
  // Pins the default, because this test passes no options and relies on it.
  EXPECT_EQ(GatewayOptions{}.handshake_deadline, 15s);
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&gp](ServerWs& ws) -> asio::awaitable<void> {
    beast::error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    // Binary mode lasts only for this frame; `handshake` sends through `send`, which switches back
    // to text.
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), asio::redirect_error(asio::use_awaitable, ec));
    co_await gp->handshake(ws);
    co_await gp->drain(ws);
  });
  gp = &g;
  run(io, [&]() -> asio::awaitable<void> {
    // The token holds a quote, a backslash and a non-ASCII letter. In the identify frame the first
    // two must come out escaped and the letter unchanged.
    auto r = co_await connect_gateway(g.client(R"(t"k\ü)"), kDefaultIntents);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->user, UserId(5));
    CO_ASSERT_TRUE(r->snapshot);
    EXPECT_EQ(r->snapshot->name, "S");
    // The task has to be running while the session is still held; the session is destroyed right
    // after this, when the coroutine ends.
    EXPECT_FALSE(r->task.finished());
  });
  // An ASSERT, because the next line indexes the first frame.
  ASSERT_FALSE(g.frames.empty());
  EXPECT_EQ(g.frames[0], R"({"op":"identify","d":{"protocol_version":1,"token":"t\"k\\ü","intents":511}})");
  EXPECT_TRUE(g.ended);  // the session was dropped: the connection went with it
}

// Sends `text` as one message cut into frames of the given sizes.
asio::awaitable<void> send_frames(ServerWs& ws, const std::string& text, std::vector<std::size_t> sizes,
                                  bool binary = false) {
  // Otherwise Beast may cut a frame into smaller ones, and the frame limit would be tested with
  // other sizes than the row names.
  ws.auto_fragment(false);
  ws.binary(binary);
  std::size_t at = 0;
  beast::error_code ec;
  // Stops at the first error, which is expected when the client refuses a frame and drops the
  // connection halfway.
  for (std::size_t i = 0; i < sizes.size() && !ec; ++i) {
    // The final flag is set on the last size only. With sizes 100 and 50, bytes 0 to 99 go out as
    // an unfinished frame and bytes 100 to 149 finish the message. The sizes must not exceed the
    // text in total.
    co_await ws.async_write_some(i + 1 == sizes.size(), asio::buffer(text.data() + at, sizes[i]),
                                 asio::redirect_error(asio::use_awaitable, ec));
    at += sizes[i];
  }
}

// `head`, a "pad" member and `tail`, exactly `size` bytes long.
std::string padded(const std::string& head, const std::string& tail, std::size_t size) {
  // `head` is an object still missing its closing brace, which the last line of this function
  // adds.
  std::string text = head + R"(,"pad":")";
  // Of the final size, 2 bytes are the closing quote and brace. With a 6-byte head, no tail and
  // size 20, `text` is 14 bytes long here, 4 fill bytes follow, and the end brings it to 20. The
  // size must cover head, tail and 10 more bytes, or the subtraction wraps around and `append`
  // throws.
  text.append(size - text.size() - 2 - tail.size(), 'x');
  return text + "\"" + tail + "}";
}

constexpr std::size_t kMiB = 1u << 20;
const std::string kFrameTooBig = "The WebSocket frame exceeded the locally configured limit";
// Taken from Beast's error code, so the expected text follows the library's own wording; the frame
// limit's text above is spelled out.
const std::string kMessageTooBig = beast::error_code(websocket::error::message_too_big).message();

// A ready message over the limits fails the handshake with a transport
// error, not with a partial snapshot.
TEST(GatewayHandshake, OversizedReadyIsRefused) {
  struct Row {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> frames;
    std::string text;
  };
  // Each row breaks just one limit. The second cuts its message into frames of at most 16 MiB, so
  // no single frame is too large and only the sum, one byte over 64 MiB, is refused.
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
      co_await send(ws, hello());
      co_await gp->read(ws);
      // The head closes `d` but not the outer object, so the padding becomes a member next to `op`
      // and `d` and the message stays valid JSON apart from its size.
      const std::string big = padded(R"({"op":"ready","d":{"user":5,"snapshot":)" + kSnapshot + "}", "", row.size);
      co_await send_frames(ws, big, row.frames);
      // The client is expected to leave during or after the large message; this read is what
      // notices it and sets `ended`.
      co_await gp->drain(ws);
    });
    gp = &g;
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await connect_gateway(g.client(), kDefaultIntents);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), ClientError::Kind::Gateway);
        EXPECT_EQ(r.error().display(), "Gateway: " + row.text);
      }
    });
    EXPECT_TRUE(g.ended);
  }
}

// ---------------------------------------------------------------- the loop

// Connects, then hands the session to `body`.
void with_session(asio::io_context& io, FakeGateway& g,
                  std::function<asio::awaitable<void>(GatewaySession&)> body) {
  run(io, [&]() -> asio::awaitable<void> {
    // The session is owned by this frame and destroyed when `body` returns, which also takes the
    // connection down. A test that wants to see more of the session has to do so inside `body`.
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
    // Reached when the queue ends without a Closed event; the caller's check of the event count
    // then shows what is missing. If neither comes, the time limit in `run` ends the wait.
    if (!e) co_return out;
    out.push_back(std::move(*e));
    // Looks at the stored event because `e` has been moved from.
    if (std::holds_alternative<gateway_event::Closed>(out.back())) co_return out;
  }
}

// The heartbeat must carry the number of the dispatch handled last, not the highest one: after 7,
// 9 and 8 it has to say 8.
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
    // Sent right after a heartbeat, which leaves the client almost a whole interval to handle it
    // before the next one is due.
    co_await send(ws, dispatch(7));
    {
      auto beat = co_await gp->read(ws);
      beats.push_back(beat.value_or(""));
    }
    co_await send(ws, dispatch(9));
    co_await send(ws, dispatch(8));
    co_await gp->read(ws);  // may have left just before 8 was handled
    // Keeps the silence deadline away. With 40 ms intervals the dispatches go out at about 80 ms,
    // which would put the deadline at 160 ms, just when the next heartbeat is due; an ack at about
    // 120 ms moves it to 200 ms.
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
    // Three dispatches in order of arrival, then the Closed event.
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
  std::chrono::steady_clock::time_point ready_sent, closed_at;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await send(ws, hello(30));
    co_await gp->read(ws);
    // Taken before the ready message goes out, so the client cannot have received it earlier and
    // the measured time cannot come out shorter than the client's own wait.
    ready_sent = std::chrono::steady_clock::now();
    co_await send(ws, kReady);
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    auto events = co_await collect(s);
    closed_at = std::chrono::steady_clock::now();
    CO_ASSERT_EQ(events.size(), 1u);
    auto& closed = std::get<gateway_event::Closed>(events[0]);
    // No close frame arrived, so there is no code and the reason is the client's own text.
    EXPECT_EQ(closed.code, std::nullopt);
    EXPECT_EQ(closed.reason, "Server antwortet nicht");
  });
  EXPECT_TRUE(g.ended);
  // The first heartbeat is due after 30 ms and the deadline after 60 ms. Sending it must not count
  // as a sign of life from the server.
  EXPECT_GE(g.count(R"({"op":"heartbeat")"), 1u);
  EXPECT_GE(closed_at - ready_sent, 60ms);  // never before two intervals
}

// Pings, binary frames and unreadable text all count as signs of life: the
// server stays connected far beyond two intervals while it sends them.
TEST(GatewayLoop, AnyFramePostponesTheDeadline) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  // Has to exist before the session runs, as it gathers only the lines written during its
  // lifetime.
  DebugLines lines;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, 30);
    beast::error_code ec;
    // Eighteen rounds of 20 ms make 360 ms, six times the silence deadline of 60 ms. The remainder
    // of `i` by 3 takes the kinds in turn: a ping, a binary frame, an unreadable text.
    for (int i = 0; i < 18; ++i) {
      co_await sleep(20ms);
      if (i % 3 == 0) co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (i % 3 == 1) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string("b")), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (i % 3 == 2) co_await send(ws, "not json");
    }
    // Arrives only if the connection outlived all the rounds, so it separates that outcome from an
    // early drop.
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
  // Eighteen rounds give six unreadable texts with one line each; pings and binary frames must log
  // nothing.
  EXPECT_EQ(lines.get().size(), 6u);
}

// Each row ends an established connection in its own way and names the Closed event that must come
// of it. The code is empty both for a close frame without a body and for a lost stream, so only
// the reason tells these two apart.
TEST(GatewayLoop, HowTheConnectionEnds) {
  struct Row {
    const char* name;
    std::function<asio::awaitable<void>(ServerWs&)> end;
    gateway_event::Closed expect;
  };
  auto close = [](websocket::close_reason r) {
    // The inner lambda is a coroutine that keeps `r` in the lambda object and not in its frame.
    // That object sits in the row's `end`, and `rows` outlives the run.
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
      // After the close, the script returns and the server's stream is destroyed with it.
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
      // Gives the task a turn to finish, as its last event can be received before it has returned.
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
  // The length of the message is the sum of the row's frame sizes, and `frames` says how it is
  // cut.
  struct Row {
    const char* name;
    std::vector<std::size_t> frames;
    std::optional<std::string> refused;  // the Closed reason; absent: accepted
    bool binary = false;                 // accepted binary: skipped, the connection stays
  };
  // Two frames of 10 MiB pass although their sum is over 16 MiB, so the frame limit must not be
  // applied to the whole message. In the fourth row a small first frame comes before the oversized
  // one, so the limit has to hold for continuation frames as well.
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
      // Shows that the connection is still usable after an accepted message. After a refused one,
      // this write and the close fail quietly.
      co_await send(ws, dispatch(2));
      beast::error_code ec;
      co_await ws.async_close(cr(4000, "fertig"), asio::redirect_error(asio::use_awaitable, ec));
    });
    gp = &g;
    with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
      auto events = co_await collect(s);
      if (row.refused) {
        // Closed is the only event, so neither the large dispatch nor the one sent after it was
        // queued.
        CO_ASSERT_EQ(events.size(), 1u);
        auto& closed = std::get<gateway_event::Closed>(events[0]);
        EXPECT_EQ(closed.code, std::nullopt);
        EXPECT_EQ(closed.reason, *row.refused);
      } else {
        std::vector<std::uint64_t> seqs;
        for (const auto& e : events)
          if (auto* d = std::get_if<gateway_event::Dispatch>(&e)) seqs.push_back(d->seq);
        // The binary message is skipped although its bytes are a valid dispatch, which leaves only
        // number 2; as text, both arrive.
        const std::vector<std::uint64_t> expected = row.binary ? std::vector<std::uint64_t>{2}
                                                               : std::vector<std::uint64_t>{1, 2};
        EXPECT_EQ(seqs, expected);
        CO_ASSERT_TRUE(!events.empty());
        // Code 4000 comes from the script's own close, so the client did not end the connection by
        // itself.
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
    // With an interval of a minute, neither a heartbeat nor the silence deadline falls into the
    // test, and the queued message is the only write under way.
    co_await gp->handshake(ws, 60'000);
    // A close frame 4001 "abgemeldet", and the TCP connection kept open, so
    // the client stays in its closing handshake for a while.
    const std::string frame = std::string("\x88\x0c\x0f\xa1", 4) + "abgemeldet";
    beast::error_code ec;
    // Written straight to the socket, so the server's Beast stream does not know of the close and
    // takes no part in it. The length byte has to match the reason: 12 is two bytes of code plus
    // the ten of "abgemeldet".
    co_await asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Nothing reads or closes on the server's side during this time. The client's message at 100
    // ms falls well inside the window.
    co_await sleep(300ms);
    beast::get_lowest_layer(ws).socket().close(ec);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(100ms);
    ClientMessage leave = client_message::LeaveVoice{};
    // The result is not checked: what matters is which Closed event follows, not whether the queue
    // still took the message.
    co_await s.outgoing.send(std::move(leave));
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 1u);
    auto& closed = std::get<gateway_event::Closed>(events[0]);
    EXPECT_EQ(closed.code, 4001);
    EXPECT_EQ(closed.reason, "abgemeldet");
  });
}

// After the handshake, a message that cannot be read or does not belong there must not end the
// session. Nine messages go out: three are unreadable, three are out of place and three become
// events.
TEST(GatewayLoop, MessagesOutOfPlaceAreLoggedAndSkipped) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  DebugLines lines;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    co_await send(ws, "garbage");
    co_await send(ws, R"({"op":"nope","d":{}})");
    co_await send(ws, R"({"op":"resync"})");
    // Belongs here and carries nothing to report, so it yields neither an event nor a log line.
    co_await send(ws, R"({"op":"heartbeat_ack"})");
    // During the handshake this message rejects the session; here it is only logged.
    co_await send(ws, R"({"op":"invalid_session","d":{"reason":"alt"}})");
    co_await send(ws, hello(7));
    // The members come in another order than usual, with `op` last and `type` after `user`, so the
    // parser cannot rely on `op` being first.
    co_await send(ws, R"({"d":{"seq":3,"event":{"user":5,"type":"member_left"}},"op":"dispatch"})");
    // The same kind of message as an array of name and data, which must be read like the object
    // form.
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
  // Three lines for the unreadable messages, one for the invalid session and one for the second
  // hello.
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
    // One read for each queued message. The default interval of 10 s keeps a heartbeat from taking
    // the place of one of them.
    co_await gp->read(ws);
    co_await gp->read(ws);
    beast::error_code ec;
    co_await ws.async_close(cr(1000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    bool sent = co_await s.outgoing.send(client_message::LeaveVoice{});
    EXPECT_TRUE(sent);
    // Mixes both ways of queueing: the waiting `send` first, then `try_send`. The server must
    // receive them in that order.
    EXPECT_TRUE(s.outgoing.try_send(client_message::JoinVoice{ChannelId(3), false, true}));
    auto events = co_await collect(s);
    EXPECT_EQ(events.size(), 1u);
  });
  // The first frame, the identify, is compared with itself; what is checked is that exactly the
  // two messages follow it, in order.
  EXPECT_EQ(g.frames, (std::vector<std::string>{
                          g.frames.at(0), R"({"op":"leave_voice"})",
                          R"({"op":"join_voice","d":{"channel":3,"self_muted":false,"self_deafened":true}})"}));
}

TEST(GatewayLoop, HeartbeatsGoOnWithoutSenders) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    // The silence deadline is 40 ms, so the acks below are what lets the session last for three
    // heartbeats.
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
    // Replaces the session's sender with an empty one. The task must not take the end of its
    // outgoing queue for the end of the session.
    s.outgoing = OutgoingSender();
    auto events = co_await collect(s);
    CO_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<gateway_event::Closed>(events[0]).code, 1000);
  });
  // The server closes right after the third ack, well before a fourth heartbeat is due.
  EXPECT_EQ(g.count(R"({"op":"heartbeat")"), 3u);
}

TEST(GatewayLoop, DroppedEventReceiverEndsTheTaskAtTheNextEvent) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    // Leaves the test time to drop the receiver before the dispatch arrives, so the task meets the
    // closed queue when it tries to deliver.
    co_await sleep(20ms);
    co_await send(ws, dispatch(1));
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    { EventReceiver gone = std::move(s.events); }
    while (!g.ended) co_await sleep(5ms);
    // The server can see the connection end slightly before the task is marked as finished.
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
    // A minute between heartbeats, so within the test only the abort can end the connection.
    co_await gp->handshake(ws, 60'000);
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(10ms);
    // Makes sure that the connection was up before the abort, or the wait below would prove
    // nothing.
    EXPECT_FALSE(g.ended);
    s.task.abort();
    while (!g.ended) co_await sleep(5ms);
    co_await sleep(5ms);
    EXPECT_TRUE(s.task.finished());
  });
  // No heartbeat was due, and aborting must not send one on the way out.
  EXPECT_EQ(g.count(R"({"op":"heartbeat")"), 0u);
}

// With the task held by a full events queue the outgoing queue fills up:
// `try_send` refuses the 65th message and `send` waits for room. However the
// held task then ends, it drops its connection at once, the waiting sender
// gets false, and nothing queued is written.
TEST(GatewayLoop, HeldTaskEndsWithItsQueues) {
  struct Row {
    const char* name;
    bool abort;  // else: the events receiver is dropped
  };
  for (const Row row : {Row{"aborted", true}, Row{"receiver dropped", false}}) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeGateway* gp = nullptr;
    bool all_sent = false;
    FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
      co_await gp->handshake(ws, 60'000);
      // With a capacity of 256 these are 261 dispatches: 256 fill the queue, the 257th holds the
      // task, and the rest stay unread in the connection.
      for (unsigned i = 1; i <= kEventsCapacity + 5; ++i) co_await send(ws, dispatch(i));
      all_sent = true;
      co_await gp->drain(ws);
    });
    gp = &g;
    with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
      while (!all_sent) co_await sleep(5ms);
      co_await sleep(100ms);  // the events queue is full by now
      for (std::size_t i = 0; i < kOutgoingCapacity; ++i)
        EXPECT_TRUE(s.outgoing.try_send(client_message::LeaveVoice{})) << i;
      // The held task takes nothing out of the outgoing queue, so it stays full and this refusal
      // is certain.
      EXPECT_FALSE(s.outgoing.try_send(client_message::LeaveVoice{}));
      // Three states: empty while the sender still waits, then true or false as its result. The
      // coroutine below writes to it by reference, so this frame has to stay alive until the send
      // has returned.
      std::optional<bool> waiting_send;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        ClientMessage leave = client_message::LeaveVoice{};
        waiting_send = co_await s.outgoing.send(std::move(leave));
      }, asio::detached);
      co_await sleep(20ms);
      EXPECT_FALSE(waiting_send.has_value());
      EXPECT_FALSE(g.ended);

      if (row.abort) {
        s.task.abort();
      } else {
        // The receiver is destroyed at the end of this block. Unlike in the test with an idle
        // task, no further event is needed, because the task is already waiting to deliver one.
        EventReceiver gone = std::move(s.events);
      }
      // Waits at most about 200 ms, so a task that fails to end shows up in the checks below and
      // not as a run that hangs.
      for (int i = 0; i < 100 && !(g.ended && waiting_send); ++i) co_await sleep(2ms);
      EXPECT_TRUE(g.ended);
      EXPECT_EQ(waiting_send, std::optional<bool>(false));
      EXPECT_FALSE(s.outgoing.try_send(client_message::LeaveVoice{}));
      EXPECT_TRUE(s.task.finished());
      if (row.abort) {
        // What was queued before the abort is still there; no Closed follows.
        std::size_t dispatches = 0;
        for (;;) {
          auto e = co_await s.events.receive();
          if (!e) break;
          CO_ASSERT_TRUE(std::holds_alternative<gateway_event::Dispatch>(*e));
          ++dispatches;
        }
        // Exactly the 256 that were queued; the dispatch the task was holding is lost with it.
        EXPECT_EQ(dispatches, kEventsCapacity);
      }
    });
    EXPECT_EQ(g.count(R"({"op":"leave_voice")"), 0u);
  }
}

// The first heartbeat goes out one interval after the task starts, the
// next ones on the same grid; none ever early.
TEST(GatewayLoop, HeartbeatSchedule) {
  constexpr auto kT = 60ms;
  asio::io_context io;
  FakeGateway* gp = nullptr;
  std::chrono::steady_clock::time_point ready_sent;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await send(ws, hello(static_cast<unsigned>(kT.count())));
    co_await gp->read(ws);
    // The reference point for all three arrivals, taken before the ready message is sent.
    ready_sent = std::chrono::steady_clock::now();
    co_await send(ws, kReady);
    for (int i = 0; i < 3; ++i) {
      auto beat = co_await gp->read(ws);
      // An early end leaves `arrivals` short, which the size check after the run reports.
      if (!beat) co_return;
      arrivals.push_back(std::chrono::steady_clock::now());
      co_await send(ws, R"({"op":"heartbeat_ack"})");
    }
    beast::error_code ec;
    co_await ws.async_close(cr(1000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  // The events themselves do not matter; collecting them keeps the session alive until the server
  // closes.
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> { co_await collect(s); });
  ASSERT_EQ(arrivals.size(), 3u);
  // Lower bounds only: the arrivals must not come before 60, 120 and 180 ms, while lateness is
  // allowed.
  for (std::size_t k = 0; k < arrivals.size(); ++k) EXPECT_GE(arrivals[k] - ready_sent, (k + 1) * kT) << k;
  // Not a burst at the start either: the first one waits a whole interval.
  EXPECT_EQ(g.count(R"({"op":"heartbeat","d":{"last_seq":null}})"), 3u);
}

// A session task that falls behind holds the connection: nothing is read and
// no heartbeat goes out while the events queue is full.
TEST(GatewayLoop, FullEventsQueueHoldsTheConnection) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    // An interval of 10 ms puts the silence deadline at 20 ms, so the wait of 200 ms below spans
    // twenty intervals.
    co_await gp->handshake(ws, 10);
    for (unsigned i = 1; i <= kEventsCapacity + 10; ++i) co_await send(ws, dispatch(i));
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    co_await sleep(200ms);  // far beyond two heartbeat intervals
    // Counted before the first `receive`, which would make room and let the task go on.
    std::size_t beats = g.count(R"({"op":"heartbeat")");
    // Every queued dispatch arrives in order; once the task runs again it may
    // find the silence deadline long past and end.
    std::uint64_t last = 0;
    for (;;) {
      auto e = co_await s.events.receive();
      CO_ASSERT_TRUE(e.has_value());
      // An accepted end of the loop, next to having received all 266 dispatches. The check after
      // the loop demands that at least the 256 queued ones came first.
      if (std::holds_alternative<gateway_event::Closed>(*e)) break;
      auto* d = std::get_if<gateway_event::Dispatch>(&*e);
      CO_ASSERT_TRUE(d != nullptr);
      // Starting from 0, each number must be one higher than the last, so a lost, repeated or
      // reordered dispatch fails here.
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
