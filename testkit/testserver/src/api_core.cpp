// Instance information, authentication and set-up check.
#include "testkit/testserver/src/router.hpp"

namespace orvanta::testserver {

namespace {

// The returned pointer aims into s.invites, so it holds only until that container is changed; null
// means no invite carries the code.
const SeedInvite* find_invite(const State& s, const std::string& code) {
  for (const auto& inv : s.invites)
    if (inv.code == code) return &inv;
  return nullptr;
}

// Accepts the null that find_invite returns for an unknown code. An invite counts as used up once
// uses reaches max_uses: with max_uses 5, the fifth registration still passes and the sixth is
// told "expired". Without max_uses only the expired flag matters.
std::string invite_status(const SeedInvite* inv) {
  if (!inv) return "invalid";
  if (inv->expired || (inv->max_uses && inv->uses >= *inv->max_uses)) return "expired";
  return "valid";
}

// A missing member and an explicit null both give nullopt. A value of another type makes get throw
// a Json::exception, which the handlers calling this turn into a 400.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Reply instance(State& s, ApiRequest& r) {
  Json j{{"name", s.instance.name},
         {"join_policy", s.instance.join_policy},
         {"protocol_version", s.instance.protocol_version},
         {"setup_required", s.instance.setup_required}};
  if (auto code = r.query_param("invite")) j["invite"] = invite_status(find_invite(s, *code));
  return Reply::json(200, j);
}

Reply login(State& s, ApiRequest& r) {
  Json body;
  try {
    body = r.json_body();
    const User* user = s.find_user(body.at("username").get<std::string>());
    // An unknown name and a wrong password share one reply, so the answer does not tell which of
    // the two failed.
    if (!user || user->password != body.at("password").get<std::string>())
      return Reply::error(401, "password_wrong", "Benutzername oder Passwort falsch");
    return Reply::json(200, Json{{"token", s.issue_token(user->id)}, {"user", user->id}});
  } catch (const Json::exception&) {
    return Reply::error(400, "invalid_input", "ungültige Anfrage");
  }
}

Reply register_user(State& s, ApiRequest& r) {
  try {
    Json body = r.json_body();
    std::string username = body.at("username").get<std::string>();
    std::string password = body.at("password").get<std::string>();
    auto setup_token = optional_text(body, "setup_token");
    auto invite = optional_text(body, "invite");
    auto server_password = optional_text(body, "server_password");

    SeedInvite* used_invite = nullptr;
    // Exactly one gate applies, and the order decides which: a pending setup asks for the setup
    // token even when registration is closed or the join policy wants an invite or password. A
    // policy other than "invite" or "password" lets everyone through.
    if (s.instance.setup_required) {
      if (!setup_token) return Reply::error(403, "setup_token_required", "Einrichtungs-Token erforderlich");
      if (*setup_token != s.instance.setup_token)
        return Reply::error(403, "setup_token_invalid", "Einrichtungs-Token ungültig");
    } else if (s.instance.registration_closed) {
      return Reply::error(403, "registration_closed", "Registrierung geschlossen");
    } else if (s.instance.join_policy == "invite") {
      if (!invite) return Reply::error(403, "invite_invalid", "Einladung ungültig");
      // Dropping const is legal here because s itself is not const. The pointer is kept so that
      // the use can be counted later, once the registration has succeeded.
      used_invite = const_cast<SeedInvite*>(find_invite(s, *invite));
      std::string status = invite_status(used_invite);
      if (status == "invalid") return Reply::error(403, "invite_invalid", "Einladung ungültig");
      if (status == "expired") return Reply::error(403, "invite_expired", "Einladung abgelaufen");
    } else if (s.instance.join_policy == "password") {
      if (!server_password || *server_password != s.instance.server_password)
        return Reply::error(403, "server_password_wrong", "Server-Passwort falsch");
    }
    if (username.empty() || password.empty()) return Reply::error(400, "invalid_input", "ungültige Anfrage");
    if (s.find_user(username)) return Reply::error(409, "conflict", "Benutzername vergeben");

    User user;
    user.id = s.next_user++;
    user.username = username;
    user.password = password;
    user.display_name = username;
    s.users.push_back(user);
    // Counted only after the empty-field and duplicate-name checks, so a refused registration does
    // not use up the invite.
    if (used_invite) ++used_invite->uses;
    // The first account created with the setup token ends the setup phase; later registrations
    // fall through to the closed and join-policy gates.
    if (s.instance.setup_required) s.instance.setup_required = false;
    return Reply::json(200, Json{{"token", s.issue_token(user.id)}, {"user", user.id}});
  } catch (const Json::exception&) {
    return Reply::error(400, "invalid_input", "ungültige Anfrage");
  }
}

Reply logout(State& s, ApiRequest& r) {
  s.tokens.erase(r.token);
  return Reply::empty(204);
}

Reply setup_check(State& s, ApiRequest& r) {
  try {
    Json body = r.json_body();
    auto token = optional_text(body, "setup_token");
    // Only tests the token and leaves setup_required as it is, so register_user can still accept
    // the same token afterwards. Once setup is done, even the right token gets the 403.
    if (s.instance.setup_required && token && *token == s.instance.setup_token) return Reply::empty(204);
    return Reply::error(403, "setup_token_invalid", "Einrichtungs-Token ungültig");
  } catch (const Json::exception&) {
    return Reply::error(400, "invalid_input", "ungültige Anfrage");
  }
}

}  // namespace

void register_core_routes(Router& router) {
  // The routes passing false have handlers that read neither r.user nor r.token; logout passes
  // true and erases r.token.
  router.add("GET", "/api/v1/instance", instance, false);
  router.add("POST", "/api/v1/auth/login", login, false);
  router.add("POST", "/api/v1/auth/register", register_user, false);
  router.add("POST", "/api/v1/auth/logout", logout, true);
  router.add("POST", "/api/v1/setup/check", setup_check, false);
}

}  // namespace orvanta::testserver
