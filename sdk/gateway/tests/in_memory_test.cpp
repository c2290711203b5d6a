// The gateway over an in-memory stream: the path the fuzzing target drives
// must be the real handshake and gateway task.
#include "sdk/gateway/in_memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace orvanta::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// Both ends run on one io_context: a server coroutine speaks websocket over one stream while a
// client coroutine goes through the connect call and collects events. The locals they share are
// compared after the run, once neither coroutine is being resumed.
TEST(GatewayInMemory, HandshakeFramesAndCloseGoThroughTheGatewayTask) {
  std::mutex mu;
  std::vector<std::string> debug;
  // The sink keeps references to mu and debug, so it has to be taken out again before this test
  // returns.
  set_debug_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    debug.emplace_back(line);
  });
  asio::io_context io;
  beast::test::stream client(io.get_executor()), remote(io.get_executor());
  // Joined while both names still own their streams; the coroutines below move them away.
  client.connect(remote);
  std::string identify;
  asio::co_spawn(io, [&, remote = std::move(remote)]() mutable -> asio::awaitable<void> {
    beast::websocket::stream<beast::test::stream> ws(std::move(remote));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    const std::string hello = R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":60000}})";
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    identify = beast::buffers_to_string(buffer.data());
    // The first two literals are adjacent and merge into one, so this array holds three frames:
    // ready, dispatch and a text that is not JSON.
    const std::string frames[] = {
        R"({"op":"ready","d":{"user":5,"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],)"
        R"("channels":[],"members":[],"voice_states":[]}}})",
        R"({"op":"dispatch","d":{"seq":7,"event":{"type":"member_left","user":5}}})",
        "kein json",
    };
    for (const auto& text : frames) co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    beast::websocket::close_reason reason;
    reason.code = 4000;
    reason.reason = "tschüss";
    beast::error_code ec;
    // A close error lands in ec instead of being thrown; the test judges the close by what the
    // client saw.
    co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  }, asio::detached);

  std::vector<GatewayEvent> events;
  std::optional<ClientError> failure;
  asio::co_spawn(io, [&, client = std::move(client)]() mutable -> asio::awaitable<void> {
    auto session = co_await connect_gateway_in_memory(std::move(client), "geheim", 3);
    if (!session) {
      failure = session.error();
      co_return;
    }
    EXPECT_EQ(session->user, UserId{5});
    // An empty result from receive ends the loop, so everything delivered before it is kept, the
    // Closed event included.
    for (;;) {
      auto event = co_await session->events.receive();
      if (!event) break;
      events.push_back(std::move(*event));
    }
  }, asio::detached);
  // Returns as soon as no work is left; the 20 seconds only bound a run that hangs.
  io.run_for(20s);
  // Cleared ahead of the ASSERT lines, which can leave the function early.
  set_debug_sink(nullptr);

  ASSERT_FALSE(failure) << failure->display();
  EXPECT_EQ(identify, R"({"op":"identify","d":{"protocol_version":1,"token":"geheim","intents":3}})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<gateway_event::Dispatch>(events[0]).seq, 7u);
  const auto& closed = std::get<gateway_event::Closed>(events[1]);
  EXPECT_EQ(closed.code, std::optional<std::uint16_t>(4000));
  EXPECT_EQ(closed.reason, "tschüss");
  // The text that is not JSON produced one debug line and no event: the two events are the
  // dispatch and the close that followed it.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Gateway: unlesbare Nachricht: ", 0), 0u) << debug[0];
}

}  // namespace
}  // namespace orvanta::gateway
