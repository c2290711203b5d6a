// The fake server's TLS listener: the handshake, then the same HTTP service
// as on the plain port.
#include "testkit/testserver/src/server_serve.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace orvanta::testserver {

asio::awaitable<void> Server::tls_session(tcp::socket socket) {
  ++state_.counters.tls_accepts;
  const uint64_t connection = state_.next_connection++;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_context_);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ++state_.counters.disconnects;
    co_return;
  }
  beast::flat_buffer buffer;
  co_await serve(stream, buffer, connection, true);
  beast::get_lowest_layer(stream).socket().close(ec);
}

}  // namespace orvanta::testserver
