#include "testkit/testserver/src/gateway.hpp"

namespace orvanta::testserver {

GatewayHub& gateway_hub() {
  static GatewayHub hub;
  return hub;
}

namespace {

void to_sessions(GatewayOut out) {
  for (auto& s : gateway_hub().sessions) s->try_send(boost::system::error_code{}, out);
}

}  // namespace

std::optional<Reply> gateway_control(const std::string& method, const std::string& path, const ApiRequest& req) {
  auto& hub = gateway_hub();
  if (method == "GET" && path == "/gateway") {
    return Reply::json(200, Json{{"accepted", hub.accepted}, {"sessions", hub.sessions.size()}});
  }
  if (method == "PUT" && path == "/gateway/config") {
    Json j = req.json_body();
    GatewayConfig c;
    if (j.contains("first") && !j["first"].is_null()) c.first = j["first"].is_string() ? j["first"].get<std::string>() : j["first"].dump();
    if (j.contains("reply") && !j["reply"].is_null()) c.reply = j["reply"].is_string() ? j["reply"].get<std::string>() : j["reply"].dump();
    c.heartbeat_interval_ms = j.value("heartbeat_interval_ms", c.heartbeat_interval_ms);
    c.protocol_version = j.value("protocol_version", c.protocol_version);
    c.ack = j.value("ack", c.ack);
    c.silent = j.value("silent", c.silent);
    hub.config = c;
    return Reply::empty(204);
  }
  if (method == "GET" && path == "/gateway/frames") {
    Json out = Json::array();
    for (const auto& f : hub.frames)
      out.push_back({{"seq", f.seq}, {"connection", f.connection}, {"time_ms", f.time_ms}, {"text", f.text}});
    return Reply{200, out.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
  if (method == "DELETE" && path == "/gateway/frames") {
    hub.frames.clear();
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/gateway/push") {
    Json j = req.json_body();
    to_sessions({GatewayOut::Text, j["text"].is_string() ? j["text"].get<std::string>() : j["text"].dump(), 0});
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/gateway/close") {
    Json j = req.json_body();
    if (j.contains("code") && !j["code"].is_null())
      to_sessions({GatewayOut::Close, j.value("reason", ""), j["code"].get<uint16_t>()});
    else
      to_sessions({GatewayOut::EmptyClose, "", 0});
    return Reply::empty(204);
  }
  if (method == "POST" && path == "/gateway/drop") {
    to_sessions({GatewayOut::Drop, "", 0});
    return Reply::empty(204);
  }
  return std::nullopt;
}

}  // namespace orvanta::testserver
