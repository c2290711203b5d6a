// The server's data in a file, so that a restarted server still knows its
// users, tokens, messages, files, devices and conversations. Records,
// scripts, counters and live gateway or voice sessions are not kept.
#include "testkit/testserver/src/state.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace orvanta::testserver {
namespace {

// Empty becomes null, so the key is still written; optional_of turns it back into an empty
// optional.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// A missing key and null both give an empty optional. The contains() test must come first, since
// operator[] on a const object requires the key to exist.
template <class T>
std::optional<T> optional_of(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<T>();
}

// state_from_json rebuilds the commit from these keys, so a new field needs a place in both.
Json commit_to_json(const ConversationCommit& c) {
  return Json{{"epoch", c.epoch}, {"sender", c.sender}, {"device", c.device}, {"commit", c.commit},
              {"welcome", optional_json(c.welcome)}, {"added", c.added}};
}

}  // namespace

// Devices, conversations and files are written as arrays of entries; loading takes each map key
// from the entry's id again. The base path and the sequence, script and connection numbers are
// left out, so loading keeps those already in the state.
Json state_to_json(const State& s) {
  Json users = Json::array();
  for (const auto& u : s.users)
    users.push_back(Json{{"id", u.id}, {"username", u.username}, {"password", u.password},
                         {"display_name", u.display_name}, {"avatar", optional_json(u.avatar)}});
  Json invites = Json::array();
  for (const auto& i : s.invites)
    invites.push_back(Json{{"id", i.id}, {"code", i.code}, {"expired", i.expired}, {"max_uses", optional_json(i.max_uses)},
                           {"uses", i.uses}, {"role", optional_json(i.role)}, {"creator", i.creator},
                           {"created_ms", i.created_ms}, {"expires_ms", optional_json(i.expires_ms)}});
  Json devices = Json::array();
  for (const auto& [id, d] : s.devices.by_id)
    devices.push_back(Json{{"id", d.id}, {"user", d.user}, {"signature_key", d.signature_key},
                           {"created_ms", d.created_ms}, {"key_packages", d.key_packages}});
  Json conversations = Json::array();
  for (const auto& [id, c] : s.conversations.by_id) {
    Json commits = Json::array();
    for (const auto& commit : c.commits) commits.push_back(commit_to_json(commit));
    conversations.push_back(Json{{"id", c.id}, {"members", c.members}, {"title", optional_json(c.title)},
                                 {"epoch", c.epoch}, {"commits", commits}});
  }
  Json files = Json::array();
  // The bytes go through base64 because save_state_file replaces invalid UTF-8: a lone byte 0xFF
  // would come back changed, but as "/w==" it survives.
  for (const auto& [id, f] : s.files)
    files.push_back(Json{{"id", f.id}, {"uploader", f.uploader}, {"name", f.name}, {"content_type", f.content_type},
                         {"sha256", f.sha256}, {"created_ms", f.created_ms}, {"bytes", base64_encode(f.bytes)}});
  const InstanceSettings& in = s.instance;
  // "next" holds the id counters as they stand, so a restarted server goes on counting where it
  // stopped.
  return Json{{"instance", {{"name", in.name}, {"join_policy", in.join_policy}, {"protocol_version", in.protocol_version},
                            {"setup_required", in.setup_required}, {"setup_token", in.setup_token},
                            {"server_password", in.server_password}, {"registration_closed", in.registration_closed}}},
              {"users", users},
              {"tokens", s.tokens},
              {"invites", invites},
              {"snapshot", s.snapshot},
              {"messages", s.messages},
              {"extra", s.extra},
              {"moderation_log", s.moderation_log},
              {"bots", s.bots},
              {"devices", devices},
              {"conversations", conversations},
              {"files", files},
              {"next", {{"user", s.next_user}, {"file", s.next_file}, {"device", s.devices.next_id},
                        {"conversation", s.conversations.next_id}, {"message", s.next_message_id},
                        {"invite", s.next_invite_id}}}};
}

