// An in-process gateway server for tests and benchmarks of the gateway
// client: it accepts one WebSocket connection on 127.0.0.1 and hands the
// upgraded stream to a script, with the protocol's stock messages and the
// steps most scripts are made of.
#pragma once

#include "sdk/api/api_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testkit {

using ServerWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using GatewayScript = std::function<boost::asio::awaitable<void>(ServerWs&)>;

// The smallest valid snapshot of a server named "S".
inline constexpr std::string_view kGatewaySnapshot =
    R"({"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})";
std::string gateway_hello(unsigned interval_ms = 10000, unsigned version = 1);
// ready for user 5 with kGatewaySnapshot.
std::string gateway_ready();
// A dispatch of a member_left event with sequence number `seq`.
std::string gateway_dispatch(unsigned seq);

// Writes one text message; a failed write is left to the script's next read.
boost::asio::awaitable<void> send_text(ServerWs& ws, std::string text);

class FakeGateway {
 public:
  // Starts accepting on `ex` (an io_context's executor or a strand); the
  // script runs on it once the connection is upgraded.
  FakeGateway(boost::asio::any_io_executor ex, GatewayScript script);
  FakeGateway(boost::asio::io_context& io, GatewayScript script) : FakeGateway(io.get_executor(), std::move(script)) {}

  std::uint16_t port() const;
  // A client of this server ("http://127.0.0.1:<port>") with the given token.
  api::ApiClient client(std::optional<std::string> token = "tok") const;

  // Reads one message and records it; empty when the connection ended.
  boost::asio::awaitable<std::optional<std::string>> read(ServerWs& ws);
  // Reads until the client goes away.
  boost::asio::awaitable<void> drain(ServerWs& ws);
  // hello, identify, ready.
  boost::asio::awaitable<void> handshake(ServerWs& ws, unsigned interval_ms = 10000);
  // How many recorded messages start with `prefix`.
  std::size_t count(std::string_view prefix) const;

  std::vector<std::string> frames;
  bool ended = false;

 private:
  boost::asio::awaitable<void> serve(GatewayScript script);

  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace orvanta::testkit
