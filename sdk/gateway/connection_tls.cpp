// The gateway over TLS (wss://): the system's trusted roots and, when given,
// one more root certificate; the server's name is checked.
#include "sdk/gateway/connection.hpp"

namespace orvanta::gateway::detail {

namespace {

struct TlsConn {
  std::shared_ptr<ssl::context> ctx;
  TlsWs ws;
  Clock::time_point last_control = Clock::time_point::min();
  bool peer_closed = false;  // the server's close frame has been read
  TlsConn(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), ws(ex, *ctx) {}
  beast::ssl_stream<beast::tcp_stream>& tls() { return ws.next_layer().next_layer(); }
  beast::tcp_stream& tcp() { return tls().next_layer(); }
};

}  // namespace

asio::awaitable<Result<GatewaySession, ClientError>> connect_tls(asio::any_io_executor ex, const UrlParts& url,
                                                               std::string token, std::uint32_t intents,
                                                               Clock::time_point deadline, std::string extra_root) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!extra_root.empty()) {
    ctx->add_certificate_authority(asio::buffer(extra_root), ec);
    if (ec) co_return unexpected(ClientError::gateway("TLS: " + ec.message()));
  }
  auto conn = std::make_shared<TlsConn>(ex, ctx);
  co_return co_await asio::co_spawn(ex, handshake(conn, url, std::move(token), intents, deadline),
                                    asio::use_awaitable);
}

}  // namespace orvanta::gateway::detail
