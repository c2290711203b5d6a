// Direct conversations: claiming key packages, creating, listing and leaving
// conversations, and their commits. A commit is accepted only for the
// conversation's current epoch; any other epoch gets 409 conflict, so of
// two devices committing at the same epoch the first wins and the other
// applies it and tries again. Conversation events go to the members'
// gateway sessions only.
#include "testkit/testserver/src/api_messages.hpp"

#include "testkit/testserver/src/gateway.hpp"

#include <algorithm>
#include <variant>

namespace orvanta::testserver {
namespace {

// Keeps the direct conversations and decides who may see and change them. A posted commit passes
// member_conversation(), read_device() and read_commit() before its epoch is compared, and only
// then is it appended, the epoch raised and the members told. Conversations live in
// s.conversations, apart from the snapshot; conversations_from_snapshot() fills them from a seed
// and snapshot_for() puts a user's own ones back. The functions after the unnamed namespace apply
// the same membership to channel reads, messages and events, taking any id that names no
// conversation for a channel.
Reply invalid(const char* message) { return Reply::error(400, "invalid_input", message); }

std::optional<Json> body_object(const ApiRequest& r) {
  // Returns nothing for an empty or malformed body as well as for a non-object. The handlers here
  // have no surrounding catch for JSON exceptions, so they check each member's type before reading
  // it.
  Json body = Json::parse(r.msg.body(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

// Standard base64 with "=" padding, at least one byte.
bool is_base64(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Base64 comes in groups of four characters, so "QUI" is refused where "QUI=" passes.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Once a "=" was seen, only further "=" may follow: "QQ==" passes, "QQ=A" fails at the "A".
      // The count is checked at the end, so "Q===" fails with three.
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  return pad <= 2;
}

// An array of unsigned 64-bit numbers.
bool ids_of(const Json& value, std::vector<uint64_t>& out) {
  // Appends to `out` and may leave the leading ids there when a later element is refused, so
  // callers must drop `out` on false. An empty array is valid; -1 and 1.5 are not.
  if (!value.is_array()) return false;
  for (const auto& v : value) {
    if (!v.is_number_unsigned()) return false;
    out.push_back(v.get<uint64_t>());
  }
  return true;
}

Json conversation_json(const Conversation& c) {
  Json j{{"id", c.id}, {"members", c.members}};
  // "title" is left out rather than sent as null when there is none. The commits are not included
  // either; clients fetch them separately.
  if (c.title) j["title"] = *c.title;
  j["epoch"] = c.epoch;
  return j;
}

Json commit_json(const ConversationCommit& c) {
  Json j{{"epoch", c.epoch}, {"sender", c.sender}, {"device", c.device}, {"commit", c.commit}};
  if (c.welcome) j["welcome"] = *c.welcome;
  j["added"] = c.added;
  return j;
}

bool owns_device(const State& s, uint64_t user, uint64_t device) {
  // An unknown device gives the same answer as one that belongs to somebody else.
  auto it = s.devices.by_id.find(device);
  return it != s.devices.by_id.end() && it->second.user == user;
}

// The conversation named by the first path parameter, if the caller is one
// of its members; otherwise the refusal.
std::variant<Conversation*, Reply> member_conversation(State& s, const ApiRequest& r) {
  auto id = number(r.params[0]);
  // An id that is not a number is treated like an unknown one, so both get 404. Only an existing
  // conversation can lead to the 403 for non-members.
  auto it = id ? s.conversations.by_id.find(*id) : s.conversations.by_id.end();
  if (it == s.conversations.by_id.end()) return Reply::error(404, "not_found", "Unterhaltung nicht gefunden");
  if (!it->second.has_member(*r.user)) return Reply::error(403, "forbidden", "kein Mitglied der Unterhaltung");
  return &it->second;
}

// The caller's "device" of a commit body.
std::optional<Reply> read_device(const State& s, const ApiRequest& r, const Json& body, uint64_t& device) {
  auto it = body.find("device");
  // A missing or mistyped device is a 400, a device of another user or an unknown one a 403.
  // `device` is already written in the latter case, so it counts only when no refusal is returned.
  if (it == body.end() || !it->is_number_unsigned()) return invalid("device fehlt");
  device = it->get<uint64_t>();
  if (!owns_device(s, *r.user, device)) return Reply::error(403, "forbidden", "fremdes Gerät");
  return std::nullopt;
}

// "commit", "welcome" and "added" of a body. Added devices must belong to
// the members, and devices can only join with a welcome.
std::optional<Reply> read_commit(const State& s, const Json& body, const std::vector<uint64_t>& members,
                                 ConversationCommit& out) {
  if (!body.contains("commit") || !is_base64(body["commit"])) return invalid("commit fehlt");
  out.commit = body["commit"].get<std::string>();
  // A null "welcome" counts as absent. "added" is stricter: when present it must be an array, so
  // null is refused there.
  if (auto w = body.find("welcome"); w != body.end() && !w->is_null()) {
    if (!is_base64(*w)) return invalid("welcome ungültig");
    out.welcome = w->get<std::string>();
  }
  if (auto a = body.find("added"); a != body.end() && !ids_of(*a, out.added)) return invalid("added ungültig");
  // The reverse is allowed: a welcome without added devices passes.
  if (!out.added.empty() && !out.welcome) return invalid("welcome fehlt");
  // Membership is tested against the list passed in, because create() calls this before its
  // conversation is stored.
  for (uint64_t device : out.added) {
    auto it = s.devices.by_id.find(device);
    if (it == s.devices.by_id.end() || std::find(members.begin(), members.end(), it->second.user) == members.end())
      return invalid("Gerät gehört keinem Mitglied");
  }
  return std::nullopt;
}

// Conversation ids share the id space of channels: skip every id a seeded
// channel or a channel history uses.
uint64_t new_conversation_id(State& s) {
  auto taken = [&](uint64_t id) {
    if (s.conversations.by_id.contains(id) || s.messages.contains(std::to_string(id))) return true;
    if (auto channels = s.snapshot.find("channels"); channels != s.snapshot.end() && channels->is_array())
      for (const auto& c : *channels)
        if (c.is_object() && c.value("id", Json()) == id) return true;
    return false;
  };
  // Starts at the stored counter and walks up past used ids: with next_id at 100 and channels 100
  // and 101 present, the result is 102.
  uint64_t id = s.conversations.next_id;
  while (taken(id)) ++id;
  // Moving the counter past the result keeps the id of a conversation deleted later from being
  // handed out again.
  s.conversations.next_id = id + 1;
  return id;
}

Json commit_event(const Conversation& c, const ConversationCommit& commit) {
  Json event = commit_json(commit);
  event["type"] = "conversation_committed";
  event["conversation"] = c.id;
  return event;
}

Reply claim(State& s, ApiRequest& r) {
  auto body = body_object(r);
  std::vector<uint64_t> devices;
  if (!body || !body->contains("devices") || !ids_of((*body)["devices"], devices)) return invalid("devices fehlt");
  // One key package per device however often it is named: a second package
  // of the same device would put its signature key into a group twice.
  Json out = Json::array();
  std::vector<uint64_t> done;
  // Unknown devices and devices without packages are skipped silently, so the reply can be shorter
  // than the request. For devices 4, 4, 9 where 9 has no package left, it holds one entry for 4.
  for (uint64_t id : devices) {
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    done.push_back(id);
    auto it = s.devices.by_id.find(id);
    if (it == s.devices.by_id.end() || it->second.key_packages.empty()) continue;
    out.push_back(Json{{"user", it->second.user}, {"device", id}, {"key_package", it->second.key_packages.front()}});
    // Each package is given out once: it is copied into the reply and then removed from the front
    // of the queue.
    it->second.key_packages.pop_front();
  }
  return Reply::json(200, out);
}

Reply create(State& s, ApiRequest& r) {
  auto body = body_object(r);
  std::vector<uint64_t> listed;
  if (!body || !body->contains("members") || !ids_of((*body)["members"], listed)) return invalid("members fehlt");
  Conversation c;
  // The caller is always a member and comes first. If user 1 lists 2, 1, 2, the members become 1,
  // 2.
  c.members.push_back(*r.user);
  for (uint64_t user : listed) {
    if (!s.find_user(user)) return Reply::error(404, "not_found", "Mitglied nicht gefunden");
    if (!c.has_member(user)) c.members.push_back(user);
  }
  if (auto t = body->find("title"); t != body->end() && !t->is_null()) {
    if (!t->is_string()) return invalid("title ungültig");
    if (!t->get_ref<const std::string&>().empty()) c.title = t->get<std::string>();
  }
  uint64_t device = 0;
  // Needed even when no commit is sent: every creation must name a device of the caller.
  if (auto refused = read_device(s, r, *body, device)) return *refused;
  if (body->contains("commit")) {
    // The first commit belongs to epoch 0 and takes the conversation to epoch 1. Without a commit
    // it stays at its initial epoch and the first one comes through post_commit().
    ConversationCommit commit{.epoch = 0, .sender = *r.user, .device = device};
    if (auto refused = read_commit(s, *body, c.members, commit)) return *refused;
    c.commits.push_back(std::move(commit));
    c.epoch = 1;
  } else if (body->contains("welcome") || body->contains("added")) {
    return invalid("commit fehlt");
  }
  // Taken only after all checks, so a refused request uses up no id.
  c.id = new_conversation_id(s);
  // `c` is moved from here, so everything below must read from the stored conversation.
  const Conversation& stored = s.conversations.by_id.emplace(c.id, std::move(c)).first->second;
  gateway_dispatch(Json{{"type", "conversation_created"}, {"actor", *r.user}, {"conversation", conversation_json(stored)}},
                   stored.members);
  return Reply::json(201, Json{{"id", stored.id}});
}

Reply list(State& s, ApiRequest& r) {
  Json out = Json::array();
  for (const auto& [id, c] : s.conversations.by_id)
    if (c.has_member(*r.user)) out.push_back(conversation_json(c));
  return Reply::json(200, out);
}

Reply leave(State& s, ApiRequest& r) {
  auto found = member_conversation(s, r);
  if (auto* refused = std::get_if<Reply>(&found)) return *refused;
  Conversation& c = *std::get<Conversation*>(found);
  std::erase(c.members, *r.user);
  // The leaver's other sessions drop the conversation too; the remaining
  // members take the leaver's devices out of the group.
  std::vector<uint64_t> told = c.members;
  told.push_back(*r.user);
  gateway_dispatch(Json{{"type", "conversation_left"}, {"conversation", c.id}, {"user", *r.user}}, told);
  // Must come after the dispatch, since `c` refers to the entry erased here. The last member
  // leaving deletes the conversation with its commits.
  if (c.members.empty()) s.conversations.by_id.erase(c.id);
  return Reply::empty(204);
}

Reply commits(State& s, ApiRequest& r) {
  auto found = member_conversation(s, r);
  if (auto* refused = std::get_if<Reply>(&found)) return *refused;
  const Conversation& c = *std::get<Conversation*>(found);
  uint64_t from = 0;
  // The bound is inclusive and defaults to 0, which returns every commit. A client at epoch 3 asks
  // with from=3 and gets the commits that lead on from there.
  if (auto f = r.query_param("from")) {
    auto n = number(*f);
    if (!n) return invalid("from ungültig");
    from = *n;
  }
  Json out = Json::array();
  for (const auto& commit : c.commits)
    if (commit.epoch >= from) out.push_back(commit_json(commit));
  return Reply::json(200, out);
}

Reply post_commit(State& s, ApiRequest& r) {
  auto found = member_conversation(s, r);
  if (auto* refused = std::get_if<Reply>(&found)) return *refused;
  Conversation& c = *std::get<Conversation*>(found);
  auto body = body_object(r);
  if (!body) return invalid("kein JSON-Objekt");
  ConversationCommit commit{.sender = *r.user};
  if (auto refused = read_device(s, r, *body, commit.device)) return *refused;
  auto epoch = body->find("epoch");
  if (epoch == body->end() || !epoch->is_number_unsigned()) return invalid("epoch fehlt");
  commit.epoch = epoch->get<uint64_t>();
  if (auto refused = read_commit(s, *body, c.members, commit)) return *refused;
  // Compared last, so a malformed commit gets 400 even when its epoch is stale. At epoch 4, the
  // first commit for 4 is stored and raises the epoch to 5; a second one for 4 then gets 409 with
  // 5 as the expected epoch.
  if (commit.epoch != c.epoch)
    return Reply::error(409, "conflict", "Commit für Epoche " + std::to_string(c.epoch) + " erwartet");
  c.commits.push_back(std::move(commit));
  ++c.epoch;
  // Reads the commit back from the list because the local one was moved from. The sender is a
  // member and gets the event too.
  gateway_dispatch(commit_event(c, c.commits.back()), c.members);
  return Reply::empty(204);
}

}  // namespace

Conversations conversations_from_snapshot(const Json& snapshot) {
  Conversations out;
  auto list = snapshot.find("conversations");
  if (list == snapshot.end() || list->is_null()) return out;
  for (const auto& j : *list) {
    Conversation c;
    // at() throws when "id" or "members" is missing, so a faulty seed fails here instead of giving
    // a half-filled conversation.
    c.id = j.at("id").get<uint64_t>();
    c.members = j.at("members").get<std::vector<uint64_t>>();
    if (j.contains("title") && !j["title"].is_null()) c.title = j["title"].get<std::string>();
    c.epoch = j.value("epoch", uint64_t{0});
    // Keeps the counter above every seeded id. If an id occurs twice, the later entry replaces the
    // earlier one.
    out.next_id = std::max(out.next_id, c.id + 1);
    out.by_id.insert_or_assign(c.id, std::move(c));
  }
  return out;
}

Json snapshot_for(const State& s, uint64_t user) {
  // Works on a copy, so the shared snapshot stays as it is. The seeded "conversations" in the copy
  // is replaced by the current ones of this user, which keeps other users' conversations out.
  Json snapshot = s.snapshot;
  if (!snapshot.is_object()) return snapshot;
  Json own = Json::array();
  for (const auto& [id, c] : s.conversations.by_id)
    if (c.has_member(user)) own.push_back(conversation_json(c));
  snapshot["conversations"] = std::move(own);
  return snapshot;
}

const Conversation* find_conversation(const State& s, uint64_t channel) {
  auto it = s.conversations.by_id.find(channel);
  return it == s.conversations.by_id.end() ? nullptr : &it->second;
}

bool may_read_channel(const State& s, uint64_t channel, uint64_t user) {
  const Conversation* c = find_conversation(s, channel);
  // An id that names no conversation is taken for a channel and passes for every user.
  return !c || c->has_member(user);
}

void announce_in_channel(const State& s, uint64_t channel, Json event) {
  // Conversation events must not be broadcast, as that would show them to non-members.
  if (const Conversation* c = find_conversation(s, channel))
    gateway_dispatch(std::move(event), c->members);
  else
    gateway_broadcast(std::move(event));
}

std::optional<Reply> refuse_conversation_message(const Conversation& c, uint64_t user, const Json& body) {
  // The caller must already have checked that "content" exists and is a string: the read below
  // neither tests for the key nor catches the exception for another type.
  if (!c.has_member(user)) return Reply::error(403, "forbidden", "kein Mitglied der Unterhaltung");
  // Only ciphertext is relayed: a text or a file would reach the server,
  // and every member, unencrypted.
  if (!body["content"].get_ref<const std::string&>().empty()) return invalid("Klartext in einer Unterhaltung");
  if (!body.contains("ciphertext") || !is_base64(body["ciphertext"])) return invalid("ciphertext fehlt");
  if (auto a = body.find("attachments"); a != body.end() && !a->is_null() && !(a->is_array() && a->empty()))
    return invalid("Anhänge werden in Unterhaltungen nicht übertragen");
  return std::nullopt;
}

void announce_new_device(const State& s, uint64_t user) {
  // Nothing stored changes. The event repeats for conversations that already exist and goes to all
  // their members, so receivers must cope with an id they know.
  for (const auto& [id, c] : s.conversations.by_id)
    if (c.has_member(user))
      gateway_dispatch(Json{{"type", "conversation_created"}, {"actor", user}, {"conversation", conversation_json(c)}},
                       c.members);
}

void drop_from_conversations(State& s, uint64_t user) {
  for (auto it = s.conversations.by_id.begin(); it != s.conversations.by_id.end();) {
    std::erase(it->second.members, user);
    // erase() returns the next iterator, which keeps the loop valid. Emptied conversations go, as
    // in leave(), but no event is sent here.
    it = it->second.members.empty() ? s.conversations.by_id.erase(it) : std::next(it);
  }
}

void register_conversation_routes(Router& router) {
  router.add("POST", "/api/v1/key-packages/claim", claim);
  router.add("GET", "/api/v1/conversations", list);
  router.add("POST", "/api/v1/conversations", create);
  // "me" is fixed text in the path, so the conversation is the only parameter and leave() takes
  // the user from the request.
  router.add("DELETE", "/api/v1/conversations/{}/members/me", leave);
  router.add("GET", "/api/v1/conversations/{}/commits", commits);
  router.add("POST", "/api/v1/conversations/{}/commits", post_commit);
}

}  // namespace orvanta::testserver
