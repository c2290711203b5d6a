// The gateway over an unencrypted connection (ws://).
#include "sdk/gateway/connection.hpp"

namespace orvanta::gateway::detail {

namespace {

struct PlainConn {
  PlainWs ws;
  Clock::time_point last_control = Clock::time_point::min();
  bool peer_closed = false;  // the server's close frame has been read
  explicit PlainConn(const asio::any_io_executor& ex) : ws(ex) {}
  // Steps past the WebSocket layer and the frame limiter beneath it to reach the TCP stream.
  beast::tcp_stream& tcp() { return ws.next_layer().next_layer(); }
};

}  // namespace

asio::awaitable<Result<GatewaySession, ClientError>> connect_plain(asio::any_io_executor ex, const UrlParts& url,
                                                                 std::string token, std::uint32_t intents,
                                                                 Clock::time_point deadline) {
  auto conn = std::make_shared<PlainConn>(ex);
  // Spawned on ex because a handshake awaited directly would run on the caller's executor, not on
  // the strand that connect_gateway passes in. url is only referenced, so it must outlive this
  // call.
  co_return co_await asio::co_spawn(ex, handshake(conn, url, std::move(token), intents, deadline),
                                    asio::use_awaitable);
}

}  // namespace orvanta::gateway::detail
