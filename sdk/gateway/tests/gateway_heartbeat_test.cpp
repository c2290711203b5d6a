// The gateway task's heartbeats and its watch for a silent server.
#include <algorithm>
#include <string>
#include <vector>

#include "sdk/gateway/tests/gateway_support.hpp"

namespace orvanta::gateway::test {
namespace {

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
    // The next beat that tells more than the `stale` ones: beats that left
    // before the dispatches just sent were handled still carry an earlier
    // number, and a busy machine may send several of them.
    auto next_beat = [&](const std::vector<std::string>& stale) -> asio::awaitable<void> {
      for (int n = 0; n < 50; ++n) {
        auto beat = co_await gp->read(ws);
        co_await send(ws, R"({"op":"heartbeat_ack"})");
        if (beat && std::find(stale.begin(), stale.end(), *beat) != stale.end()) continue;
        beats.push_back(beat.value_or(""));
        co_return;
      }
    };
    const std::vector<std::string> before_7{R"({"op":"heartbeat","d":{"last_seq":null}})"};
    const std::vector<std::string> before_8{R"({"op":"heartbeat","d":{"last_seq":7}})",
                                            R"({"op":"heartbeat","d":{"last_seq":9}})"};
    co_await send(ws, dispatch(7));
    co_await next_beat(before_7);
    co_await send(ws, dispatch(9));
    co_await send(ws, dispatch(8));
    co_await next_beat(before_8);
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
  std::chrono::steady_clock::time_point ready_sent, closed_at;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    // An interval long enough that a busy machine still sends a heartbeat
    // before the silence deadline.
    co_await send(ws, hello(150));
    co_await gp->read(ws);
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
    EXPECT_EQ(closed.code, std::nullopt);
    EXPECT_EQ(closed.reason, "Server antwortet nicht");
  });
  EXPECT_TRUE(g.ended);
  EXPECT_GE(g.count(R"({"op":"heartbeat")"), 1u);
  EXPECT_GE(closed_at - ready_sent, 300ms);  // never before two intervals
}

// Pings, binary frames and unreadable text all count as signs of life: the
// server stays connected far beyond two intervals while it sends them. A
// frame goes out every 20 ms; the interval leaves a busy machine ten times
// that before the silence deadline.
TEST(GatewayLoop, AnyFramePostponesTheDeadline) {
  constexpr unsigned kIntervalMs = 100;
  constexpr int kRounds = 36;  // 720 ms: more than three silence deadlines
  asio::io_context io;
  FakeGateway* gp = nullptr;
  DebugLines lines;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, kIntervalMs);
    beast::error_code ec;
    for (int i = 0; i < kRounds; ++i) {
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
    CO_ASSERT_EQ(events.size(), 2u);  // the dispatch after all rounds, then the silence
    EXPECT_TRUE(std::holds_alternative<gateway_event::Dispatch>(events[0]));
    EXPECT_EQ(std::get<gateway_event::Closed>(events[1]).reason, "Server antwortet nicht");
  });
  EXPECT_EQ(lines.get().size(), static_cast<std::size_t>(kRounds / 3));  // one per unreadable text
}

// The interval leaves the client a whole interval to take each ack before
// the silence deadline, even on a busy machine.
TEST(GatewayLoop, HeartbeatsGoOnWithoutSenders) {
  constexpr unsigned kIntervalMs = 100;
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, kIntervalMs);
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

// The first heartbeat goes out one interval after the task starts, the
// next ones on the same grid; none ever early.
TEST(GatewayLoop, HeartbeatSchedule) {
  constexpr auto kT = 60ms;
  asio::io_context io;
  FakeGateway* gp = nullptr;
  // Measured from before the hello: the client cannot start its clock any
  // earlier, while a busy machine may delay this side's reading of the
  // identify long after the client started it.
  std::chrono::steady_clock::time_point hello_sent;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    hello_sent = std::chrono::steady_clock::now();
    co_await send(ws, hello(static_cast<unsigned>(kT.count())));
    co_await gp->read(ws);
    co_await send(ws, kReady);
    for (int i = 0; i < 3; ++i) {
      auto beat = co_await gp->read(ws);
      if (!beat) co_return;
      arrivals.push_back(std::chrono::steady_clock::now());
      co_await send(ws, R"({"op":"heartbeat_ack"})");
    }
    beast::error_code ec;
    co_await ws.async_close(cr(1000, ""), asio::redirect_error(asio::use_awaitable, ec));
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> { co_await collect(s); });
  ASSERT_EQ(arrivals.size(), 3u);
  for (std::size_t k = 0; k < arrivals.size(); ++k) EXPECT_GE(arrivals[k] - hello_sent, (k + 1) * kT) << k;
  // Not a burst at the start either: the first one waits a whole interval.
  EXPECT_EQ(g.count(R"({"op":"heartbeat","d":{"last_seq":null}})"), 3u);
}

}  // namespace
}  // namespace orvanta::gateway::test
