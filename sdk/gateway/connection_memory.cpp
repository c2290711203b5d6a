// The gateway over an in-memory byte stream (tests and fuzzing).
#include "sdk/gateway/connection.hpp"
#include "sdk/gateway/in_memory.hpp"

namespace orvanta::gateway {

using namespace detail;

namespace {

// No address, no TLS, no timeouts of the stream itself.
struct MemoryConn {
  websocket::stream<FrameLimitStream<beast::test::stream>> ws;
  Clock::time_point last_control = Clock::time_point::min();
  bool peer_closed = false;  // the server's close frame has been read
  explicit MemoryConn(beast::test::stream stream) : ws(std::move(stream)) {}
};

}  // namespace

asio::awaitable<Result<GatewaySession, ClientError>> connect_gateway_in_memory(beast::test::stream stream,
                                                                             std::string token,
                                                                             std::uint32_t intents) {
  const UrlParts url{false, "localhost", "80", "localhost", "/gateway"};
  auto conn = std::make_shared<MemoryConn>(std::move(stream));
  co_return co_await handshake(conn, url, std::move(token), intents, Clock::time_point::max());
}

}  // namespace orvanta::gateway
