// Channel history, posting, reactions, invites and the own account. New
// messages and reaction changes are announced to every gateway session as
// dispatches; in a direct conversation only its members read, post, react
// and hear of it, and a post carries nothing but ciphertext.
#include "testkit/testserver/src/api_messages.hpp"

#include "testkit/testserver/src/gateway.hpp"

#include <chrono>

namespace orvanta::testserver {
namespace {


void broadcast(Json event) { gateway_broadcast(std::move(event)); }

// The request's JSON body; nothing when it is not JSON.
std::optional<Json> body_of(ApiRequest& r) {
  try {
    return r.json_body();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Indexing creates a null entry for a channel seen for the first time, and the array check turns
// it into an empty list, so callers can iterate or append without a test. The key is the channel
// text from the path, not a parsed number.
Json& channel_messages(State& s, const std::string& channel) {
  Json& list = s.messages[channel];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Percent-decoding of one path segment.
std::string segment_decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Shows only the first four characters of the code; the full code leaves through the reply of
// create_invite. Optional fields are left out when unset rather than sent as null.
Json invite_json(const SeedInvite& inv) {
  Json j{{"id", inv.id}, {"prefix", inv.code.substr(0, 4)}, {"creator", inv.creator}, {"created_ms", inv.created_ms},
         {"uses", inv.uses}};
  if (inv.expires_ms) j["expires_ms"] = *inv.expires_ms;
  if (inv.max_uses) j["max_uses"] = *inv.max_uses;
  if (inv.role) j["role"] = *inv.role;
  return j;
}

// Multiplies a growing counter by a large odd constant and reads the product as base-32 digits,
// lowest first, to get ten characters. The alphabet leaves out I, L, O and U. The counter starts
// at the same value in each process, so the sequence of codes repeats from run to run.
std::string new_code() {
  static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  static uint64_t counter = 0x2F3A5C;
  uint64_t v = ++counter * 2654435761u;
  std::string code;
  for (int i = 0; i < 10; ++i) {
    code.push_back(alphabet[v % 32]);
    v /= 32;
    // Refills v when its digits run out, so that the rest of the code is not padded with zeros.
    if (v == 0) v = counter * 40503u + static_cast<uint64_t>(i);
  }
  return code;
}

Reply history(State& s, ApiRequest& r) {
  // A channel id that does not parse is checked as channel 0.
  if (!may_read_channel(s, number(r.params[0]).value_or(0), *r.user))
    return Reply::error(403, "forbidden", "kein Mitglied der Unterhaltung");
  const Json& list = channel_messages(s, r.params[0]);
  // Either bound stays unset when its parameter is absent or number() yields nothing, and then
  // does not restrict the page.
  std::optional<uint64_t> before, limit;
  if (auto b = r.query_param("before")) before = number(*b);
  if (auto l = r.query_param("limit")) limit = number(*l);
  // Newest first up to `limit`, then returned oldest first.
  Json page = Json::array();
  // Relies on messages being appended with rising ids. With ids 1 to 5, before=5 and limit=2, the
  // walk skips 5, takes 4 and then 3, and stops; inserting at the front gives [3, 4]. Since before
  // is exclusive, the oldest id of one page can be passed as before to fetch the next.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (before && (*it)["id"].get<uint64_t>() >= *before) continue;
    if (limit && page.size() >= *limit) break;
    page.insert(page.begin(), *it);
  }
  return Reply::json(200, page);
}

// The users a text mentions with "<@id>" (each once, in order of first
// mention) and whether it holds "@everyone" as a word of its own.
std::pair<Json, bool> mentions_in(const std::string& text) {
  Json users = Json::array();
  // Resumes two characters after each "<@", so a broken mention does not hide a later one. For
  // "<@12>", at is 0 and end stops at 4 on the ">", which yields id 12.
  for (std::size_t at = text.find("<@"); at != std::string::npos; at = text.find("<@", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && end - at - 2 < 20 && text[end] >= '0' && text[end] <= '9') ++end;
    // Drops "<@" without digits, a mention cut off by the end of the text, and one whose digits
    // are not closed by ">", including runs longer than the 20 digits scanned.
    if (end == at + 2 || end >= text.size() || text[end] != '>') continue;
    auto id = number(text.substr(at + 2, end - at - 2));
    if (!id) continue;
    bool seen = false;
    for (const auto& u : users) seen = seen || u.get<uint64_t>() == *id;
    if (!seen) users.push_back(*id);
  }
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  bool everyone = false;
  const std::string tag = "@everyone";
  // Looks at the characters on both sides of each hit: "hi @everyone!" counts, while "me@everyone"
  // and "@everyone_else" do not. The search goes on after a failed hit, so a later proper one is
  // still found.
  for (std::size_t at = text.find(tag); at != std::string::npos && !everyone; at = text.find(tag, at + 1)) {
    bool before_ok = at == 0 || !word(text[at - 1]);
    bool after_ok = at + tag.size() >= text.size() || !word(text[at + tag.size()]);
    everyone = before_ok && after_ok;
  }
  return {std::move(users), everyone};
}

Reply post(State& s, ApiRequest& r) {
  auto parsed = body_of(r);
  if (!parsed) return Reply::error(400, "invalid_input", "kein JSON");
  Json body = std::move(*parsed);
  // content is required for conversation posts as well, although the stored body there is taken
  // from ciphertext.
  if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
    return Reply::error(400, "invalid_input", "content fehlt");
  auto channel = number(r.params[0]).value_or(0);
  const Conversation* conversation = find_conversation(s, channel);
  // The two kinds of channel exclude each other: a conversation post must pass
  // refuse_conversation_message, and ciphertext sent to a channel that is no conversation is
  // refused.
  if (conversation) {
    if (auto refused = refuse_conversation_message(*conversation, *r.user, body)) return *refused;
  } else if (body.contains("ciphertext")) {
    return Reply::error(400, "invalid_input", "keine Unterhaltung");
  }
  // The stored files a channel message carries, as the message names them;
  // an id the store does not hold refuses the message.
  Json attachments = Json::array();
  // Attachments sent to a conversation are ignored here, and null counts as none. Name, type and
  // size are copied into the message, so they stay readable there after the file is deleted.
  if (!conversation && body.contains("attachments") && !body["attachments"].is_null()) {
    if (!body["attachments"].is_array()) return Reply::error(400, "invalid_input", "attachments ist keine Liste");
    for (const Json& file : body["attachments"]) {
      // Anything but an unsigned number maps to end() and is refused like an unknown id.
      auto stored = file.is_number_unsigned() ? s.files.find(file.get<uint64_t>()) : s.files.end();
      if (stored == s.files.end()) return Reply::error(400, "invalid_input", "unbekannte Datei");
      const StoredFile& f = stored->second;
      attachments.push_back(
          Json{{"id", f.id}, {"name", f.name}, {"content_type", f.content_type}, {"size", f.bytes.size()}});
    }
  }
  // Taken only after all checks have passed, so a refused post uses up no id. The rising counter
  // also gives history the order it depends on.
  uint64_t id = ++s.next_message_id;
  auto [mentions, mention_everyone] = mentions_in(body["content"].get<std::string>());
  Json message_body = conversation ? Json{{"kind", "mls_ciphertext"}, {"data", body["ciphertext"]}}
                                   : Json{{"kind", "plaintext"}, {"data", body["content"]}};
  Json message{{"id", id},
               {"channel", channel},
               {"author", *r.user},
               {"body", std::move(message_body)},
               {"attachments", std::move(attachments)},
               {"timestamp_ms", now_ms()},
               {"mentions", std::move(mentions)},
               {"mention_everyone", mention_everyone},
               {"reactions", Json::array()}};
  // Stores a copy, because the event below is derived from the same object.
  channel_messages(s, r.params[0]).push_back(message);
  // The event is the message in another shape: its id moves to "message", reactions are dropped
  // since a new message has none, and "type" names the dispatch.
  Json event = message;
  event.erase("id");
  event.erase("reactions");
  event["message"] = id;
  event["type"] = "message_created";
  announce_in_channel(s, channel, std::move(event));
  return Reply::json(201, Json{{"id", id}});
}

// Shared by the PUT and DELETE routes. Repeating a reaction, or removing one that is not there,
// still answers 204 but changes nothing and announces nothing.
Reply react(State& s, ApiRequest& r, bool add) {
  if (!may_read_channel(s, number(r.params[0]).value_or(0), *r.user))
    return Reply::error(403, "forbidden", "kein Mitglied der Unterhaltung");
  auto message_id = number(r.params[1]);
  std::string emoji = segment_decode(r.params[2]);
  Json* message = nullptr;
  for (auto& m : channel_messages(s, r.params[0]))
    if (message_id && m["id"].get<uint64_t>() == *message_id) message = &m;
  if (!message) return Reply::error(404, "not_found", "Nachricht nicht gefunden");
  Json& reactions = (*message)["reactions"];
  Json* entry = nullptr;
  for (auto& e : reactions)
    if (e["emoji"] == emoji) entry = &e;
  uint64_t user = *r.user;
  bool changed = false;
  if (add) {
    if (!entry) {
      reactions.push_back(Json{{"emoji", emoji}, {"users", Json::array()}});
      // Taken after push_back because growing the array may move its elements. The new entry has
      // no users yet, so the caller is always added below.
      entry = &reactions.back();
    }
    bool present = false;
    for (const auto& u : (*entry)["users"]) present = present || u.get<uint64_t>() == user;
    if (!present) {
      (*entry)["users"].push_back(user);
      changed = true;
    }
  } else if (entry) {
    Json kept = Json::array();
    for (const auto& u : (*entry)["users"])
      if (u.get<uint64_t>() != user) kept.push_back(u);
    // Compared before the list is overwritten on the next line; a shorter list means the caller
    // had reacted.
    changed = kept.size() != (*entry)["users"].size();
    (*entry)["users"] = kept;
    // An emoji nobody uses any more loses its whole entry. Replacing the array leaves entry
    // dangling, so it must not be used after this point.
    if (kept.empty()) {
      Json rest = Json::array();
      for (const auto& e : reactions)
        if (e["emoji"] != emoji) rest.push_back(e);
      reactions = rest;
    }
  }
  // changed can be true only when a message was found, which requires a parsed message_id; that
  // makes dereferencing it valid here.
  if (changed)
    announce_in_channel(s, number(r.params[0]).value_or(0), Json{{"type", add ? "reaction_added" : "reaction_removed"},
                   {"message", *message_id},
                   {"channel", number(r.params[0]).value_or(0)},
                   {"user", user},
                   {"emoji", emoji}});
  return Reply::empty(204);
}

Reply list_invites(State& s, ApiRequest&) {
  Json out = Json::array();
  for (const auto& inv : s.invites) out.push_back(invite_json(inv));
  return Reply::json(200, out);
}

Reply create_invite(State& s, ApiRequest& r) {
  auto parsed = body_of(r);
  if (!parsed) return Reply::error(400, "invalid_input", "kein JSON");
  Json body = std::move(*parsed);
  // The member must be present, but it may be null: a value that is not an unsigned number creates
  // an invite without expires_ms.
  if (!body.is_object() || !body.contains("expires_in_ms")) return Reply::error(400, "invalid_input", "expires_in_ms fehlt");
  SeedInvite inv;
  inv.id = ++s.next_invite_id;
  inv.code = new_code();
  inv.creator = *r.user;
  inv.created_ms = now_ms();
  // Turns the duration into a point in time: created at 1000 with 500 to run gives 1500.
  if (body["expires_in_ms"].is_number_unsigned()) inv.expires_ms = inv.created_ms + body["expires_in_ms"].get<uint64_t>();
  if (body.contains("max_uses")) inv.max_uses = body["max_uses"].get<uint32_t>();
  if (body.contains("role")) inv.role = body["role"].get<uint64_t>();
  s.invites.push_back(inv);
  // The event carries just the prefix from invite_json, while the creator's reply below adds the
  // full code.
  broadcast(Json{{"type", "invite_created"}, {"actor", *r.user}, {"invite", invite_json(inv)}});
  return Reply::json(201, Json{{"invite", invite_json(inv)}, {"code", inv.code}});
}

Reply revoke_invite(State& s, ApiRequest& r) {
  auto id = number(r.params[0]);
  for (auto it = s.invites.begin(); it != s.invites.end(); ++it) {
    if (id && it->id == *id) {
      // Erasing invalidates the iterator, so the function returns from inside the loop and the
      // event uses *id instead of the erased element.
      s.invites.erase(it);
      broadcast(Json{{"type", "invite_revoked"}, {"actor", *r.user}, {"invite", *id}});
      return Reply::empty(204);
    }
  }
  return Reply::error(404, "not_found", "Einladung nicht gefunden");
}

// Points into s.users and is valid only until users are added or removed. Null means the token's
// user is no longer in the list, which callers answer with 404.
User* own_user(State& s, const ApiRequest& r) {
  for (auto& u : s.users)
    if (u.id == *r.user) return &u;
  return nullptr;
}

Reply patch_me(State& s, ApiRequest& r) {
  auto parsed = body_of(r);
  if (!parsed) return Reply::error(400, "invalid_input", "kein JSON");
  Json body = std::move(*parsed);
  User* u = own_user(s, r);
  if (!u) return Reply::error(404, "not_found", "Benutzer nicht gefunden");
  if (body.contains("display_name") && body["display_name"].is_string()) u->display_name = body["display_name"];
  if (auto avatar = body.find("avatar"); avatar != body.end()) {
    if (avatar->is_null()) {
      u->avatar.reset();
    } else if (avatar->is_number_unsigned() && s.files.contains(avatar->get<uint64_t>())) {
      u->avatar = avatar->get<uint64_t>();
    } else {
      return Reply::error(404, "not_found", "Datei nicht gefunden");
    }
  }
  return Reply::empty(204);
}

Reply change_password(State& s, ApiRequest& r) {
  auto parsed = body_of(r);
  if (!parsed) return Reply::error(400, "invalid_input", "kein JSON");
  Json body = std::move(*parsed);
  User* u = own_user(s, r);
  if (!u) return Reply::error(404, "not_found", "Benutzer nicht gefunden");
  if (body.value("current", "") != u->password) return Reply::error(403, "password_wrong", "Passwort falsch");
  u->password = body.value("new", "");
  return Reply::empty(204);
}

Reply sessions(State& s, ApiRequest& r) {
  Json out = Json::array();
  uint64_t n = 0;
  // Ids are positions in the whole token container, counted across all users. If the tokens belong
  // to users 7, 3 and 7, user 7 sees sessions 1 and 3. Adding or removing a token can shift these
  // numbers, so they hold only for the current set.
  for (const auto& [token, user] : s.tokens) {
    ++n;
    if (user == *r.user) out.push_back(Json{{"id", n}, {"created_ms", 0}, {"current", token == r.token}});
  }
  return Reply::json(200, out);
}

Reply end_session(State& s, ApiRequest& r) {
  auto id = number(r.params[0]);
  uint64_t n = 0;
  for (auto it = s.tokens.begin(); it != s.tokens.end(); ++it) {
    // Must count exactly as sessions does, before testing the owner, or the ids would name
    // different tokens.
    ++n;
    // The owner test makes another user's session answer 404, just like a number that does not
    // exist.
    if (id && n == *id && it->second == *r.user) {
      s.tokens.erase(it);
      return Reply::empty(204);
    }
  }
  return Reply::error(404, "not_found", "Sitzung nicht gefunden");
}

Reply delete_me(State& s, ApiRequest& r) {
  auto parsed = body_of(r);
  if (!parsed) return Reply::error(400, "invalid_input", "kein JSON");
  Json body = std::move(*parsed);
  User* u = own_user(s, r);
  if (!u) return Reply::error(404, "not_found", "Benutzer nicht gefunden");
  if (body.value("password", "") != u->password) return Reply::error(403, "password_wrong", "Passwort falsch");
  // Copied because erasing from s.users leaves u invalid, and the id is still needed for the
  // conversations.
  uint64_t id = u->id;
  // erase returns the following element, so the loop advances by exactly one step in either case.
  // All of the user's sessions end, including the one making this request.
  for (auto it = s.tokens.begin(); it != s.tokens.end();) it = it->second == id ? s.tokens.erase(it) : std::next(it);
  std::erase_if(s.users, [id](const User& x) { return x.id == id; });
  drop_from_conversations(s, id);
  return Reply::empty(204);
}

}  // namespace

void register_message_routes(Router& router) {
  router.add("GET", "/api/v1/channels/{}/messages", history);
  router.add("POST", "/api/v1/channels/{}/messages", post);
  // The "{}" segments fill r.params from left to right: channel, message, emoji. The lambdas
  // supply the add flag, since a handler takes only the state and the request.
  router.add("PUT", "/api/v1/channels/{}/messages/{}/reactions/{}",
             [](State& s, ApiRequest& r) { return react(s, r, true); });
  router.add("DELETE", "/api/v1/channels/{}/messages/{}/reactions/{}",
             [](State& s, ApiRequest& r) { return react(s, r, false); });
  router.add("GET", "/api/v1/invites", list_invites);
  router.add("POST", "/api/v1/invites", create_invite);
  router.add("DELETE", "/api/v1/invites/{}", revoke_invite);
  router.add("PATCH", "/api/v1/users/@me", patch_me);
  router.add("DELETE", "/api/v1/users/@me", delete_me);
  router.add("PUT", "/api/v1/users/@me/password", change_password);
  router.add("GET", "/api/v1/users/@me/sessions", sessions);
  router.add("DELETE", "/api/v1/users/@me/sessions/{}", end_session);
}

}  // namespace orvanta::testserver
