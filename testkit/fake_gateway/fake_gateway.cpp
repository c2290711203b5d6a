/*
 * Plays the server side of one WebSocket conversation over loopback. The constructor starts
 * listening and spawns serve(), which takes a single connection, upgrades it and awaits the
 * script; the script then calls read(), drain() and handshake() on the stream it was given.
 * Messages from the client pile up in frames, and a failed read sets ended, so both can be
 * inspected afterwards. The spawned coroutine works on this object, which must therefore outlive
 * it.
 */
#include "testkit/fake_gateway/fake_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace orvanta::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string gateway_hello(unsigned interval_ms, unsigned version) {
  return R"({"op":"hello","d":{"protocol_version":)" + std::to_string(version) + R"(,"heartbeat_interval_ms":)" +
         std::to_string(interval_ms) + "}}";
}

std::string gateway_ready() { return R"({"op":"ready","d":{"user":5,"snapshot":)" + std::string(kGatewaySnapshot) + "}}";
}

std::string gateway_dispatch(unsigned seq) {
  return R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":{"type":"member_left","user":5}}})";
}

// Takes the text by value so that the coroutine frame owns the bytes while the write is suspended.
asio::awaitable<void> send_text(ServerWs& ws, std::string text) {
  ws.text(true);
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// Port 0 lets the system pick a free port. The acceptor is already listening when the constructor
// returns, so port() is valid and a client may connect before the executor runs.
FakeGateway::FakeGateway(asio::any_io_executor ex, GatewayScript script)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(ex, serve(std::move(script)), asio::detached);
}

std::uint16_t FakeGateway::port() const { return acceptor_.local_endpoint().port(); }

api::ApiClient FakeGateway::client(std::optional<std::string> token) const {
  api::ApiClient c;
  c.base_url = "http://127.0.0.1:" + std::to_string(port());
  c.token = std::move(token);
  return c;
}

asio::awaitable<std::optional<std::string>> FakeGateway::read(ServerWs& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  // Every read error counts as the end, an orderly close by the client included.
  if (ec) {
    ended = true;
    co_return std::nullopt;
  }
  frames.push_back(beast::buffers_to_string(buffer.data()));
  co_return frames.back();
}

asio::awaitable<void> FakeGateway::drain(ServerWs& ws) {
  for (;;) {
    auto frame = co_await read(ws);
    if (!frame) break;
  }
}

asio::awaitable<void> FakeGateway::handshake(ServerWs& ws, unsigned interval_ms) {
  co_await send_text(ws, gateway_hello(interval_ms));
  // The client's message is recorded but not checked, so a script that cares about its content
  // looks in frames.
  co_await read(ws);
  co_await send_text(ws, gateway_ready());
}

std::size_t FakeGateway::count(std::string_view prefix) const {
  std::size_t n = 0;
  // The bool adds 1 or 0; an empty prefix matches every frame.
  for (const auto& f : frames) n += f.starts_with(prefix);
  return n;
}

asio::awaitable<void> FakeGateway::serve(GatewayScript script) {
  beast::error_code ec;
  auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ServerWs ws(std::move(socket));
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await script(ws);
}

}  // namespace orvanta::testkit
