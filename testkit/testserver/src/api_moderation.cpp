// Kicking and banning: the removal is announced to every gateway session as
// a dispatch, then the removed user's own sessions are closed with 4007
// (kick) or 4008 (ban). A banned user's tokens stop working.
#include "testkit/testserver/src/api_messages.hpp"

#include "testkit/testserver/src/gateway.hpp"

#include <algorithm>
#include <chrono>

namespace orvanta::testserver {
namespace {

// Reads the optional "reason" of the body (a string, or absent/null);
// false when the body is not such an object.
bool reason_of(const ApiRequest& r, std::optional<std::string>& reason) {
  if (r.msg.body().empty()) return true;
  Json body = Json::parse(r.msg.body(), nullptr, false);
  if (!body.is_object()) return false;
  auto it = body.find("reason");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  reason = it->get<std::string>();
  return true;
}

Reply kick(State& s, ApiRequest& r) {
  auto user = number(r.params[0]);
  if (!user || !s.find_user(*user)) return Reply::error(404, "not_found", "Mitglied nicht gefunden");
  std::optional<std::string> reason;
  if (!reason_of(r, reason)) return Reply::error(400, "invalid_input", "ungültige Anfrage");
  Json event{{"type", "member_kicked"}, {"actor", *r.user}, {"user", *user}, {"timestamp_ms", now_ms()}};
  if (reason) event["reason"] = *reason;
  record_moderation(s, "kick", *user, *r.user, reason ? Json(*reason) : Json());
  gateway_broadcast(std::move(event));
  gateway_send(GatewayOut{GatewayOut::Close, "Vom Server entfernt", 4007}, *user);
  return Reply::empty(204);
}

Reply ban(State& s, ApiRequest& r) {
  auto user = number(r.params[0]);
  const User* banned = user ? s.find_user(*user) : nullptr;
  if (!banned) return Reply::error(404, "not_found", "Mitglied nicht gefunden");
  std::optional<std::string> reason;
  if (!reason_of(r, reason)) return Reply::error(400, "invalid_input", "ungültige Anfrage");
  Json record{{"user", *user}, {"username", banned->username}, {"actor", *r.user}, {"created_ms", now_ms()}};
  record["reason"] = reason ? Json(*reason) : Json();
  record_moderation(s, "ban", *user, *r.user, record["reason"]);
  Json& bans = s.snapshot["bans"];
  if (!bans.is_array()) bans = Json::array();
  bans.push_back(record);
  if (Json& members = s.snapshot["members"]; members.is_array())
    members.erase(std::remove_if(members.begin(), members.end(), [&](const Json& m) { return m["user"] == *user; }),
                  members.end());
  drop_from_conversations(s, *user);
  gateway_broadcast(Json{{"type", "member_banned"}, {"actor", *r.user}, {"ban", record}});
  gateway_send(GatewayOut{GatewayOut::Close, reason.value_or(""), 4008}, *user);
  for (auto it = s.tokens.begin(); it != s.tokens.end();) it = it->second == *user ? s.tokens.erase(it) : std::next(it);
  return Reply::empty(204);
}

}  // namespace

void register_moderation_routes(Router& router) {
  router.add("POST", "/api/v1/members/{}/kick", kick);
  router.add("PUT", "/api/v1/bans/{}", ban);
}

}  // namespace orvanta::testserver
