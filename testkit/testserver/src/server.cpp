/*
 * Runs loopback listeners for plain API, optional TLS API and control traffic, giving each
 * accepted socket its own coroutine on the shared io_context. The constructor fills the route
 * table, then start() binds the ports and launches the accept loops. For an API message, answer()
 * strips the base path, resolves the bearer token to a user and asks the router for a Reply, which
 * to_response turns into an HTTP message. Sessions share state_, which holds counters, scripts and
 * tokens.
 */
#include "testkit/testserver/src/server.hpp"
#include "testkit/testserver/src/server_serve.hpp"

#include "testkit/testserver/src/pki.hpp"
#include "testkit/testserver/src/api_messages.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <iostream>

namespace orvanta::testserver {

using namespace server_detail;

namespace server_detail {

// Completion handler for the spawned coroutines: a null pointer means a normal end, and an
// exception is printed here so that one failed session doesn't stop the io_context.
void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "testserver: " << ex.what() << "\n";
  }
}

// Port 0 lets the system pick a free one, which the caller reads back from local_endpoint(). The
// reuse option must be set before bind to have effect; it lets a restarted server take a fixed
// port again while old connections linger.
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
    // Insert, unlike set, keeps repeated header names as separate fields.
    res.insert(k, v);
    if (beast::iequals(k, "content-type")) has_type = true;
  }
  // These statuses may not carry a body, so any text in the reply is dropped and no length header
  // is computed.
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (!bodiless) {
    res.body() = reply.body;
    if (!reply.body.empty() && !has_type) res.set(http::field::content_type, "application/json");
    res.prepare_payload();
  }
  // Depends on the version set above, since HTTP/1.0 and 1.1 have opposite defaults for the
  // Connection header.
  res.keep_alive(keep_alive);
  return res;
}

// Finalises the digest context, so call it once per digest. `pair` holds two hex digits and the
// terminating zero.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  std::string out;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

}  // namespace server_detail

// Searches from the back, so a newer script overrides an older one for the same path. The pointer
// leads into state_.scripts and must not be kept past a change to that list.
const Script* Server::find_script(std::string_view method, const std::string& below) const {
  if (below.empty()) return nullptr;
  for (auto it = state_.scripts.rbegin(); it != state_.scripts.rend(); ++it)
    if ((it->method == "*" || it->method == method) && server_detail::path_matches(it->path, below)) return &*it;
  return nullptr;
}

Server::Server(asio::io_context& io, Options options, State state)
    : io_(io), options_(std::move(options)), state_(std::move(state)) {
  // The options win over whatever base path the passed-in state carried.
  state_.base_path = options_.base_path;
  register_core_routes(router_);
  register_message_routes(router_);
  register_moderation_routes(router_);
  register_admin_routes(router_);
  register_device_routes(router_);
  register_conversation_routes(router_);
  register_file_routes(router_);
  // Recorded requests and gateway frames share one clock.
  gateway_hub().started = started_;
}

// Each listener is bound before its port is reported, so a client may connect as soon as it has
// the line; the system queues it until the accept loop runs. Without TLS, `tls_port` and `ca_pem`
// stay null.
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
    // The context must be ready before accept_tls starts. It parses the PEM text into its own
    // objects, so `pki` may go out of scope afterwards.
    tls_context_.emplace(asio::ssl::context::tls_server);
    tls_context_->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    tls_context_->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    auto tls = listen_on(io_, 0);
    info["tls_port"] = tls.local_endpoint().port();
    info["ca_pem"] = pki.ca_pem;
    asio::co_spawn(io_, accept_tls(std::move(tls)), log_exception);
  }
  info["media_port"] = start_media_relay(io_);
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
  // The bytes just read stay in `buffer`, which goes on to serve(), so the HTTP parser still sees
  // the request from its start.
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
  // The error overload keeps a peer that has already gone from raising an exception here.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// A failed save is logged and not passed on, so the caller's reply still goes out.
void Server::keep_state(const std::string& method) {
  if (options_.state_file.empty() || method == "GET") return;
  try {
    save_state_file(state_, options_.state_file);
  } catch (const std::exception& e) {
    std::cerr << "testserver: " << e.what() << "\n";
  }
}

Reply Server::answer(const HttpRequest& msg) {
  std::string target(msg.target());
  std::string path = target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const std::string& base = state_.base_path;
  // The second test stops a base of "/x" from accepting "/xy". With that base,
  // "/x/api/v1/instance?a=1" yields path "/api/v1/instance" and query "a=1".
  if (path.compare(0, base.size(), base) != 0 || (path.size() > base.size() && path[base.size()] != '/'))
    return Reply::empty(404);
  ApiRequest req{msg, std::string(msg.method_string()), path.substr(base.size()), query, {}, std::nullopt, {}};
  if (auto auth = msg.find(http::field::authorization); auth != msg.end()) {
    std::string_view v = auth->value();
    if (v.substr(0, 7) == "Bearer ") {
      req.token = std::string(v.substr(7));
      // An unknown token leaves `user` unset and isn't refused here: routes with `auth` answer
      // 401, the others still run.
      if (auto t = state_.tokens.find(req.token); t != state_.tokens.end()) req.user = t->second;
    }
  }
  if (auto reply = router_.dispatch(state_, req)) return *reply;
  return Reply::empty(404);
}

}  // namespace orvanta::testserver
