/*
 * Reads JSON given to the fake server, a seed or a script, into State and Script, and turns
 * counters and recorded requests back into JSON. load_seed resets the community data before
 * filling it in, then derives the conversations from the finished snapshot. Required members are
 * read with at(), which throws when they are missing, while optional ones fall back to defaults
 * set here or in the structs. The base64 helpers carry bytes that JSON text cannot hold.
 */
#include "testkit/testserver/src/state.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <random>
#include <stdexcept>

namespace orvanta::testserver {

std::string base64_encode(const std::string& in) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  return out;
}

std::string base64_decode(const std::string& in) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(in.size()), '\0');
  // decode returns the bytes written and the characters read. Padding makes the first smaller than
  // the room reserved: "QQ==" reserves 3 bytes and yields 1, so the rest is cut off.
  out.resize(b64::decode(out.data(), in.data(), in.size()).first);
  return out;
}

namespace {

// An object comes out in key order with each name once; the array form keeps the given order and
// allows a repeated name, such as two Set-Cookie lines. Null gives no headers.
HeaderList headers_from_json(const Json& j) {
  HeaderList out;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), it.value().get<std::string>());
  } else if (j.is_array()) {
    for (const auto& pair : j) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  } else if (!j.is_null()) {
    throw std::invalid_argument("headers must be an object or an array of pairs");
  }
  return out;
}

}  // namespace

// A member absent from the seed ends up empty or at its default, not at its earlier value.
// Records, scripts and counters stay as they are.
void State::load_seed(const Json& seed) {
  if (!seed.is_object()) throw std::invalid_argument("seed must be a JSON object");
  instance = InstanceSettings{};
  users.clear();
  tokens.clear();
  invites.clear();
  snapshot = Json::object();
  messages = Json::object();
  files.clear();
  next_file = 1;
  extra = Json::object();
  moderation_log = Json::array();
  bots = Json::array();
  next_user = 1;

  for (auto it = seed.begin(); it != seed.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "instance") {
      instance.name = v.value("name", instance.name);
      instance.join_policy = v.value("join_policy", instance.join_policy);
      instance.protocol_version = v.value("protocol_version", instance.protocol_version);
      instance.setup_required = v.value("setup_required", instance.setup_required);
      instance.setup_token = v.value("setup_token", instance.setup_token);
      instance.server_password = v.value("server_password", instance.server_password);
      instance.registration_closed = v.value("registration_closed", instance.registration_closed);
    } else if (key == "users") {
      for (const auto& u : v) {
        User user;
        user.id = u.at("id").get<uint64_t>();
        user.username = u.at("username").get<std::string>();
        user.password = u.value("password", std::string());
        user.display_name = u.value("display_name", user.username);
        if (u.contains("tokens"))
          for (const auto& t : u.at("tokens")) tokens[t.get<std::string>()] = user.id;
        // Stays above the highest seeded id, whatever the order: ids 7 and then 3 leave it at 8.
        next_user = std::max(next_user, user.id + 1);
        users.push_back(std::move(user));
      }
    } else if (key == "invites") {
      for (const auto& i : v) {
        SeedInvite inv;
        inv.id = i.value("id", static_cast<uint64_t>(invites.size() + 1));
        inv.code = i.at("code").get<std::string>();
        inv.expired = i.value("expired", false);
        if (i.contains("max_uses") && !i["max_uses"].is_null()) inv.max_uses = i["max_uses"].get<uint32_t>();
        inv.uses = i.value("uses", 0u);
        if (i.contains("role") && !i["role"].is_null()) inv.role = i["role"].get<uint64_t>();
        inv.creator = i.value("creator", static_cast<uint64_t>(0));
        inv.created_ms = i.value("created_ms", static_cast<uint64_t>(0));
        if (i.contains("expires_ms") && !i["expires_ms"].is_null()) inv.expires_ms = i["expires_ms"].get<uint64_t>();
        invites.push_back(std::move(inv));
      }
    } else if (key == "snapshot") {
      snapshot = v;
    } else if (key == "messages") {
      messages = v;
    } else {
      extra[key] = v;
    }
  }
  // Done after the loop, so that a seed without a snapshot still replaces the old conversations,
  // then from an empty object.
  conversations = conversations_from_snapshot(snapshot);
}

