/*
 * Runs the opening handshake of a relay link as one coroutine: the address is split and resolved,
 * a socket is connected to the first endpoint found, and a Hello/Welcome exchange decides whether
 * the caller gets that socket. The steps run strictly in sequence, and the first failure ends the
 * coroutine, closing the local socket if it is already open. Failures with a system text become
 * Transport; silence or a wrong reply becomes UnexpectedReply.
 */
#include "sdk/voice/media_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/voice/media_packet.hpp"

namespace orvanta {

namespace asio = boost::asio;
using asio::ip::udp;

std::string display_media_link_error(const MediaLinkError& e) {
  if (e.kind == MediaLinkError::Kind::Transport) return "SFU: " + e.detail;
  return "unerwartete Antwort der SFU";
}

// Searching from the right keeps the colons of an IPv6 host intact: "[::1]:5000" splits at index
// 5, and stripping the brackets leaves "::1". On false both outputs are left untouched.
bool split_relay_address(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return true;
}

namespace {

MediaLinkError transport(const boost::system::error_code& ec) {
  return MediaLinkError{MediaLinkError::Kind::Transport, ec.message()};
}

MediaLinkError unexpected_reply() { return MediaLinkError{MediaLinkError::Kind::UnexpectedReply, {}}; }

}  // namespace

asio::awaitable<Result<udp::socket, MediaLinkError>> open_media_link(std::string address,
                                                                    std::array<std::uint8_t, kTicketSize> ticket,
                                                                    std::uint32_t participant,
                                                                    std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::string host, port;
  // The resolver refuses an address without a port.
  if (!split_relay_address(address, host, port))
    co_return unexpected(MediaLinkError{MediaLinkError::Kind::Transport, "ungültige Adresse " + address});
  udp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport(ec));
  if (found.empty()) co_return unexpected(unexpected_reply());
  const udp::endpoint relay = found.begin()->endpoint();

  udp::socket socket(ex);
  // The local address must be of the relay's family, or the connect would fail. Port 0 lets the
  // system pick a free port.
  const udp::endpoint any = relay.address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  if (ec) co_return unexpected(transport(ec));
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kLinkSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kLinkSocketBuffer), ignored);
  // For UDP this sends nothing: it fixes the peer, so the send and receive below need no address
  // and datagrams from other endpoints are not delivered.
  socket.connect(relay, ec);
  if (ec) co_return unexpected(transport(ec));

  const auto hello = serialize_media_datagram(media_packet::Hello{ticket});
  co_await socket.async_send(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport(ec));

  std::array<std::uint8_t, 64> reply{};
  asio::steady_timer timer(ex, wait);
  // as_tuple hands an error back as a value, so a failed receive ends the race at once. Thrown as
  // an exception it would not count as a success, and the race would go on until the timer fired.
  // The loser is cancelled.
  auto receiving = socket.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(receiving) || std::move(expiring));
  if (raced.index() == 1) co_return unexpected(unexpected_reply());
  auto [rec, size] = std::get<0>(raced);
  if (rec) co_return unexpected(transport(rec));
  auto packet = parse_media_datagram(ByteView(reply.data(), size));
  if (!packet) co_return unexpected(unexpected_reply());
  const auto* welcome = std::get_if<media_packet::Welcome>(&*packet);
  // The first datagram decides: a wrong one is not skipped to wait for a better one.
  if (!welcome || welcome->participant != participant) co_return unexpected(unexpected_reply());
  co_return std::move(socket);
}

}  // namespace orvanta
