// Server administration as a small real server does it: only the owner may
// change the structure, settings, emoji and bots; every change is written
// into the snapshot that later gateway sessions get and announced to every
// live session as the matching dispatch.
#include "testkit/testserver/src/api_messages.hpp"

#include "testkit/testserver/src/gateway.hpp"

#include <algorithm>

namespace orvanta::testserver {
namespace {

// Turns owner requests into edits of the in-memory server state and tells live sessions about
// them. The router calls the closure built by owner_only, which checks the caller and parses the
// body before the plain handler runs. Most handlers find their entry through list() and find(),
// change it in place and then broadcast, so a pointer from find() must not be used after its array
// grows or shrinks. The move handlers share ids_by_position() and reorder(). Bots and the
// moderation log live outside the snapshot. New ids come from one process-wide counter whose users
// increment first, so the first id is 5001.
uint64_t& next_id() {
  static uint64_t id = 5000;
  return id;
}

using AdminHandler = Reply (*)(State&, ApiRequest&, const Json& body);

// Owner only; the body, when there is one, must be a JSON object whose
// members have the types the handler reads.
Handler owner_only(AdminHandler handler) {
  // The closure keeps only the function pointer and reads the owner from the snapshot at each
  // request, so a snapshot with another owner takes effect at once.
  return [handler](State& s, ApiRequest& r) -> Reply {
    // With no "owner" in the snapshot nobody passes, and every route in this file answers 403.
    // r.user is dereferenced here, so it must be set before the handler runs.
    if (!s.snapshot.contains("owner") || s.snapshot["owner"] != *r.user)
      return Reply::error(403, "forbidden", "Nur der Besitzer darf das");
    // A request without a body reaches the handler as an empty object, so handlers can call
    // contains() and value() without first asking whether a body came.
    Json body = Json::object();
    if (!r.msg.body().empty()) {
      // With exceptions switched off, malformed JSON comes back as a discarded value. That is not
      // an object, so the next line refuses it together with arrays and plain numbers.
      body = Json::parse(r.msg.body(), nullptr, false);
      if (!body.is_object()) return Reply::error(400, "invalid_input", "ungültige Anfrage");
    }
    // Typed reads such as value() and get() throw on a wrong type, and the catch below turns that
    // into a 400. Nothing is rolled back, so a handler must do its throwing reads before it
    // changes the state.
    try {
      return handler(s, r, body);
    } catch (const Json::exception&) {
      // A member of the wrong type, as a real server's validation would refuse it.
      return Reply::error(400, "invalid_input", "ungültige Anfrage");
    }
  };
}

// Returns the live array inside the snapshot, not a copy. A missing or non-array member is
// replaced by an empty array first, so even a plain lookup can add the key.
Json& list(State& s, const char* key) {
  Json& l = s.snapshot[key];
  if (!l.is_array()) l = Json::array();
  return l;
}

// First entry whose `key` equals `id`, or null. The pointer leads into the array itself, so
// writing through it changes the snapshot.
Json* find(Json& l, uint64_t id, const char* key = "id") {
  for (auto& e : l)
    if (e.contains(key) && e[key] == id) return &e;
  return nullptr;
}

// Removes the entries whose `key` is `id`; false when there was none.
bool erase_entries(Json& l, uint64_t id, const char* key = "id") {
  const auto before = l.size();
  // contains() has to come first: `e` is const here, and operator[] on a const object must not be
  // used with a missing key. All matches go, not just the first.
  l.erase(std::remove_if(l.begin(), l.end(), [&](const Json& e) { return e.contains(key) && e[key] == id; }), l.end());
  return l.size() != before;
}

// Only for routes with a "{}" in their path, since it reads the first parameter unchecked. Text
// that is not a number becomes 0, which normally matches no entry and so ends in the handler's
// not-found reply.
uint64_t param(const ApiRequest& r) { return number(r.params[0]).value_or(0); }

// False for a missing member, for null and for any other type, so callers may call
// get<std::string>() after it without a throw.
bool text_member(const Json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

Reply not_found() { return Reply::error(404, "not_found", "nicht gefunden"); }
Reply invalid(const std::string& what) { return Reply::error(400, "invalid_input", what); }
Reply created(uint64_t id) { return Reply::json(201, Json{{"id", id}}); }

// Moves `id` in the ordered id list in front of `before` (null: to the end).
void reorder(std::vector<uint64_t>& ids, uint64_t id, const Json& before) {
  // Removing the id first covers two cases: an id already in the list is not doubled, and one that
  // was not in it, such as a channel arriving from another category, is simply inserted. With ids
  // 7, 8, 9, moving 9 before 7 gives 7, 8 and then 9, 7, 8.
  std::erase(ids, id);
  auto at = ids.end();
  // The search runs after the removal because that invalidates iterators. A `before` that is not
  // in the list, or is the moved id itself, yields end(), so the entry goes last.
  if (before.is_number_unsigned()) at = std::find(ids.begin(), ids.end(), before.get<uint64_t>());
  ids.insert(at, id);
}

// Collects the ids of the entries that `keep` accepts, lowest position first. It sorts pointers,
// so the stored array keeps its own order.
std::vector<uint64_t> ids_by_position(const Json& l, const std::function<bool(const Json&)>& keep) {
  std::vector<const Json*> items;
  for (const auto& e : l)
    if (keep(e)) items.push_back(&e);
  // Stable, so entries with equal positions stay in array order and repeated calls give the same
  // result. An entry without a position counts as 0.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json* a, const Json* b) { return a->value("position", 0u) < b->value("position", 0u); });
  std::vector<uint64_t> ids;
  for (const auto* e : items) ids.push_back((*e)["id"].get<uint64_t>());
  return ids;
}

// ---------------------------------------------------------------- channels and categories

Reply create_channel(State& s, ApiRequest&, const Json& body) {
  // text_member() must stay on the left: only after it is get<std::string>() certain not to throw.
  if (!text_member(body, "name") || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
  const std::string kind = body.value("kind", "");
  if (kind != "text" && kind != "voice") return invalid("unbekannte Kanalart");
  const Json category = body.value("category", Json());
  // A missing or null category means the channel stands outside any category, so only a number is
  // looked up.
  if (category.is_number() && !find(list(s, "categories"), category.get<uint64_t>())) return not_found();
  const uint64_t id = ++next_id();
  const Json overrides = body.value("overrides", Json::array());
  list(s, "channels").push_back(Json{{"id", id}, {"name", body["name"]}, {"kind", kind}, {"category", category},
                                     {"position", list(s, "channels").size()}, {"overrides", overrides}});
  gateway_broadcast(Json{{"type", "channel_created"}, {"channel", id}, {"category", category}, {"name", body["name"]},
                         {"kind", kind}, {"overrides", overrides}});
  return created(id);
}

Reply rename_channel(State& s, ApiRequest& r, const Json& body) {
  // The pointer stays valid through this handler because nothing is added to or removed from the
  // channel list before the broadcast.
  Json* channel = find(list(s, "channels"), param(r));
  if (!channel) return not_found();
  if (!text_member(body, "name")) return invalid("Name fehlt");
  (*channel)["name"] = body["name"];
  gateway_broadcast(Json{{"type", "channel_updated"}, {"channel", param(r)}, {"category", (*channel)["category"]},
                         {"name", body["name"]}});
  return Reply::empty(204);
}

Reply move_channel(State& s, ApiRequest& r, const Json& body) {
  Json& channels = list(s, "channels");
  Json* channel = find(channels, param(r));
  if (!channel) return not_found();
  // A body without "category" means null here, so leaving the member out moves the channel out of
  // its category rather than keeping it there.
  const Json category = body.value("category", Json());
  // A change of category gets its own channel_updated before the channels_reordered below. A move
  // within the same category sends only the latter.
  if ((*channel)["category"] != category) {
    (*channel)["category"] = category;
    gateway_broadcast(Json{{"type", "channel_updated"}, {"channel", param(r)}, {"category", category},
                           {"name", (*channel)["name"]}});
  }
  // Only the target category is renumbered. The category the channel left keeps its positions with
  // a gap, which does not disturb sorting.
  auto ids = ids_by_position(channels, [&](const Json& c) { return c.value("category", Json()) == category; });
  reorder(ids, param(r), body.value("before", Json()));
  // Positions become 0, 1, 2 and so on in list order. Every id in the list came from this array or
  // was found in it above, so find() cannot return null here.
  for (std::size_t i = 0; i < ids.size(); ++i) (*find(channels, ids[i]))["position"] = i;
  gateway_broadcast(
      Json{{"type", "channels_reordered"}, {"actor", *r.user}, {"category", category}, {"channels", ids}});
  return Reply::empty(204);
}

Reply delete_channel(State& s, ApiRequest& r, const Json&) {
  // The result of the removal doubles as the existence check, so an unknown id changes nothing and
  // sends no event.
  if (!erase_entries(list(s, "channels"), param(r))) return not_found();
  gateway_broadcast(Json{{"type", "channel_deleted"}, {"channel", param(r)}});
  return Reply::empty(204);
}

Reply channel_overrides(State& s, ApiRequest& r, const Json& body) {
  Json* channel = find(list(s, "channels"), param(r));
  if (!channel) return not_found();
  // The array replaces the old overrides as a whole; to change one entry the client must send all
  // of them. An empty array clears them.
  if (!body.contains("overrides") || !body["overrides"].is_array()) return invalid("overrides fehlt");
  (*channel)["overrides"] = body["overrides"];
  gateway_broadcast(Json{{"type", "channel_overrides_updated"}, {"channel", param(r)}, {"overrides", body["overrides"]}});
  return Reply::empty(204);
}

Reply create_category(State& s, ApiRequest&, const Json& body) {
  if (!text_member(body, "name") || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
  const uint64_t id = ++next_id();
  list(s, "categories").push_back(Json{{"id", id}, {"name", body["name"]}, {"position", list(s, "categories").size()}});
  gateway_broadcast(Json{{"type", "category_created"}, {"category", id}, {"name", body["name"]}});
  return created(id);
}

Reply rename_category(State& s, ApiRequest& r, const Json& body) {
  Json* category = find(list(s, "categories"), param(r));
  if (!category) return not_found();
  if (!text_member(body, "name")) return invalid("Name fehlt");
  (*category)["name"] = body["name"];
  gateway_broadcast(Json{{"type", "category_updated"}, {"actor", *r.user}, {"category", param(r)}, {"name", body["name"]}});
  return Reply::empty(204);
}

Reply move_category(State& s, ApiRequest& r, const Json& body) {
  Json& categories = list(s, "categories");
  if (!find(categories, param(r))) return not_found();
  // Categories form one flat list, so every entry is kept and the whole list is renumbered from 0.
  auto ids = ids_by_position(categories, [](const Json&) { return true; });
  reorder(ids, param(r), body.value("before", Json()));
  for (std::size_t i = 0; i < ids.size(); ++i) (*find(categories, ids[i]))["position"] = i;
  gateway_broadcast(Json{{"type", "categories_reordered"}, {"actor", *r.user}, {"categories", ids}});
  return Reply::empty(204);
}

Reply delete_category(State& s, ApiRequest& r, const Json&) {
  Json& categories = list(s, "categories");
  if (!find(categories, param(r))) return not_found();
  erase_entries(categories, param(r));
  // Channels survive their category: they are detached by setting the member to null. Sessions get
  // only category_deleted, not a channel_updated for each channel.
  for (auto& c : list(s, "channels"))
    if (c.value("category", Json()) == param(r)) c["category"] = nullptr;
  gateway_broadcast(Json{{"type", "category_deleted"}, {"actor", *r.user}, {"category", param(r)}});
  return Reply::empty(204);
}

Reply category_overrides(State& s, ApiRequest& r, const Json& body) {
  if (!find(list(s, "categories"), param(r))) return not_found();
  if (!body.contains("overrides") || !body["overrides"].is_array()) return invalid("overrides fehlt");
  // Overrides of categories sit in a list of their own, keyed by "category", not inside the
  // category entry as they do for channels.
  Json& all = list(s, "category_overrides");
  // Updating an existing entry and appending only when there is none keeps one entry per category.
  if (Json* entry = find(all, param(r), "category"))
    (*entry)["overrides"] = body["overrides"];
  else
    all.push_back(Json{{"category", param(r)}, {"overrides", body["overrides"]}});
  gateway_broadcast(
      Json{{"type", "category_overrides_updated"}, {"category", param(r)}, {"overrides", body["overrides"]}});
  return Reply::empty(204);
}

// ---------------------------------------------------------------- roles

Reply create_role(State& s, ApiRequest&, const Json& body) {
  if (!text_member(body, "name") || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
  const uint64_t id = ++next_id();
  Json role{{"id", id}, {"name", body["name"]}, {"color", body.value("color", Json())},
            {"position", body.value("position", 0u)}, {"permissions", body.value("permissions", 0u)}};
  // The stored object and the announced one are the same, so sessions also see the filled-in
  // defaults, for example a null color when the body named none.
  list(s, "roles").push_back(role);
  gateway_broadcast(Json{{"type", "role_created"}, {"role", role}});
  return created(id);
}

Reply update_role(State& s, ApiRequest& r, const Json& body) {
  Json* role = find(list(s, "roles"), param(r));
  if (!role) return not_found();
  // Only these four members are copied. Others in the body are ignored, so a request cannot change
  // a role's id, and members it leaves out keep their values.
  for (const char* key : {"name", "color", "position", "permissions"})
    if (body.contains(key)) (*role)[key] = body[key];
  gateway_broadcast(Json{{"type", "role_updated"}, {"role", *role}});
  return Reply::empty(204);
}

Reply move_role(State& s, ApiRequest& r, const Json& body) {
  Json& roles = list(s, "roles");
  if (!find(roles, param(r))) return not_found();
  // The order runs from the highest role (largest position) to the lowest.
  auto ids = ids_by_position(roles, [](const Json&) { return true; });
  // ids_by_position() sorts lowest first, while `before` refers to the order with the highest role
  // first. Without the reversal a role would land on the wrong side of `before`.
  std::reverse(ids.begin(), ids.end());
  reorder(ids, param(r), body.value("before", Json()));
  Json positions = Json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Counts down from the number of roles: with three roles, i = 0, 1, 2 gives positions 3, 2, 1.
    // The lowest role therefore gets 1, not 0.
    const auto position = ids.size() - i;
    (*find(roles, ids[i]))["position"] = position;
    positions.push_back(Json{{"role", ids[i]}, {"position", position}});
  }
  // The event carries the new position of every role, not just the moved one, because all of them
  // were renumbered.
  gateway_broadcast(Json{{"type", "roles_reordered"}, {"positions", positions}});
  return Reply::empty(204);
}

Reply delete_role(State& s, ApiRequest& r, const Json&) {
  Json& roles = list(s, "roles");
  if (!find(roles, param(r))) return not_found();
  erase_entries(roles, param(r));
  gateway_broadcast(Json{{"type", "role_deleted"}, {"role", param(r)}});
  return Reply::empty(204);
}

// Serves both POST and DELETE on the same path; r.method decides at the end whether the assignment
// is put back after its removal.
Reply member_role(State& s, ApiRequest& r, const Json& body) {
  Json* member = find(list(s, "members"), param(r), "user");
  if (!member) return not_found();
  // A "role" that is a string or an object makes get() throw, which owner_only answers with 400. A
  // number that names no role gets 404.
  if (!body.contains("role") || !find(list(s, "roles"), body["role"].get<uint64_t>())) return not_found();
  Json assignment{{"role", body["role"]}, {"scope", body.value("scope", Json{{"type", "server"}})}};
  Json& assignments = (*member)["assignments"];
  // The index above adds a null when the member had no assignments yet. It must be an array before
  // get_ref(), which throws on any other type.
  if (!assignments.is_array()) assignments = Json::array();
  const bool add = r.method == "POST";
  // Equality covers role and scope together, so the same role in another scope stays. Removing
  // first also makes a repeated POST leave one entry instead of two. The event is sent even when a
  // DELETE found nothing to remove.
  std::erase(assignments.get_ref<Json::array_t&>(), assignment);
  if (add) assignments.push_back(assignment);
  gateway_broadcast(
      Json{{"type", add ? "role_assigned" : "role_unassigned"}, {"user", param(r)}, {"assignment", assignment}});
  return Reply::empty(204);
}

// ---------------------------------------------------------------- members in voice

Json* voice_state(State& s, uint64_t user) { return find(list(s, "voice_states"), user, "user"); }

Reply disconnect_member(State& s, ApiRequest& r, const Json&) {
  Json* state = voice_state(s, param(r));
  if (!state) return invalid("Mitglied ist in keinem Sprachkanal");
  // Copied before the removal, because `state` points into the array and no longer leads to this
  // entry once it is erased. The event below still needs the channel that was left.
  const Json channel = (*state)["channel"];
  Json& states = list(s, "voice_states");
  erase_entries(states, param(r), "user");
  record_moderation(s, "disconnect", param(r), *r.user, nullptr);
  // Two events follow one action: this one says who ended the connection and in which channel, the
  // next one carries the resulting voice state with a null channel.
  gateway_broadcast(Json{{"type", "member_disconnected"}, {"actor", *r.user}, {"user", param(r)}, {"channel", channel},
                         {"timestamp_ms", now_ms()}});
  gateway_broadcast(Json{{"type", "voice_state_changed"}, {"user", param(r)}, {"channel", nullptr},
                         {"self_muted", false}, {"self_deafened", false}});
  return Reply::empty(204);
}

Reply unban(State& s, ApiRequest& r, const Json&) {
  Json& bans = list(s, "bans");
  if (!find(bans, param(r), "user")) return not_found();
  erase_entries(bans, param(r), "user");
  // The null is the reason in the log entry; this request takes none from its body.
  record_moderation(s, "unban", param(r), *r.user, nullptr);
  gateway_broadcast(Json{{"type", "member_unbanned"}, {"actor", *r.user}, {"user", param(r)}, {"timestamp_ms", now_ms()}});
  return Reply::empty(204);
}

Reply moderate_voice(State& s, ApiRequest& r, const Json& body) {
  Json* member = find(list(s, "members"), param(r), "user");
  if (!member) return not_found();
  // Both flags must come with each request, since both are overwritten. They are stored on the
  // member, not on the voice state, so they can be set for someone in no voice channel and outlast
  // a disconnect.
  if (!body.contains("muted") || !body["muted"].is_boolean() || !body.contains("deafened") ||
      !body["deafened"].is_boolean())
    return invalid("muted und deafened fehlen");
  (*member)["server_muted"] = body["muted"];
  (*member)["server_deafened"] = body["deafened"];
  gateway_broadcast(Json{{"type", "member_voice_moderated"}, {"actor", *r.user}, {"user", param(r)},
                         {"muted", body["muted"]}, {"deafened", body["deafened"]}});
  return Reply::empty(204);
}

Reply move_member(State& s, ApiRequest& r, const Json& body) {
  Json* state = voice_state(s, param(r));
  if (!state) return invalid("Mitglied ist in keinem Sprachkanal");
  // Everything unusable ends as a null pointer: a missing channel, a wrong type and an unknown id.
  // The check below answers them, and a channel that is not a voice channel, with the same 404.
  Json* channel = body.contains("channel") && body["channel"].is_number_unsigned()
                      ? find(list(s, "channels"), body["channel"].get<uint64_t>())
                      : nullptr;
  if (!channel || (*channel)["kind"] != "voice") return not_found();
  (*state)["channel"] = body["channel"];
  // Copied after the channel was changed, so the event shows the new channel together with the
  // other stored members of the voice state. "type" is added to the copy only and stays out of the
  // snapshot.
  Json event = *state;
  event["type"] = "voice_state_changed";
  gateway_broadcast(std::move(event));
  return Reply::empty(204);
}

// ---------------------------------------------------------------- settings

Json& settings(State& s) {
  // Like list(), creates the object on first use, so callers can index into the result without a
  // check.
  Json& settings = s.snapshot["settings"];
  if (!settings.is_object()) settings = Json::object();
  return settings;
}

void announce_settings(State& s, uint64_t actor) {
  // Sends the complete settings rather than the changed ones, so a session can replace what it
  // holds. The instance's name stands in when the snapshot has none.
  gateway_broadcast(Json{{"type", "server_updated"}, {"actor", actor},
                         {"name", s.snapshot.value("name", s.instance.name)}, {"settings", settings(s)}});
}

Reply update_server(State& s, ApiRequest& r, const Json& body) {
  if (body.contains("name")) {
    // The name is checked before anything is written, so a refused request leaves the other
    // settings in the same body unapplied too.
    if (!body["name"].is_string() || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
    s.snapshot["name"] = body["name"];
    // The name is held twice, in the snapshot for gateway sessions and in the instance; both must
    // change together.
    s.instance.name = body["name"].get<std::string>();
  }
  // Members outside this list are ignored without an error. Those left out of the body keep their
  // values.
  for (const char* key : {"description", "icon", "join_policy", "default_channel", "upload", "max_emojis", "sounds"})
    if (body.contains(key)) settings(s)[key] = body[key];
  if (body.contains("join_policy") && body["join_policy"].is_string())
    s.instance.join_policy = body["join_policy"].get<std::string>();
  announce_settings(s, *r.user);
  return Reply::empty(204);
}

Reply set_password(State& s, ApiRequest& r, const Json& body) {
  const Json password = body.value("password", Json());
  // A missing or null password removes the current one, while a string needs at least 8 bytes.
  // "abcdefg" has 7 and is refused; size() counts bytes, so a UTF-8 umlaut counts as two.
  if (!password.is_null() && (!password.is_string() || password.get<std::string>().size() < 8))
    return invalid("Passwort zu kurz");
  s.instance.server_password = password.is_string() ? password.get<std::string>() : std::string();
  // Sessions learn only whether a password is set. The text itself goes to the instance and must
  // not enter the settings, which announce_settings() broadcasts.
  settings(s)["has_password"] = password.is_string();
  announce_settings(s, *r.user);
  return Reply::empty(204);
}

Reply read_moderation_log(State& s, ApiRequest&, const Json&) { return Reply::json(200, s.moderation_log); }

// ---------------------------------------------------------------- emoji

Reply create_emoji(State& s, ApiRequest& r, const Json& body) {
  if (!text_member(body, "name") || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
  // The image must already be listed under "files"; this request only refers to it by id.
  if (!body.contains("file") || !body["file"].is_number_unsigned() ||
      !find(list(s, "files"), body["file"].get<uint64_t>()))
    return Reply::error(404, "not_found", "Datei nicht gefunden");
  Json& emojis = list(s, "emojis");
  // The name check comes before the limit, so a taken name on a full server gives 409 and not
  // emoji_limit_reached.
  for (const auto& e : emojis)
    if (e["name"] == body["name"]) return Reply::error(409, "conflict", "Name vergeben");
  // With max_emojis at 2, the second emoji passes (size 1) and the third is refused (size 2).
  // Without the setting the limit is 200.
  if (emojis.size() >= settings(s).value("max_emojis", 200u))
    return Reply::error(400, "emoji_limit_reached", "Zu viele Emoji");
  const uint64_t id = ++next_id();
  Json emoji{{"id", id}, {"name", body["name"]}, {"file", body["file"]}, {"animated", false}, {"creator", *r.user}};
  emojis.push_back(emoji);
  gateway_broadcast(Json{{"type", "emoji_created"}, {"actor", *r.user}, {"emoji", emoji}});
  return created(id);
}

Reply rename_emoji(State& s, ApiRequest& r, const Json& body) {
  Json* emoji = find(list(s, "emojis"), param(r));
  if (!emoji) return not_found();
  if (!text_member(body, "name") || body["name"].get<std::string>().empty()) return invalid("Name fehlt");
  (*emoji)["name"] = body["name"];
  gateway_broadcast(Json{{"type", "emoji_updated"}, {"actor", *r.user}, {"emoji", *emoji}});
  return Reply::empty(204);
}

Reply delete_emoji(State& s, ApiRequest& r, const Json&) {
  Json& emojis = list(s, "emojis");
  if (!find(emojis, param(r))) return not_found();
  erase_entries(emojis, param(r));
  gateway_broadcast(Json{{"type", "emoji_deleted"}, {"actor", *r.user}, {"emoji", param(r)}});
  return Reply::empty(204);
}

// ---------------------------------------------------------------- bots

std::string new_bot_token(uint64_t id) {
  static const char hex[] = "0123456789abcdef";
  // Multiplication binds tighter than ^, so the clock is mixed in last. Unsigned arithmetic wraps
  // by definition. Because of the clock, the same id gives a different token at another time.
  uint64_t v = (id + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull ^ now_ms();
  std::string token = "bot." + std::to_string(id) + ".";
  // Writes 16 hex digits, lowest four bits first: a value ending in 0x1f starts with "f1". That
  // uses up all 64 bits. The result looks like "bot.5001." followed by the digits.
  for (int i = 0; i < 16; ++i, v >>= 4) token.push_back(hex[v & 15]);
  return token;
}

Reply list_bots(State& s, ApiRequest&, const Json&) { return Reply::json(200, s.bots); }

Reply create_bot(State& s, ApiRequest& r, const Json& body) {
  if (!text_member(body, "username") || body["username"].get<std::string>().empty()) return invalid("Name fehlt");
  const std::string name = body["username"].get<std::string>();
  // Names are unique across users and bots together, so both are searched. Bots need the loop
  // because an entry in s.bots may have no user yet.
  if (s.find_user(name)) return Reply::error(409, "conflict", "Name vergeben");
  for (const auto& b : s.bots)
    if (b["username"] == name) return Reply::error(409, "conflict", "Name vergeben");
  const uint64_t id = ++next_id();
  Json bot{{"id", id},
           {"username", name},
           {"created_by", *r.user},
           {"created_ms", now_ms()},
           {"user", nullptr},
           {"registered_ms", nullptr},
           {"stats",
            {{"connections_open", 0},
             {"connections_total", 0},
             {"last_connected_ms", nullptr},
             {"last_disconnected_ms", nullptr},
             {"messages_sent", 0},
             {"last_message_ms", nullptr}}}};
  // No event goes out here: the entry starts with a null "user", so there is no member to announce
  // yet.
  s.bots.push_back(bot);
  // The token is handed out in this reply only. The stored entry does not contain it, so
  // list_bots() does not show it.
  return Reply::json(201, Json{{"bot", bot}, {"token", new_bot_token(id)}});
}

Reply delete_bot(State& s, ApiRequest& r, const Json&) {
  Json* bot = find(s.bots, param(r));
  if (!bot) return not_found();
  // Copied because `bot` no longer leads to this entry after the removal. A null means the bot
  // never got a user, and then no session is told.
  const Json user = (*bot)["user"];
  erase_entries(s.bots, param(r));
  if (user.is_number()) gateway_broadcast(Json{{"type", "bot_removed"}, {"actor", *r.user}, {"user", user}});
  return Reply::empty(204);
}

}  // namespace

void record_moderation(State& s, const char* action, uint64_t user, uint64_t actor, const Json& reason) {
  // The name is looked up and copied at the time of the action, so later changes to the user do
  // not alter the entry. An unknown user gets an empty name.
  const User* u = s.find_user(user);
  // Entries are appended, so read_moderation_log() returns the oldest first.
  s.moderation_log.push_back(Json{{"action", action},
                                  {"user", user},
                                  {"username", u ? u->username : std::string()},
                                  {"actor", actor},
                                  {"reason", reason},
                                  {"created_ms", now_ms()}});
}

// Handlers here take the parsed body as a third argument and so reach the router only through
// owner_only, which supplies it. That holds for the reading routes as well.
void register_admin_routes(Router& router) {
  router.add("POST", "/api/v1/channels", owner_only(create_channel));
  router.add("PATCH", "/api/v1/channels/{}", owner_only(rename_channel));
  router.add("DELETE", "/api/v1/channels/{}", owner_only(delete_channel));
  router.add("POST", "/api/v1/channels/{}/move", owner_only(move_channel));
  router.add("PUT", "/api/v1/channels/{}/overrides", owner_only(channel_overrides));
  router.add("POST", "/api/v1/categories", owner_only(create_category));
  router.add("PATCH", "/api/v1/categories/{}", owner_only(rename_category));
  router.add("DELETE", "/api/v1/categories/{}", owner_only(delete_category));
  router.add("POST", "/api/v1/categories/{}/move", owner_only(move_category));
  router.add("PUT", "/api/v1/categories/{}/overrides", owner_only(category_overrides));
  router.add("POST", "/api/v1/roles", owner_only(create_role));
  router.add("PATCH", "/api/v1/roles/{}", owner_only(update_role));
  router.add("DELETE", "/api/v1/roles/{}", owner_only(delete_role));
  router.add("POST", "/api/v1/roles/{}/move", owner_only(move_role));
  // Registered twice on purpose: member_role() tells assigning from removing by the request
  // method.
  router.add("POST", "/api/v1/members/{}/roles", owner_only(member_role));
  router.add("DELETE", "/api/v1/members/{}/roles", owner_only(member_role));
  router.add("POST", "/api/v1/members/{}/disconnect", owner_only(disconnect_member));
  router.add("DELETE", "/api/v1/bans/{}", owner_only(unban));
  router.add("PUT", "/api/v1/members/{}/voice", owner_only(moderate_voice));
  router.add("PUT", "/api/v1/members/{}/voice/channel", owner_only(move_member));
  router.add("PATCH", "/api/v1/server", owner_only(update_server));
  router.add("PUT", "/api/v1/server/password", owner_only(set_password));
  router.add("GET", "/api/v1/moderation-log", owner_only(read_moderation_log));
  router.add("POST", "/api/v1/emojis", owner_only(create_emoji));
  router.add("PATCH", "/api/v1/emojis/{}", owner_only(rename_emoji));
  router.add("DELETE", "/api/v1/emojis/{}", owner_only(delete_emoji));
  router.add("GET", "/api/v1/bots", owner_only(list_bots));
  router.add("POST", "/api/v1/bots", owner_only(create_bot));
  router.add("DELETE", "/api/v1/bots/{}", owner_only(delete_bot));
}

}  // namespace orvanta::testserver
