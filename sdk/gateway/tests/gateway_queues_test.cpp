// The gateway task's two queues: client messages written in order, and
// what happens when the owner's end stops taking events or goes away.
#include "sdk/gateway/tests/gateway_support.hpp"

namespace orvanta::gateway::test {
namespace {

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

// An owner that ends the task right after queueing its last messages (the
// program's end) waits for them to be written first; the server reads them
// all.
TEST(GatewayLoop, FlushedWaitsUntilQueuedMessagesAreWritten) {
  asio::io_context io;
  FakeGateway* gp = nullptr;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws);
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    for (unsigned i = 0; i < 10; ++i) EXPECT_TRUE(s.outgoing.try_send(client_message::JoinVoice{ChannelId(i), false, false}));
    ClientMessage leave = client_message::LeaveVoice{};
    EXPECT_TRUE(co_await s.outgoing.send(std::move(leave)));
    EXPECT_TRUE(co_await s.outgoing.flushed(10s));
    s.task.abort();
    while (!g.ended) co_await sleep(2ms);
    // ended: a sender waits no longer
    EXPECT_TRUE(co_await s.outgoing.flushed(0ms));
  });
  EXPECT_EQ(g.count(R"({"op":"join_voice")"), 10u);
  EXPECT_EQ(g.count(R"({"op":"leave_voice"})"), 1u);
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
      for (unsigned i = 1; i <= kEventsCapacity + 5; ++i) co_await send(ws, dispatch(i));
      all_sent = true;
      co_await gp->drain(ws);
    });
    gp = &g;
    with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
      while (!all_sent) co_await sleep(5ms);
      co_await sleep(500ms);  // the events queue is full by now, also on a busy machine
      for (std::size_t i = 0; i < kOutgoingCapacity; ++i)
        EXPECT_TRUE(s.outgoing.try_send(client_message::LeaveVoice{})) << i;
      EXPECT_FALSE(s.outgoing.try_send(client_message::LeaveVoice{}));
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
        EventReceiver gone = std::move(s.events);
      }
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
        EXPECT_EQ(dispatches, kEventsCapacity);
      }
    });
    EXPECT_EQ(g.count(R"({"op":"leave_voice")"), 0u);
  }
}

// A session task that falls behind holds the connection: nothing is read and
// no heartbeat goes out while the events queue is full. The dispatch that
// finds the queue full is the last one read, so a heartbeat carrying its
// sequence number can only have gone out while the task was held. The time
// held is not the server's silence: every dispatch reaches the owner
// afterwards, none lost to a deadline that passed while nothing was read.
TEST(GatewayLoop, FullEventsQueueHoldsTheConnection) {
  constexpr auto kInterval = 50ms;
  constexpr unsigned kHeld = kEventsCapacity + 1;
  const std::string held_beat = R"({"op":"heartbeat","d":{"last_seq":)" + std::to_string(kHeld) + "}}";
  asio::io_context io;
  FakeGateway* gp = nullptr;
  bool all_sent = false;
  FakeGateway g(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    co_await gp->handshake(ws, static_cast<unsigned>(kInterval.count()));
    for (unsigned i = 1; i <= kEventsCapacity + 10; ++i) co_await send(ws, dispatch(i));
    all_sent = true;
    co_await gp->drain(ws);
  });
  gp = &g;
  with_session(io, g, [&](GatewaySession& s) -> asio::awaitable<void> {
    while (!all_sent) co_await sleep(5ms);
    co_await sleep(10 * kInterval);  // far beyond two heartbeat intervals
    const std::size_t beats_while_held = g.count(held_beat);
    std::uint64_t last = 0;
    for (;;) {
      auto e = co_await s.events.receive();
      CO_ASSERT_TRUE(e.has_value());
      auto* d = std::get_if<gateway_event::Dispatch>(&*e);
      CO_ASSERT_TRUE(d != nullptr);
      EXPECT_EQ(d->seq, last + 1);
      last = d->seq;
      if (last == kEventsCapacity + 10) break;
    }
    EXPECT_EQ(last, kEventsCapacity + 10);
    EXPECT_EQ(beats_while_held, 0u);
  });
}

}  // namespace
}  // namespace orvanta::gateway::test