Json State::counters_json() const {
  Json probes = Json::array();
  for (const auto& [connection, time_ms] : counters.probe_log)
    probes.push_back(Json{{"connection", connection}, {"time_ms", time_ms}});
  return Json{{"accepts", counters.accepts},
              {"tls_accepts", counters.tls_accepts},
              {"tls_probes", counters.tls_probes},
              {"disconnects", counters.disconnects},
              {"requests", records.size()},
              {"tls_probe_log", probes}};
}

// The pointer leads into the users vector: adding a user or loading a seed can invalidate it, so
// use it before either.
const User* State::find_user(uint64_t id) const {
  for (const auto& u : users)
    if (u.id == id) return &u;
  return nullptr;
}

const User* State::find_user(const std::string& username) const {
  for (const auto& u : users)
    if (u.username == username) return &u;
  return nullptr;
}

// Adds a token beside those the user already has. The generator is static, so it is seeded once
// and carries on through later calls.
std::string State::issue_token(uint64_t user) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string token = "tok-";
  for (int i = 0; i < 32; ++i) token += hex[rng() % 16];
  tokens[token] = user;
  return token;
}

Json record_to_json(const RecordedRequest& r) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
  std::string path = r.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  Json out{{"seq", r.seq},
              {"connection", r.connection},
              {"tls", r.tls},
              {"time_ms", r.time_ms},
              {"method", r.method},
              {"target", r.target},
              {"path", path},
              {"query", query},
              {"headers", headers},
              {"body", r.body},  // dumped with invalid UTF-8 replaced
              {"body_base64", base64_encode(r.body)}};
  // Set by a count_body script, whose record has an empty body because the bytes were hashed and
  // dropped.
  if (r.body_size) {
    out["body_size"] = *r.body_size;
    out["body_sha256"] = r.body_sha256;
  }
  return out;
}

Script script_from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("script must be a JSON object");
  Script s;
  s.method = j.value("method", std::string("*"));
  s.path = j.at("path").get<std::string>();
  s.status = j.value("status", 200);
  if (j.contains("body")) {
    const Json& b = j.at("body");
    // A string is sent as it is, other JSON as its compact text, so a script can give an object
    // directly. body_base64 wins when both are present.
    s.body = b.is_string() ? b.get<std::string>() : b.dump();
  }
  if (j.contains("body_base64")) s.body = base64_decode(j.at("body_base64").get<std::string>());
  if (j.contains("headers")) s.headers = headers_from_json(j.at("headers"));
  s.delay_ms = j.value("delay_ms", 0);
  s.no_answer = j.value("no_answer", false);
  s.close = j.value("close", false);
  // Server::serve counts this down at each use and removes the script at zero, so 2 covers two
  // requests.
  if (j.contains("times") && !j.at("times").is_null()) s.times = j.at("times").get<int>();
  if (j.contains("stream")) {
    const Json& b = j.at("stream");
    StreamedBody body;
    body.bytes = b.at("bytes").get<uint64_t>();
    // Not compared with bytes: declaring 100 and sending 50 shows the client a body cut short.
    if (b.contains("declare") && !b.at("declare").is_null()) body.declare = b.at("declare").get<uint64_t>();
    if (b.contains("stall_after") && !b.at("stall_after").is_null())
      body.stall_after = b.at("stall_after").get<uint64_t>();
    if (b.contains("stall_ms") && !b.at("stall_ms").is_null()) body.stall_ms = b.at("stall_ms").get<uint64_t>();
    s.stream = body;
  }
  s.count_body = j.value("count_body", false);
  s.pass = j.value("pass", false);
  // Matters only with pass, and delay_ms bounds the wait: gather 2 with delay_ms 500 holds the
  // first request until a second arrives or 500 ms are over, while a delay of 0 does not wait at
  // all.
  s.gather = j.value("gather", 0);
  return s;
}

}  // namespace orvanta::testserver
