// What the gateway client's tests share: running a coroutine to its end, the
// client's debug lines, server scripts as data, and sessions and their events.
#pragma once

#include "sdk/gateway/gateway.hpp"
#include "testkit/fake_gateway/fake_gateway.hpp"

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

namespace orvanta::gateway::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testkit::FakeGateway;
using testkit::ServerWs;
using namespace std::chrono_literals;

inline const std::string kSnapshot{testkit::kGatewaySnapshot};
inline const std::string kReady = testkit::gateway_ready();
// With the default interval of 10 s, a script that is over sooner reads no heartbeat among the
// frames it waits for. Tests about heartbeats or the silence deadline pass a short interval
// instead.
inline std::string hello(unsigned interval_ms = 10000, unsigned version = 1) {
  return testkit::gateway_hello(interval_ms, version);
}
inline std::string dispatch(unsigned seq) { return testkit::gateway_dispatch(seq); }
inline asio::awaitable<void> send(ServerWs& ws, std::string text) { return testkit::send_text(ws, std::move(text)); }

// Beast keeps the reason in a fixed buffer of 123 bytes, what a close frame's 125-byte payload
// leaves after the two-byte code, so a longer reason throws here.
inline websocket::close_reason cr(std::uint16_t code, const char* reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason = reason;
  return r;
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}


// ASSERT for coroutine bodies.
#define CO_ASSERT_EQ(a, b)  \
  do {                      \
    EXPECT_EQ(a, b);        \
    if (!((a) == (b))) co_return; \
  } while (0)
// Both macros evaluate their arguments twice, so an argument must have no side effects. The early
// `co_return` ends the body normally, and `run` still counts it as finished.
#define CO_ASSERT_TRUE(a) \
  do {                    \
    EXPECT_TRUE(a);       \
    if (!(a)) co_return;  \
  } while (0)

// Runs `body` to completion; `guard` only ends a run that hangs.
inline void run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                std::chrono::seconds guard = 90s) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Runs the client and the server script alike, and returns once neither has work left, not as
  // soon as `body` is done. Checks made after `run` therefore see the finished script.
  io.run_for(guard);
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
  // The sink holds `this`, so it has to be removed before the object goes away.
  ~DebugLines() { set_debug_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Server behaviour as data: each step is one action of the fake server.
struct Step {
  enum Kind { Send, Read, Close, Drop, Drain } kind;
  // The message for Send and the close reason for Close; the other kinds leave it empty.
  std::string text;
  std::optional<std::uint16_t> code;  // Close: absent sends a close frame without body
};
inline Step say(std::string t) { return {Step::Send, std::move(t), std::nullopt}; }
inline const Step kRead{Step::Read, "", std::nullopt};
inline const Step kDrain{Step::Drain, "", std::nullopt};
inline const Step kDrop{Step::Drop, "", std::nullopt};
// Without a code the reason is not sent, because `play` then closes with an empty `close_reason`.
inline Step close_with(std::optional<std::uint16_t> code, std::string reason = "") { return {Step::Close, std::move(reason), code}; }

// The steps are taken by value so that they live in the coroutine's own frame across its
// suspensions.
inline asio::awaitable<void> play(FakeGateway& g, ServerWs& ws, std::vector<Step> steps) {
  beast::error_code ec;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Send: co_await send(ws, s.text); break;
      case Step::Read: co_await g.read(ws); break;
      case Step::Drain: co_await g.drain(ws); break;
      // Ends the TCP stream in both directions without a WebSocket close frame.
      case Step::Drop: beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec); break;
      case Step::Close:
        co_await ws.async_close(s.code ? cr(*s.code, s.text.c_str()) : websocket::close_reason{},
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
    }
  }
}


// Sends `text` as one message cut into frames of the given sizes.
inline asio::awaitable<void> send_frames(ServerWs& ws, const std::string& text, std::vector<std::size_t> sizes,
                                  bool binary = false) {
  // Left on, Beast could split a frame again and the sizes on the wire would not be the given
  // ones.
  ws.auto_fragment(false);
  ws.binary(binary);
  std::size_t at = 0;
  beast::error_code ec;
  for (std::size_t i = 0; i < sizes.size() && !ec; ++i) {
    // Only the last frame carries the final flag. The sizes must not add up to more than `text`
    // holds, since nothing here checks the offset.
    co_await ws.async_write_some(i + 1 == sizes.size(), asio::buffer(text.data() + at, sizes[i]),
                                 asio::redirect_error(asio::use_awaitable, ec));
    at += sizes[i];
  }
}

// `head`, a "pad" member and `tail`, exactly `size` bytes long.
inline std::string padded(const std::string& head, const std::string& tail, std::size_t size) {
  std::string text = head + R"(,"pad":")";
  // The 2 stands for the closing quote and brace. A 6-byte head with no tail and size 20 gives 14
  // bytes, then 4 fill bytes, then 2. A size too small for the fixed parts wraps around and makes
  // `append` throw.
  text.append(size - text.size() - 2 - tail.size(), 'x');
  return text + "\"" + tail + "}";
}

constexpr std::size_t kMiB = 1u << 20;
inline const std::string kFrameTooBig = "The WebSocket frame exceeded the locally configured limit";
inline const std::string kMessageTooBig = beast::error_code(websocket::error::message_too_big).message();

// ---------------------------------------------------------------- the loop

// Connects, then hands the session to `body`.
inline void with_session(asio::io_context& io, FakeGateway& g,
                  std::function<asio::awaitable<void>(GatewaySession&)> body) {
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_gateway(g.client(), kDefaultIntents);
    EXPECT_TRUE(r);
    if (!r) co_return;
    // The session lives in this coroutine's frame, so it is destroyed as soon as `body` returns.
    co_await body(*r);
  });
}

// All events until (and with) the Closed event.
inline asio::awaitable<std::vector<GatewayEvent>> collect(GatewaySession& s) {
  std::vector<GatewayEvent> out;
  for (;;) {
    auto e = co_await s.events.receive();
    // The queue can end without a Closed event, as after an abort; the events so far are returned
    // then.
    if (!e) co_return out;
    out.push_back(std::move(*e));
    if (std::holds_alternative<gateway_event::Closed>(out.back())) co_return out;
  }
}

}  // namespace orvanta::gateway::test
