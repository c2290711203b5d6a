// The fake server's control listener: what tests use to script replies,
// read the recorded requests and set the server's state.
#include "testkit/testserver/src/server_serve.hpp"

namespace orvanta::testserver {

using namespace server_detail;

// Serves one connection, request after request, until a read or write fails or keep-alive ends. A
// parser handles a single message, hence a new one per round, while `buffer` lives on because it
// may already hold bytes of the next request.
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
      // Reached only when control() did not throw, so a request answered with 400 triggers no
      // save.
      keep_state(std::string(msg.method_string()));
    } catch (const std::exception& e) {
      reply = Reply::json(400, Json{{"error", e.what()}});
    }
    auto res = to_response(reply, msg.version(), msg.keep_alive());
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Tries the fixed method and path pairs first, then the gateway and voice handlers, and answers
// 404 when none claims the request. Bad JSON or a non-numeric id throws, which control_session
// turns into a 400.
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
    // Recorded data may not be valid UTF-8; the default dump would throw on it, while this mode
    // substitutes the bad bytes.
    return Reply{200, out.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
  if (method == "DELETE" && path == "/requests") {
    state_.records.clear();
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/routes") {
    Script s = script_from_json(req.json_body());
    s.id = state_.next_script++;
    // Appended at the end, which find_script treats as newest.
    state_.scripts.push_back(s);
    return Reply::json(200, Json{{"id", s.id}});
  }
  if (method == "DELETE" && path == "/routes") {
    state_.scripts.clear();
    return Reply::empty(204);
  }
  if (method == "DELETE" && path.rfind("/routes/", 0) == 0) {
    // "/routes/" has 8 characters, so "/routes/12" leaves "12". An id that matches no script still
    // gives 204.
    uint64_t id = std::stoull(path.substr(8));
    std::erase_if(state_.scripts, [id](const Script& s) { return s.id == id; });
    return Reply::empty(204);
  }
  if (method == "PUT" && path == "/snapshot") {
    state_.snapshot = req.json_body();
    // Without that key the conversations already held stay unchanged.
    if (state_.snapshot.contains("conversations")) state_.conversations = conversations_from_snapshot(state_.snapshot);
    return Reply::empty(204);
  }
  if (method == "PUT" && path == "/seed") {
    state_.load_seed(req.json_body());
    return Reply::empty(204);
  }
  // Starts a fresh recording; the snapshot, conversations and next script id aren't touched by the
  // assignments here, so ids keep rising across resets.
  if (method == "POST" && path == "/reset") {
    state_.records.clear();
    state_.scripts.clear();
    state_.counters = Counters{};
    gateway_reset();
    voice_reset();
    return Reply::empty(204);
  }
  if (auto reply = gateway_control(method, path, req)) return *reply;
  if (auto reply = voice_control(method, path, req)) return *reply;
  return Reply::json(404, Json{{"error", "unknown control request"}});
}

}  // namespace orvanta::testserver
