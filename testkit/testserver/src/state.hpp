// Everything the fake server knows: the seeded community data, the request
// log, scripted replies and connection counters. Owned by the single server
// thread, so nothing here is locked.
#pragma once

#include <nlohmann/json.hpp>

#include "testkit/testserver/src/conversations.hpp"
#include "testkit/testserver/src/devices.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testserver {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  uint64_t seq = 0;
  uint64_t connection = 0;  // id of the TCP connection it came on
  bool tls = false;
  int64_t time_ms = 0;      // milliseconds since the server started
  std::string method;
  std::string target;       // exactly as sent, escapes kept
  HeaderList headers;       // in the order sent, names as sent
  std::string body;         // raw bytes
  // A body that a `count_body` script read without keeping: its length and
  // SHA-256 (hex).
  std::optional<uint64_t> body_size;
  std::string body_sha256;
};

// A reply body made on the fly instead of held: `bytes` bytes of the
// pattern byte i = i % 251, announced with Content-Length `declare` (absent:
// sent chunked), and, with `stall_after`, the connection held silent after
// that many bytes: for `stall_ms` before the rest follows, else until the
// client gives up.
struct StreamedBody {
  uint64_t bytes = 0;
  std::optional<uint64_t> declare;
  std::optional<uint64_t> stall_after;
  std::optional<uint64_t> stall_ms;
};

// A scripted reply for one route. The newest matching script wins; `times`
// limits how often it applies (absent: until removed).
struct Script {
  uint64_t id = 0;
  std::string method = "*";  // "*" matches every method
  std::string path;          // below the base path, without query; "*" at the end matches a prefix
  int status = 200;
  std::string body;
  HeaderList headers;
  int delay_ms = 0;
  bool no_answer = false;    // read the request, never reply, keep the connection open
  bool close = false;        // close the connection after replying
  std::optional<StreamedBody> stream;
  bool count_body = false;   // read the request body without keeping it
  std::optional<int> times;
  // The server answers as it would without the script, once the delay has
  // passed or, with `gather`, once that many matching requests are held
  // (the delay then caps the wait): requests that raced each other are
  // then handled one after another from the same server state.
  bool pass = false;
  int gather = 0;
  std::shared_ptr<int> held = std::make_shared<int>(0);  // shared by the copies of one script
};

struct User {
  uint64_t id = 0;
  std::string username;
  std::string password;
  std::string display_name;
  std::optional<uint64_t> avatar;  // a stored file
};

// A file of the server's file store, with its bytes.
struct StoredFile {
  uint64_t id = 0;
  uint64_t uploader = 0;
  std::string name;
  std::string content_type;
  std::string sha256;
  uint64_t created_ms = 0;
  std::string bytes;
};

struct SeedInvite {
  uint64_t id = 0;
  std::string code;
  bool expired = false;
  std::optional<uint32_t> max_uses;
  uint32_t uses = 0;
  std::optional<uint64_t> role;
  uint64_t creator = 0;
  uint64_t created_ms = 0;
  std::optional<uint64_t> expires_ms;
};

struct InstanceSettings {
  std::string name = "Testserver";
  std::string join_policy = "open";  // invite | password | open
  uint16_t protocol_version = 1;
  bool setup_required = false;
  std::string setup_token;
  std::string server_password;
  bool registration_closed = false;
};

struct Counters {
  uint64_t accepts = 0;      // plain API connections accepted
  uint64_t tls_accepts = 0;  // TLS API connections accepted
  uint64_t tls_probes = 0;   // TLS handshakes attempted on the plain port
  uint64_t disconnects = 0;  // API connections that ended
  // Each TLS probe on the plain port: its connection id and time (ms since start).
  std::vector<std::pair<uint64_t, int64_t>> probe_log;
};

struct State {
  std::string base_path;  // "" or "/something" without trailing slash
  InstanceSettings instance;
  std::vector<User> users;
  std::map<std::string, uint64_t> tokens;  // bearer token -> user id
  std::vector<SeedInvite> invites;
  Json snapshot = Json::object();  // served to later gateway sessions
  Json messages = Json::object();  // channel id (text) -> array of messages
  Json extra = Json::object();     // seed members this build does not interpret yet
  Json moderation_log = Json::array();  // kicks, voice disconnects, bans and unbans, oldest first
  Json bots = Json::array();            // bot entries as GET /bots lists them
  Devices devices;                 // conversation devices and their key packages
  Conversations conversations;     // seeded from the snapshot, then created through the API
  std::map<uint64_t, StoredFile> files;
  uint64_t next_file = 1;

  std::vector<RecordedRequest> records;
  std::vector<Script> scripts;
  Counters counters;
  uint64_t next_seq = 1;
  uint64_t next_script = 1;
  uint64_t next_user = 1;
  uint64_t next_connection = 1;
  uint64_t next_message_id = 1000;  // the last id handed out
  uint64_t next_invite_id = 100;

  // Replaces the seeded data; throws nlohmann::json::exception or
  // std::invalid_argument on a malformed seed.
  void load_seed(const Json& seed);
  Json counters_json() const;

  const User* find_user(uint64_t id) const;
  const User* find_user(const std::string& username) const;
  std::string issue_token(uint64_t user);
};

// The data a restarted server needs (everything but records, scripts,
// counters and live sessions) as JSON, and back; state_from_json throws
// nlohmann::json::exception on a malformed file.
Json state_to_json(const State& s);
void state_from_json(State& s, const Json& j);
// Reads the file into the state; false when there is no such file.
bool load_state_file(State& s, const std::string& path);
// Replaces the file at once (written beside it, then renamed); throws
// std::runtime_error when it cannot.
void save_state_file(const State& s, const std::string& path);

// Standard base64 with "=" padding (request bodies, scripted replies, the
// state file's file bytes).
std::string base64_encode(const std::string& in);
std::string base64_decode(const std::string& in);

Json record_to_json(const RecordedRequest& r);
Script script_from_json(const Json& j);  // throws on malformed input

}  // namespace orvanta::testserver