// Unlike a seed, the file must hold its members, apart from those read with optional_of: at()
// throws for a missing one. Members of s are replaced as they are read, so after a throw s can mix
// old and new data.
void state_from_json(State& s, const Json& j) {
  const Json& in = j.at("instance");
  // Filled by position: the values have to follow the order of the fields in InstanceSettings, and
  // the same goes for the structs below.
  s.instance = InstanceSettings{in.at("name"), in.at("join_policy"), in.at("protocol_version"), in.at("setup_required"),
                                in.at("setup_token"), in.at("server_password"), in.at("registration_closed")};
  s.users.clear();
  for (const auto& u : j.at("users"))
    s.users.push_back(User{u.at("id"), u.at("username"), u.at("password"), u.at("display_name"),
                           optional_of<uint64_t>(u, "avatar")});
  s.tokens = j.at("tokens").get<std::map<std::string, uint64_t>>();
  s.invites.clear();
  for (const auto& i : j.at("invites"))
    s.invites.push_back(SeedInvite{i.at("id"), i.at("code"), i.at("expired"), optional_of<uint32_t>(i, "max_uses"),
                                   i.at("uses"), optional_of<uint64_t>(i, "role"), i.at("creator"), i.at("created_ms"),
                                   optional_of<uint64_t>(i, "expires_ms")});
  s.snapshot = j.at("snapshot");
  s.messages = j.at("messages");
  s.extra = j.at("extra");
  s.moderation_log = j.at("moderation_log");
  s.bots = j.at("bots");
  s.devices = Devices{};
  for (const auto& d : j.at("devices"))
    s.devices.by_id.emplace(d.at("id"), Device{d.at("id"), d.at("user"), d.at("signature_key"), d.at("created_ms"),
                                               d.at("key_packages").get<std::deque<std::string>>()});
  s.conversations = Conversations{};
  for (const auto& c : j.at("conversations")) {
    Conversation conv{c.at("id"), c.at("members"), optional_of<std::string>(c, "title"), c.at("epoch"), {}};
    for (const auto& e : c.at("commits"))
      conv.commits.push_back(ConversationCommit{e.at("epoch"), e.at("sender"), e.at("device"), e.at("commit"),
                                                optional_of<std::string>(e, "welcome"), e.at("added")});
    // The key is built from conv.id before the value takes over conv, as std::move by itself moves
    // nothing.
    s.conversations.by_id.emplace(conv.id, std::move(conv));
  }
  s.files.clear();
  for (const auto& f : j.at("files"))
    s.files.emplace(f.at("id"), StoredFile{f.at("id"), f.at("uploader"), f.at("name"), f.at("content_type"),
                                           f.at("sha256"), f.at("created_ms"), base64_decode(f.at("bytes"))});
  // Has to follow the resets of devices and conversations above, which would otherwise wipe the
  // restored ids.
  const Json& next = j.at("next");
  s.next_user = next.at("user");
  s.next_file = next.at("file");
  s.devices.next_id = next.at("device");
  s.conversations.next_id = next.at("conversation");
  s.next_message_id = next.at("message");
  s.next_invite_id = next.at("invite");
}

// False means the file could not be opened, and s is untouched. The text is parsed in full before
// state_from_json runs, so malformed JSON, an empty file included, throws without changing s.
bool load_state_file(State& s, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  state_from_json(s, Json::parse(in));
  return true;
}

void save_state_file(const State& s, const std::string& path) {
  // A new file renamed over the old one: a server killed while writing
  // leaves the previous state, never half of one.
  const std::string temp = path + ".new";
  {
    // The inner block closes the file before the rename. Truncating clears what an interrupted
    // save may have left under this name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // Invalid UTF-8 in a name or message becomes U+FFFD here, where the default handler would
    // throw.
    out << state_to_json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Writes are buffered, so a full disk may show only at the flush; testing the stream after it
    // prevents the rename and keeps the previous file.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temp);
  }
  std::error_code ec;
  // The temporary file lies in the same directory, so the rename need not cross file systems. The
  // error code form reports failure without throwing, which lets the message below name the path.
  std::filesystem::rename(temp, path, ec);
  if (ec) throw std::runtime_error("cannot replace " + path + ": " + ec.message());
}

}  // namespace orvanta::testserver
