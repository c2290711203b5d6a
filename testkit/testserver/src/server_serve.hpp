// How the fake server answers HTTP on one connection, for either kind of
// stream (plain in server.cpp, TLS in server_tls.cpp), with the helpers its
// listeners share.
#pragma once

#include "testkit/testserver/src/server.hpp"
#include "testkit/testserver/src/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace orvanta::testserver {

namespace beast = boost::beast;
using asio::ip::tcp;
using asio::use_awaitable;

namespace server_detail {

constexpr size_t kBodyLimit = 256u * 1024 * 1024;

// Writes what ended a connection's coroutine to standard error.
void log_exception(std::exception_ptr e);
// A listener on 127.0.0.1 (port 0: any free port).
tcp::acceptor listen_on(asio::io_context& io, uint16_t port);
// Whether a scripted route's path (a trailing '*' matches any rest) covers `path`.
bool path_matches(const std::string& pattern, const std::string& path);
http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool keep_alive);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // Lower-case hex of the digest; ends the digest.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// The byte at offset `i` of a streamed body.
inline char streamed_byte(uint64_t i) { return static_cast<char>(i % 251); }

// Reads a request body in blocks without keeping it: its length and SHA-256
// (hex), or nothing when the connection failed.
template <class Stream>
asio::awaitable<std::optional<std::pair<uint64_t, std::string>>> count_body(
    Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser) {
  Sha256 digest;
  uint64_t total = 0;
  std::vector<char> block(1 << 20);
  beast::error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::nullopt;
    const size_t n = block.size() - parser.get().body().size;
    digest.update(block.data(), n);
    total += n;
  }
  co_return std::make_pair(total, digest.hex());
}

// Writes `from` up to `to` of a streamed body, in blocks of a mebibyte.
template <class Stream>
asio::awaitable<void> send_stream_bytes(Stream& stream, const StreamedBody& body, uint64_t from, uint64_t to,
                                        beast::error_code& ec) {
  std::string block;
  for (uint64_t at = from; !ec && at < to;) {
    const uint64_t n = std::min<uint64_t>(to - at, 1 << 20);
    block.clear();
    if (!body.declare) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
      block += size;
    }
    for (uint64_t i = 0; i < n; ++i) block.push_back(streamed_byte(at + i));
    if (!body.declare) block += "\r\n";
    co_await asio::async_write(stream, asio::buffer(block), asio::redirect_error(use_awaitable, ec));
    at += n;
  }
}

// Writes the status line and headers of `reply`, then the streamed body,
// then closes the connection. After `stall_after` bytes the server goes
// silent: for `stall_ms` and then sends the rest, or without it holds the
// connection until the client gives up.
template <class Stream>
asio::awaitable<void> send_streamed(Stream& stream, const Reply& reply, const StreamedBody& body) {
  beast::error_code ec;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += body.declare ? "Content-Length: " + std::to_string(*body.declare) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  const uint64_t end = std::min(body.bytes, body.stall_after.value_or(body.bytes));
  co_await send_stream_bytes(stream, body, 0, end, ec);
  if (ec) co_return;
  if (body.stall_after && body.stall_ms) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(*body.stall_ms));
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await send_stream_bytes(stream, body, end, body.bytes, ec);
    if (ec) co_return;
  } else if (body.stall_after) {
    char sink[1024];
    for (;;) {
      co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
  }
  if (!body.declare) co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                asio::redirect_error(use_awaitable, ec));
}

}  // namespace server_detail

template <class Stream>
asio::awaitable<void> Server::serve(Stream& stream, beast::flat_buffer& buffer, uint64_t connection, bool tls) {
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // The limit depends on the script the header selects; checked below.
    head.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, head, asio::redirect_error(use_awaitable, ec));
    if (ec) break;

    std::string path(head.get().target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    const std::string& base = state_.base_path;
    std::string below = path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : std::string();
    const Script* script = find_script(head.get().method_string(), below);

    RecordedRequest rec;
    HttpRequest msg;
    if (script && script->count_body) {
      http::request_parser<http::buffer_body> counting{std::move(head)};
      counting.body_limit(boost::none);
      auto counted = co_await server_detail::count_body(stream, buffer, counting);
      if (!counted) break;
      rec.body_size = counted->first;
      rec.body_sha256 = std::move(counted->second);
      msg = HttpRequest(counting.release().base());
    } else {
      if (head.content_length() && *head.content_length() > server_detail::kBodyLimit) break;
      http::request_parser<http::string_body> parser{std::move(head)};
      parser.body_limit(server_detail::kBodyLimit);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      msg = parser.release();
    }

    rec.seq = state_.next_seq++;
    rec.connection = connection;
    rec.tls = tls;
    rec.time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& field : msg) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = msg.body();
    state_.records.push_back(std::move(rec));
    // Found again: the control API may have changed the scripts while the
    // body was read.
    script = find_script(msg.method_string(), below);

    if (boost::beast::websocket::is_upgrade(msg) && below == "/gateway") {
      if (const unsigned refuse = gateway_hub().config.refuse; refuse != 0) {
        // Configured to turn gateway connections away: an HTTP reply
        // instead of the upgrade, then the connection ends.
        auto res = server_detail::to_response(Reply::error(refuse, "internal", "Gateway nicht verfügbar"), msg.version(), false);
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        break;
      }
      co_await serve_gateway(stream, std::move(msg), connection, state_);
      break;
    }

    Reply reply;
    int delay_ms = 0;
    bool no_answer = false, close = false;
    std::optional<StreamedBody> streamed;
    if (script && script->pass) {
      // Held, then answered by the server itself.
      const int gather = script->gather;
      std::shared_ptr<int> held = script->held;
      ++*held;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script->delay_ms);
      if (script->times && --*const_cast<Script*>(script)->times <= 0) {
        uint64_t id = script->id;
        std::erase_if(state_.scripts, [id](const Script& s) { return s.id == id; });
      }
      while (std::chrono::steady_clock::now() < until && (gather == 0 || *held < gather)) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      script = nullptr;
    }
    if (script) {
      reply.status = static_cast<unsigned>(script->status);
      reply.body = script->body;
      reply.headers = script->headers;
      delay_ms = script->delay_ms;
      no_answer = script->no_answer;
      close = script->close;
      streamed = script->stream;
      if (script->times && --*const_cast<Script*>(script)->times <= 0) {
        uint64_t id = script->id;
        std::erase_if(state_.scripts, [id](const Script& s) { return s.id == id; });
      }
    } else {
      reply = answer(msg);
      keep_state(std::string(msg.method_string()));
    }

    if (no_answer) {
      // Hold the connection without replying until the client gives up.
      char sink[1024];
      for (;;) {
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      break;
    }
    if (delay_ms > 0) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(delay_ms));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (streamed) {
      co_await server_detail::send_streamed(stream, reply, *streamed);
      break;
    }
    auto res = server_detail::to_response(reply, msg.version(), msg.keep_alive() && !close);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  ++state_.counters.disconnects;
}

}  // namespace orvanta::testserver
