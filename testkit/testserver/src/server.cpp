#include "testkit/testserver/src/server.hpp"

#include "testkit/testserver/src/pki.hpp"
#include "testkit/testserver/src/gateway.hpp"
#include "testkit/testserver/src/api_messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <iostream>

namespace orvanta::testserver {

namespace beast = boost::beast;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr size_t kBodyLimit = 256u * 1024 * 1024;

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "testserver: " << ex.what() << "\n";
  }
}

tcp::acceptor listen_on(asio::io_context& io, uint16_t port) {
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(reply.status);
  bool has_type = false;
  for (const auto& [k, v] : reply.headers) {
    res.insert(k, v);
    if (beast::iequals(k, "content-type")) has_type = true;
  }
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (!bodiless) {
    res.body() = reply.body;
    if (!reply.body.empty() && !has_type) res.set(http::field::content_type, "application/json");
    res.prepare_payload();
  }
  res.keep_alive(keep_alive);
  return res;
}

}  // namespace

Server::Server(asio::io_context& io, Options options, State state)
    : io_(io), options_(std::move(options)), state_(std::move(state)) {
  state_.base_path = options_.base_path;
  register_core_routes(router_);
  register_message_routes(router_);
  register_moderation_routes(router_);
  // Recorded requests and gateway frames share one clock.
  gateway_hub().started = started_;
}

Json Server::start() {
  Json info;
  auto api = listen_on(io_, options_.port);
  info["port"] = api.local_endpoint().port();
  asio::co_spawn(io_, accept_plain(std::move(api)), log_exception);

  auto control = listen_on(io_, 0);
  info["control_port"] = control.local_endpoint().port();
  asio::co_spawn(io_, accept_control(std::move(control)), log_exception);

  info["tls_port"] = nullptr;
  info["ca_pem"] = nullptr;
  if (options_.tls) {
    TestPki pki = generate_test_pki(options_.tls_hosts);
    tls_context_.emplace(asio::ssl::context::tls_server);
    tls_context_->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    tls_context_->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    auto tls = listen_on(io_, 0);
    info["tls_port"] = tls.local_endpoint().port();
    info["ca_pem"] = pki.ca_pem;
    asio::co_spawn(io_, accept_tls(std::move(tls)), log_exception);
  }
  info["base_path"] = options_.base_path;
  info["host"] = "127.0.0.1";
  return info;
}

asio::awaitable<void> Server::accept_plain(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(io_, plain_session(std::move(socket)), log_exception);
  }
}

asio::awaitable<void> Server::accept_tls(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(io_, tls_session(std::move(socket)), log_exception);
  }
}

asio::awaitable<void> Server::accept_control(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(io_, control_session(std::move(socket)), log_exception);
  }
}

asio::awaitable<void> Server::plain_session(tcp::socket socket) {
  ++state_.counters.accepts;
  const uint64_t connection = state_.next_connection++;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Look at the first bytes before parsing HTTP: a TLS ClientHello (record
  // type 22) on the plain port is closed at once, and the server goes on.
  size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
  buffer.commit(n);
  if (!ec && n > 0 && static_cast<unsigned char>(static_cast<const char*>(buffer.data().data())[0]) == 0x16) {
    ++state_.counters.tls_probes;
    ++state_.counters.disconnects;
    state_.counters.probe_log.emplace_back(
        connection,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
    stream.socket().close(ec);
    co_return;
  }
  if (ec) {
    ++state_.counters.disconnects;
    co_return;
  }
  co_await serve(stream, buffer, connection, false);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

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

template <class Stream>
asio::awaitable<void> Server::serve(Stream& stream, beast::flat_buffer& buffer, uint64_t connection, bool tls) {
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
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
        auto res = to_response(Reply::error(refuse, "internal", "Gateway nicht verfügbar"), msg.version(), false);
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        break;
      }
      co_await serve_gateway(stream, std::move(msg), connection, state_);
      break;
    }

    // Scripted replies first, newest first.
    const Script* script = nullptr;
    for (auto it = state_.scripts.rbegin(); it != state_.scripts.rend(); ++it) {
      if ((it->method == "*" || it->method == msg.method_string()) && !below.empty() && path_matches(it->path, below)) {
        script = &*it;
        break;
      }
    }
    Reply reply;
    int delay_ms = 0;
    bool no_answer = false, close = false;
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
    auto res = to_response(reply, msg.version(), msg.keep_alive() && !close);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  ++state_.counters.disconnects;
}

Reply Server::answer(const HttpRequest& msg) {
  std::string target(msg.target());
  std::string path = target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const std::string& base = state_.base_path;
  if (path.compare(0, base.size(), base) != 0 || (path.size() > base.size() && path[base.size()] != '/'))
    return Reply::empty(404);
  ApiRequest req{msg, std::string(msg.method_string()), path.substr(base.size()), query, {}, std::nullopt, {}};
  if (auto auth = msg.find(http::field::authorization); auth != msg.end()) {
    std::string_view v = auth->value();
    if (v.substr(0, 7) == "Bearer ") {
      req.token = std::string(v.substr(7));
      if (auto t = state_.tokens.find(req.token); t != state_.tokens.end()) req.user = t->second;
    }
  }
  if (auto reply = router_.dispatch(state_, req)) return *reply;
  return Reply::empty(404);
}

asio::awaitable<void> Server::control_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    HttpRequest msg = parser.release();
    Reply reply;
    try {
      reply = control(msg);
    } catch (const std::exception& e) {
      reply = Reply::json(400, Json{{"error", e.what()}});
    }
    auto res = to_response(reply, msg.version(), msg.keep_alive());
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

Reply Server::control(const HttpRequest& msg) {
  std::string target(msg.target());
  std::string path = target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const std::string method(msg.method_string());
  ApiRequest req{msg, method, path, query, {}, std::nullopt, {}};

  if (method == "GET" && path == "/state") return Reply::json(200, state_.counters_json());
  if (method == "GET" && path == "/requests") {
    uint64_t since = 0;
    if (auto s = req.query_param("since")) since = std::stoull(*s);
    Json out = Json::array();
    for (const auto& r : state_.records)
      if (r.seq > since) out.push_back(record_to_json(r));
    return Reply{200, out.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
  if (method == "DELETE" && path == "/requests") {
    state_.records.clear();
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/routes") {
    Script s = script_from_json(req.json_body());
    s.id = state_.next_script++;
    state_.scripts.push_back(s);
    return Reply::json(200, Json{{"id", s.id}});
  }
  if (method == "DELETE" && path == "/routes") {
    state_.scripts.clear();
    return Reply::empty(204);
  }
  if (method == "DELETE" && path.rfind("/routes/", 0) == 0) {
    uint64_t id = std::stoull(path.substr(8));
    std::erase_if(state_.scripts, [id](const Script& s) { return s.id == id; });
    return Reply::empty(204);
  }
  if (method == "PUT" && path == "/snapshot") {
    state_.snapshot = req.json_body();
    return Reply::empty(204);
  }
  if (method == "PUT" && path == "/seed") {
    state_.load_seed(req.json_body());
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/reset") {
    state_.records.clear();
    state_.scripts.clear();
    state_.counters = Counters{};
    gateway_reset();
    return Reply::empty(204);
  }
  if (auto reply = gateway_control(method, path, req)) return *reply;
  return Reply::json(404, Json{{"error", "unknown control request"}});
}

}  // namespace orvanta::testserver
