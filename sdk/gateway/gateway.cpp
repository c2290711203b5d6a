/*
 * Opens a gateway session and implements the handles its owner keeps. connect_gateway turns the
 * API base URL into its parts, fixes one deadline and hands both to the plain or TLS connector on
 * a new strand. Afterwards the owner and the gateway task meet only through shared state: two
 * channels, a count of unwritten messages, an end flag and the task's cancellation signal.
 * Destroying the receiver or the task handle therefore acts on the running connection.
 */
#include "sdk/gateway/gateway.hpp"
#include "sdk/gateway/connection.hpp"

namespace orvanta::gateway {

using namespace detail;

// ---------------------------------------------------------------- debug sink


namespace {
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;
}  // namespace

namespace detail {
// The sink runs with the mutex held, so a replaced sink is no longer running once set_debug_sink
// returns. A sink must not log or replace itself, because std::mutex is not recursive.
void debug_line(std::string_view line) {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) g_sink(line);
}
}  // namespace detail

void set_debug_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

// ---------------------------------------------------------------- texts

Result<ServerMessage, std::string> decode_server_message(std::string_view text) {
  auto r = server_message_from_json(text);
  if (!r) return unexpected(r.error().text());
  return std::move(*r);
}

std::string server_message_text(const ServerMessage& message) { return diagnostic(message); }

std::string gateway_url(std::string_view base_url) {
  std::string url;
  if (base_url.starts_with("https://"))
    url = "wss://" + std::string(base_url.substr(8));
  else if (base_url.starts_with("http://"))
    url = "ws://" + std::string(base_url.substr(7));
  else
    url = std::string(base_url);
  return url + "/gateway";
}

// ---------------------------------------------------------------- queue ends

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
  // Without this check a self-assignment would shut the receiver's own queue. The old queue is
  // shut before its pointer is overwritten, as the destructor would have done.
  if (this != &o) {
    if (channel_) shut(*channel_);
    channel_ = std::move(o.channel_);
    ended_ = std::move(o.ended_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (channel_) shut(*channel_);
}

asio::awaitable<Result<GatewayEvent, error_code>> EventReceiver::receive() {
  // A default-constructed or moved-from receiver has no channel.
  if (!channel_) co_return unexpected(error_code(asio::error::bad_descriptor));
  // What is queued comes first; once the producer has ended and nothing is
  // left, the end is reported instead of waiting for ever.
  std::optional<GatewayEvent> ready;
  error_code ready_ec;
  const bool took = channel_->try_receive([&](error_code ec, GatewayEvent e) {
    ready_ec = ec;
    if (!ec) ready.emplace(std::move(e));
  });
  if (took) {
    if (ready) co_return std::move(*ready);
    co_return unexpected(ready_ec);
  }
  if (ended_ && ended_->load()) co_return unexpected(error_code(asio::experimental::error::channel_closed));
  auto [ec, event] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(ec);
  co_return std::move(event);
}

asio::awaitable<bool> OutgoingSender::send(ClientMessage message) {
  if (!channel_) co_return false;
  // counted before it is queued: the consumer may write it before this resumes
  if (unwritten_) ++*unwritten_;
  auto [ec] = co_await channel_->async_send(error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
  if (ec && unwritten_) --*unwritten_;
  if (!ec && wake_) wake_();
  co_return !ec;
}

bool OutgoingSender::try_send(ClientMessage message) {
  if (!channel_) return false;
  // Raised before queueing, as in send: otherwise a fast consumer could take the count from 0 down
  // to the largest size_t. A refused message is taken off again.
  if (unwritten_) ++*unwritten_;
  if (!channel_->try_send(error_code{}, std::move(message))) {
    if (unwritten_) --*unwritten_;
    return false;
  }
  if (wake_) wake_();
  return true;
}

// A closed queue counts as settled whatever the count says, since messages dropped with it are
// never written.
bool OutgoingSender::settled() const { return !unwritten_ || *unwritten_ == 0 || !channel_ || !channel_->is_open(); }

asio::awaitable<bool> OutgoingSender::flushed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Testing the count before the time means a limit of zero still returns true when nothing is
  // pending.
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return settled();
  }
  co_return true;
}


GatewayTask& GatewayTask::operator=(GatewayTask&& o) noexcept {
  if (this != &o) {
    // The old task must be stopped while state_ still refers to it.
    abort();
    state_ = std::move(o.state_);
  }
  return *this;
}

GatewayTask::~GatewayTask() { abort(); }

void GatewayTask::abort() {
  // The exchange lets only the first call through, so the destructor does nothing after an
  // explicit abort.
  if (!state_ || state_->aborted.exchange(true)) return;
  // A cancellation signal is not thread-safe, so it is emitted on the task's strand. The captured
  // pointer keeps the state alive after the handle is gone.
  asio::post(state_->strand, [s = state_] { s->cancel.emit(asio::cancellation_type::terminal); });
}

bool GatewayTask::finished() const { return !state_ || state_->finished.load(); }

// ---------------------------------------------------------------- connection

namespace detail {

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts p;
  if (url.starts_with("wss://")) {
    p.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty()) return std::nullopt;
  std::string_view host, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // The whole authority becomes host_header, so spaces, line breaks and other control characters
  // are refused here. The cast keeps bytes from 0x80 up from looking negative.
  for (char c : std::string_view(authority))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so v never exceeds 65535 * 10 + 9 and cannot overflow however
      // long the port is.
      if (v > 65535) return std::nullopt;
    }
  }
  p.host = std::string(host);
  // "host:" with nothing after the colon gets the default port too.
  p.port = port.empty() ? (p.tls ? "443" : "80") : std::string(port);
  p.host_header = std::string(authority);
  return p;
}

ClientError transport_error(const error_code& ec) {
  if (ec == beast::error::timeout) return ClientError::gateway("Server antwortet nicht");
  return ClientError::gateway(ec.message());
}

// The same ending has three forms: a closed socket, an HTTP read that met the end before a
// message, and TLS cut off without its closing alert.
bool stream_ended(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

}  // namespace detail

asio::awaitable<Result<GatewaySession, ClientError>> connect_gateway(const api::ApiClient& client,
                                                                   std::uint32_t intents, GatewayOptions options) {
  if (!client.token) co_return unexpected(ClientError::not_logged_in());
  std::string token = *client.token;
  std::string base = client.base_url;
  std::string extra_root = options.extra_root_pem ? *options.extra_root_pem
                           : client.http               ? client.http->options().extra_root_pem
                                                       : std::string();
  // One absolute time is passed down, so a slow connect leaves less for the later steps instead of
  // each getting a fresh allowance.
  auto deadline = Clock::now() + options.handshake_deadline;

  // The gateway task and the handshake run on a strand of the caller's
  // executor, so a multi-threaded runtime never runs two of its steps at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto url = split_url(gateway_url(base));
  if (!url) co_return unexpected(ClientError::gateway("ungültige URL " + gateway_url(base)));

  // Both connectors hold *url by reference; it lives in this coroutine's frame, which stays until
  // the awaited call is done.
  if (!url->tls) co_return co_await connect_plain(strand, *url, std::move(token), intents, deadline);
  co_return co_await connect_tls(strand, *url, std::move(token), intents, deadline, std::move(extra_root));
}

}  // namespace orvanta::gateway
