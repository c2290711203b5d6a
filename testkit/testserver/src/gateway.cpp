/*
 * Queues outgoing gateway traffic and answers the control requests that steer it. Server events
 * come in through the broadcast and dispatch functions, scripted pushes, closes and drops through
 * the control handler; both end as items in the outboxes of the sessions listed in the shared hub.
 * Nothing here writes to a socket: each session's own writer takes its items in order, so a close
 * queued after a text goes out after it. The hub also holds the recorded client frames and the
 * configuration that new sessions copy.
 */
#include "testkit/testserver/src/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::testserver {

// Built on the first call and destroyed after main returns, so the session list has to be emptied
// while the io_context its outboxes are bound to still exists.
GatewayHub& gateway_hub() {
  static GatewayHub hub;
  return hub;
}

int64_t gateway_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               gateway_hub().started)
      .count();
}

// A user with two connections gets the item twice and counts as 2; a user without a live session
// gives 0. Nothing here waits, so plain functions can call it.
std::size_t gateway_send(const GatewayOut& out, std::optional<uint64_t> user) {
  std::size_t n = 0;
  for (auto& s : gateway_hub().sessions) {
    if (user && s.user != *user) continue;
    s.outbox->try_send(boost::system::error_code{}, out);
    ++n;
  }
  return n;
}

namespace {

// Hands the texts to each session's writer in order, waiting for room in its
// outbox, so that a burst longer than the outbox arrives whole.
std::size_t gateway_send_all(std::vector<std::string> texts, std::optional<uint64_t> user) {
  namespace asio = boost::asio;
  auto all = std::make_shared<const std::vector<std::string>>(std::move(texts));
  std::size_t n = 0;
  for (auto& s : gateway_hub().sessions) {
    if (user && s.user != *user) continue;
    // The closure owns the outbox and shares one copy of the texts, so both outlive the session's
    // entry in the hub. co_spawn keeps the closure itself until the coroutine ends, which the
    // captures rely on.
    auto writer = [outbox = s.outbox, all]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      for (const std::string& text : *all) {
        GatewayOut out{GatewayOut::Text, text, 0};
        co_await outbox->async_send(boost::system::error_code{}, std::move(out),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the session ended
      }
    };
    asio::co_spawn(s.outbox->get_executor(), std::move(writer), asio::detached);
    ++n;
  }
  return n;
}

// One counter for the whole server, not one per session, and gateway_reset leaves it running. The
// callers increment before use, so the first event carries 1.
uint64_t& dispatch_seq() {
  static uint64_t seq = 0;
  return seq;
}

// The optional "user" member of a control body: only that user's sessions.
std::optional<uint64_t> target_user(const Json& body) {
  // The contains check has to come first, because operator[] on a const Json must not be given a
  // missing key.
  if (!body.is_object() || !body.contains("user") || body["user"].is_null()) return std::nullopt;
  return body["user"].get<uint64_t>();
}

// Lets close and drop be requested without a body, which then addresses every live session.
Json body_or_empty(const ApiRequest& req) { return req.msg.body().empty() ? Json::object() : req.json_body(); }

Reply sent_reply(std::size_t sessions) {
  return Reply::json(200, Json{{"sessions", sessions}, {"time_ms", gateway_clock_ms()}});
}

}  // namespace

void gateway_broadcast(Json event) {
  Json frame{{"op", "dispatch"}, {"d", {{"seq", ++dispatch_seq()}, {"event", std::move(event)}}}};
  gateway_send(GatewayOut{GatewayOut::Text, frame.dump(), 0});
}

// The frame is built once, so the users share one number. If a broadcast took 7 and this call
// takes 8, the next broadcast is 9, and a session outside `users` sees 7 followed by 9.
void gateway_dispatch(Json event, const std::vector<uint64_t>& users) {
  Json frame{{"op", "dispatch"}, {"d", {{"seq", ++dispatch_seq()}, {"event", std::move(event)}}}};
  const GatewayOut out{GatewayOut::Text, frame.dump(), 0};
  for (uint64_t user : users) gateway_send(out, user);
}

// Frame numbers go on from hub.next_frame, so they do not repeat after a reset. Sessions already
// running keep the configuration they copied.
void gateway_reset() {
  auto& hub = gateway_hub();
  hub.frames.clear();
  hub.config = GatewayConfig{};
}

std::optional<Reply> gateway_control(const std::string& method, const std::string& path, const ApiRequest& req) {
  auto& hub = gateway_hub();
  if (method == "GET" && path == "/gateway") {
    Json users = Json::array();
    for (const auto& s : hub.sessions) users.push_back(s.user);
    return Reply::json(200, Json{{"accepted", hub.accepted},
                                 {"sessions", hub.sessions.size()},
                                 {"session_users", users},
                                 {"time_ms", gateway_clock_ms()}});
  }
  if (method == "PUT" && path == "/gateway/config") {
    Json j = req.json_body();
    GatewayConfig c;
    // A string is sent exactly as given, which allows text that is not valid JSON; any other value
    // is sent as its JSON text.
    if (j.contains("first") && !j["first"].is_null()) c.first = j["first"].is_string() ? j["first"].get<std::string>() : j["first"].dump();
    if (j.contains("reply") && !j["reply"].is_null()) c.reply = j["reply"].is_string() ? j["reply"].get<std::string>() : j["reply"].dump();
    c.heartbeat_interval_ms = j.value("heartbeat_interval_ms", c.heartbeat_interval_ms);
    c.protocol_version = j.value("protocol_version", c.protocol_version);
    c.ack = j.value("ack", c.ack);
    c.silent = j.value("silent", c.silent);
    c.refuse = j.value("refuse", c.refuse);
    // Replaces the whole configuration: a key left out of the request returns to its default, not
    // to its previous value.
    hub.config = c;
    return Reply::empty(204);
  }
  if (method == "GET" && path == "/gateway/frames") {
    Json out = Json::array();
    for (const auto& f : hub.frames)
      out.push_back({{"seq", f.seq}, {"connection", f.connection}, {"time_ms", f.time_ms}, {"text", f.text}});
    // A recorded binary message may not be valid UTF-8, and dump would throw on it by default; the
    // replace handler substitutes the bad bytes instead.
    return Reply{200, out.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
  if (method == "DELETE" && path == "/gateway/frames") {
    hub.frames.clear();
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/gateway/push") {
    Json j = req.json_body();
    if (j.contains("texts")) {
      std::vector<std::string> texts;
      for (const Json& t : j["texts"]) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
      return sent_reply(gateway_send_all(std::move(texts), target_user(j)));
    }
    std::string text = j["text"].is_string() ? j["text"].get<std::string>() : j["text"].dump();
    return sent_reply(gateway_send({GatewayOut::Text, std::move(text), 0}, target_user(j)));
  }
  if (method == "POST" && path == "/gateway/close") {
    Json j = body_or_empty(req);
    // With a code the close frame carries code and reason; without one it is sent with no status
    // at all.
    if (j.contains("code") && !j["code"].is_null())
      return sent_reply(gateway_send({GatewayOut::Close, j.value("reason", ""), j["code"].get<uint16_t>()}, target_user(j)));
    return sent_reply(gateway_send({GatewayOut::EmptyClose, "", 0}, target_user(j)));
  }
  if (method == "POST" && path == "/gateway/drop") {
    Json j = body_or_empty(req);
    return sent_reply(gateway_send({GatewayOut::Drop, "", 0}, target_user(j)));
  }
  return std::nullopt;
}

}  // namespace orvanta::testserver
