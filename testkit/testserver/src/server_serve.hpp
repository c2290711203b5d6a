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

#include <exception>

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

}  // namespace server_detail

template <class Stream>
asio::awaitable<void> Server::serve(Stream& stream, beast::flat_buffer& buffer, uint64_t connection, bool tls) {
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(server_detail::kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    HttpRequest msg = parser.release();

    RecordedRequest rec;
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

    std::string path(msg.target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    const std::string& base = state_.base_path;
    std::string below = path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : std::string();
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

    // Scripted replies first, newest first.
    const Script* script = nullptr;
    for (auto it = state_.scripts.rbegin(); it != state_.scripts.rend(); ++it) {
      if ((it->method == "*" || it->method == msg.method_string()) && !below.empty() && server_detail::path_matches(it->path, below)) {
        script = &*it;
        break;
      }
    }
    Reply reply;
    int delay_ms = 0;
    bool no_answer = false, close = false;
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
    auto res = server_detail::to_response(reply, msg.version(), msg.keep_alive() && !close);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  ++state_.counters.disconnects;
}

}  // namespace orvanta::testserver
