// Conversation devices: GET /devices lists the caller's devices with the
// number of key packages still unclaimed; POST /devices registers one with
// its first key packages; POST /devices/{id}/key-packages adds key packages
// to one of the caller's devices; GET /members/{user}/devices lists another
// user's devices, whose key packages conversations claim.
#include "testkit/testserver/src/api_messages.hpp"

namespace orvanta::testserver {
namespace {

// The "key_packages" member: an array of non-empty strings.
bool key_packages_of(const Json& body, std::deque<std::string>& out) {
  auto it = body.find("key_packages");
  if (it == body.end() || !it->is_array()) return false;
  for (const auto& p : *it) {
    if (!p.is_string() || p.get<std::string>().empty()) return false;
    out.push_back(p.get<std::string>());
  }
  return true;
}

Json device_json(const Device& d) {
  return Json{{"id", d.id},
              {"user", d.user},
              {"signature_key", d.signature_key},
              {"created_ms", d.created_ms},
              {"key_packages", d.key_packages.size()}};
}

Json devices_of(const State& s, uint64_t user) {
  Json out = Json::array();
  for (const auto& [id, d] : s.devices.by_id)
    if (d.user == user) out.push_back(device_json(d));
  return out;
}

Reply list(State& s, ApiRequest& r) { return Reply::json(200, devices_of(s, *r.user)); }

Reply list_member(State& s, ApiRequest& r) {
  auto user = number(r.params[0]);
  if (!user || !s.find_user(*user)) return Reply::error(404, "not_found", "Mitglied nicht gefunden");
  return Reply::json(200, devices_of(s, *user));
}

Reply create(State& s, ApiRequest& r) {
  Json body = Json::parse(r.msg.body(), nullptr, false);
  Device d;
  if (!body.is_object() || !body.contains("signature_key") || !body["signature_key"].is_string() ||
      body["signature_key"].get<std::string>().empty() || !key_packages_of(body, d.key_packages))
    return Reply::error(400, "invalid_input", "ungültige Anfrage");
  d.id = s.devices.next_id++;
  d.user = *r.user;
  d.signature_key = body["signature_key"].get<std::string>();
  d.created_ms = now_ms();
  s.devices.by_id.emplace(d.id, d);
  announce_new_device(s, d.user);
  return Reply::json(201, Json{{"id", d.id}});
}

Reply add_key_packages(State& s, ApiRequest& r) {
  auto id = number(r.params[0]);
  auto it = id ? s.devices.by_id.find(*id) : s.devices.by_id.end();
  if (it == s.devices.by_id.end() || it->second.user != *r.user)
    return Reply::error(404, "not_found", "Gerät nicht gefunden");
  Json body = Json::parse(r.msg.body(), nullptr, false);
  std::deque<std::string> added;
  if (!body.is_object() || !key_packages_of(body, added)) return Reply::error(400, "invalid_input", "ungültige Anfrage");
  for (auto& p : added) it->second.key_packages.push_back(std::move(p));
  return Reply::empty(204);
}

}  // namespace

void register_device_routes(Router& router) {
  router.add("GET", "/api/v1/devices", list);
  router.add("POST", "/api/v1/devices", create);
  router.add("POST", "/api/v1/devices/{}/key-packages", add_key_packages);
  router.add("GET", "/api/v1/members/{}/devices", list_member);
}

}  // namespace orvanta::testserver
