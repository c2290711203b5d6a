// The gateway connection's inner workings, shared by the plain and the TLS
// connection (each compiled in a source file of its own): the handshake, the
// frame reader and the gateway task, written once for either stream.
#pragma once

#include "sdk/gateway/gateway.hpp"
#include "sdk/gateway/frame_limit.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <mutex>
#include <random>

namespace orvanta::gateway {

struct GatewayTask::State {
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// Hands a line to the sink set with set_debug_sink.
void debug_line(std::string_view line);

// Closing alone would leave a producer that waits for room waiting for ever:
// its pending send is cancelled first (in this order: once closed, the
// channel no longer knows that its waiters are senders).
template <class Channel>
void shut(Channel& channel) {
  channel.cancel();
  channel.close();
}

// Every connection reads through the frame limit; the WebSocket layer itself
// bounds whole messages.
using PlainWs = websocket::stream<FrameLimitStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<FrameLimitStream<beast::ssl_stream<beast::tcp_stream>>>;

struct UrlParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

std::optional<UrlParts> split_url(std::string_view url);
ClientError transport_error(const error_code& ec);
bool stream_ended(const error_code& ec);

template <class Ws>
void configure(Ws& ws, Clock::time_point* last_control, bool* peer_closed) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  // Only the standard upgrade headers go out: no user agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.control_callback([last_control, peer_closed](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) *peer_closed = true;
    if (kind != websocket::frame_type::close) *last_control = Clock::now();
  });
}

template <class Ws>
asio::awaitable<Result<void, ClientError>> send_client_message(Ws& ws, const ClientMessage& message) {
  std::string text = client_message_json(message);
  ws.text(true);
  error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport_error(ec));
  co_return Result<void, ClientError>{};
}

template <class Ws>
asio::awaitable<Result<ServerMessage, ClientError>> read_server_message(Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) co_return unexpected(ClientError::session_rejected(std::string(ws.reason().reason.data(), ws.reason().reason.size())));
    if (ec && stream_ended(ec)) co_return unexpected(ClientError::unexpected_response("Verbindung geschlossen"));
    if (ec) co_return unexpected(transport_error(ec));
    if (ws.got_binary()) continue;
    auto msg = decode_server_message(beast::buffers_to_string(buffer.data()));
    if (!msg) co_return unexpected(ClientError::unexpected_response(std::move(msg).error()));
    co_return std::move(*msg);
  }
}

// ---------------------------------------------------------------- the gateway task

struct Incoming {
  enum class Kind { Text, Other, Close, Error, End } kind = Kind::Other;
  std::string text;  // text frame, close reason or error text
  std::optional<std::uint16_t> code;
};
using Inbox = asio::experimental::channel<void(error_code, Incoming)>;

// How the server closed the connection, from its close frame.
template <class Ws>
gateway_event::Closed closed_by_server(const Ws& ws) {
  gateway_event::Closed closed;
  const auto& reason = ws.reason();
  if (reason.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(reason.code);
  closed.reason = std::string(reason.reason.data(), reason.reason.size());
  return closed;
}

// A write that fails because the reader has just taken the server's close
// frame (the WebSocket layer then aborts the write) ends the connection the
// way the close frame says; any other failed write ends it with its error.
template <class Conn>
gateway_event::Closed write_failed(const Conn& conn, const ClientError& error) {
  if (conn.peer_closed) return closed_by_server(conn.ws);
  return gateway_event::Closed{std::nullopt, error.display()};
}

// Drops the connection under the WebSocket layer at once.
template <class Ws>
void close_transport(Ws& ws) {
  auto& lowest = beast::get_lowest_layer(ws);
  if constexpr (requires { lowest.socket(); }) {
    error_code ignored;
    lowest.socket().close(ignored);
  } else {
    lowest.close();
  }
}

template <class Conn>
asio::awaitable<void> read_frames(std::shared_ptr<Conn> conn, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    error_code ec;
    Incoming item;
    {
      // The frame as read goes before the text is handed on: a large frame
      // is held once while it waits for the gateway task, not twice.
      beast::flat_buffer buffer;
      co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && conn->ws.got_text()) item.text = beast::buffers_to_string(buffer.data());
    }
    if (!ec) {
      item.kind = conn->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Other;
    } else if (ec == websocket::error::closed) {
      item.kind = Incoming::Kind::Close;
      auto closed = closed_by_server(conn->ws);
      item.code = closed.code;
      item.text = std::move(closed.reason);
    } else if (stream_ended(ec)) {
      item.kind = Incoming::Kind::End;
    } else {
      item.kind = Incoming::Kind::Error;
      item.text = ec.message();
    }
    bool last = item.kind != Incoming::Kind::Text && item.kind != Incoming::Kind::Other;
    auto [send_ec] = co_await inbox->async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (send_ec || last) co_return;
  }
}

// The connection as the gateway task sees it, whichever stream it runs on.
class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  // When the last frame of any kind arrived, pings and pongs included (min:
  // none yet).
  virtual Clock::time_point last_control() const = 0;
  virtual asio::awaitable<Result<void, ClientError>> send(const ClientMessage& message) = 0;
  // Starts the frame reader on `ex`; it hands every frame to `inbox`.
  virtual void start_reader(const asio::any_io_executor& ex, std::shared_ptr<Inbox> inbox) = 0;
  virtual gateway_event::Closed write_failed(const ClientError& error) const = 0;
  virtual void close_transport() = 0;
};

template <class Conn>
class LinkOf final : public GatewayLink {
 public:
  explicit LinkOf(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Clock::time_point last_control() const override { return conn_->last_control; }
  asio::awaitable<Result<void, ClientError>> send(const ClientMessage& message) override {
    return send_client_message(conn_->ws, message);
  }
  void start_reader(const asio::any_io_executor& ex, std::shared_ptr<Inbox> inbox) override {
    asio::co_spawn(ex, read_frames(conn_, std::move(inbox)), asio::detached);
  }
  gateway_event::Closed write_failed(const ClientError& error) const override {
    return detail::write_failed(*conn_, error);
  }
  void close_transport() override { detail::close_transport(conn_->ws); }

 private:
  std::shared_ptr<Conn> conn_;
};

// The gateway task of one connection: heartbeats, the dead-connection
// deadline, the client's messages out and the server's events in, until the
// connection closes or the task is aborted; then the last event tells how it
// ended.
asio::awaitable<void> run_gateway(std::shared_ptr<GatewayLink> link, std::chrono::milliseconds interval,
                                  std::shared_ptr<EventChannel> events, std::shared_ptr<OutgoingChannel> outgoing,
                                  std::shared_ptr<asio::steady_timer> doorbell,
                                  std::shared_ptr<std::atomic<bool>> events_ended,
                                  std::shared_ptr<std::atomic<std::size_t>> unwritten,
                                  std::shared_ptr<GatewayTask::State> task);

// ---------------------------------------------------------------- connect

template <class Conn>
asio::awaitable<Result<GatewaySession, ClientError>> handshake(std::shared_ptr<Conn> conn, const UrlParts& url,
                                                               std::string token, std::uint32_t intents,
                                                               Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  configure(conn->ws, &conn->last_control, &conn->peer_closed);
  error_code ec;
  // A connection over an in-memory stream has no address to reach.
  if constexpr (requires { conn->tcp(); }) {
    auto& tcp_stream = conn->tcp();
    tcp_stream.expires_at(deadline);

    tcp::resolver resolver(ex);
    asio::steady_timer resolve_timer(ex, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto resolved = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                              resolve_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (resolved.index() == 1) co_return unexpected(ClientError::gateway("Server antwortet nicht"));
    auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
    if (resolve_ec) co_return unexpected(transport_error(resolve_ec));

    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(transport_error(ec));

    if constexpr (requires { conn->tls(); }) {
      auto& tls = conn->tls();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return unexpected(ClientError::gateway("TLS: Servername nicht setzbar"));
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return unexpected(transport_error(ec));
    }
  }

  co_await conn->ws.async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport_error(ec));

  auto first = co_await read_server_message(conn->ws);
  if (!first) co_return unexpected(std::move(first).error());
  auto* hello = std::get_if<server_message::Hello>(&*first);
  if (!hello) co_return unexpected(ClientError::unexpected_response("statt Hello: " + server_message_text(*first)));
  if (hello->protocol_version != kProtocolVersion)
    co_return unexpected(ClientError::unexpected_response("Server spricht Protokoll v" +
                                                          std::to_string(hello->protocol_version) + ", Client v" +
                                                          std::to_string(kProtocolVersion)));
  // An interval of zero would make the heartbeat timer spin; one millisecond
  // is the shortest period the task runs with.
  auto interval = std::chrono::milliseconds(std::max<std::uint32_t>(hello->heartbeat_interval_ms, 1));

  const ClientMessage identify = client_message::Identify{kProtocolVersion, std::move(token), intents};
  auto sent = co_await send_client_message(conn->ws, identify);
  if (!sent) co_return unexpected(std::move(sent).error());

  auto second = co_await read_server_message(conn->ws);
  if (!second) co_return unexpected(std::move(second).error());
  if (auto* rejected = std::get_if<server_message::InvalidSession>(&*second))
    co_return unexpected(ClientError::session_rejected(rejected->reason));
  auto* ready = std::get_if<server_message::Ready>(&*second);
  if (!ready) co_return unexpected(ClientError::unexpected_response("statt Ready: " + server_message_text(*second)));

  // From here on the gateway task watches the connection itself.
  if constexpr (requires { conn->tcp(); }) conn->tcp().expires_never();

  GatewaySession session;
  session.user = ready->user;
  if (ready->snapshot.has_value()) session.snapshot = std::move(*ready->snapshot.take());

  auto events = std::make_shared<EventChannel>(ex, kEventsCapacity);
  auto outgoing = std::make_shared<OutgoingChannel>(ex, kOutgoingCapacity);
  auto alive = std::make_shared<int>(0);
  auto doorbell = std::make_shared<asio::steady_timer>(ex);
  auto ring = [weak = std::weak_ptr<asio::steady_timer>(doorbell), ex] {
    asio::post(ex, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  auto events_ended = std::make_shared<std::atomic<bool>>(false);
  auto unwritten = std::make_shared<std::atomic<std::size_t>>(0);
  auto state = std::make_shared<GatewayTask::State>();
  state->strand = ex;
  std::shared_ptr<GatewayLink> link = std::make_shared<LinkOf<Conn>>(conn);
  asio::co_spawn(ex, run_gateway(std::move(link), interval, events, outgoing, doorbell, events_ended, unwritten, state),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {
                   state->finished = true;
                 }));
  session.events = EventReceiver(events, events_ended);
  session.outgoing = OutgoingSender(outgoing, alive, ring, unwritten);
  session.task = GatewayTask(state);
  co_return session;
}

// The handshake and the gateway task over each kind of connection, on the
// strand `ex`.
asio::awaitable<Result<GatewaySession, ClientError>> connect_plain(asio::any_io_executor ex, const UrlParts& url,
                                                                 std::string token, std::uint32_t intents,
                                                                 Clock::time_point deadline);
asio::awaitable<Result<GatewaySession, ClientError>> connect_tls(asio::any_io_executor ex, const UrlParts& url,
                                                               std::string token, std::uint32_t intents,
                                                               Clock::time_point deadline, std::string extra_root);

}  // namespace detail
}  // namespace orvanta::gateway
