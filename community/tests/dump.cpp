/*
 * Turns a community into one JSON tree and compares such trees, so that a test can state just the
 * fields it cares about. The small converters give optionals, scopes and override targets a fixed
 * shape, and `dump` uses them while it walks the community's containers. `mismatch` then descends
 * through the expected and the actual tree together and gathers the differences as text labelled
 * with their paths. Fixture text comes in through `read_source_file`, which resolves names against
 * the source directory set at build time.
 */
#include "community/tests/dump.hpp"

#include <fstream>
#include <sstream>

namespace orvanta::testing {
namespace {

using nlohmann::json;

// An empty optional becomes null instead of dropping its key, so an expectation can demand absence
// by writing null.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
// More specialised than the template above, so overload resolution picks it for optional ids and
// they come out as their bare value.
template <class Tag>
json opt(const std::optional<Id<Tag>>& v) {
  return v ? json(v->value) : json(nullptr);
}

// A channel scope with id 7 gives {"type":"channel","id":7}. The server scope has no id, so an
// expectation that names one there reports it as missing.
json scope(const Scope& s) {
  if (auto* c = std::get_if<ChannelId>(&s)) return {{"type", "channel"}, {"id", c->value}};
  if (auto* k = std::get_if<CategoryId>(&s)) return {{"type", "category"}, {"id", k->value}};
  return {{"type", "server"}};
}

// A user target is written as "member", not "user"; fixtures must use that word.
json target(const OverrideTarget& t) {
  if (auto* r = std::get_if<RoleId>(&t)) return {{"type", "role"}, {"id", r->value}};
  if (auto* u = std::get_if<UserId>(&t)) return {{"type", "member"}, {"id", u->value}};
  return {{"type", "everyone"}};
}

// Keeps the order of the list. Arrays are compared index by index, so an expectation must name the
// overrides in the same order.
json overrides(const std::vector<Override>& list) {
  json a = json::array();
  for (const auto& o : list) a.push_back({{"target", target(o.target)}, {"allow", o.allow.bits}, {"deny", o.deny.bits}});
  return a;
}

// Indexed by the slot number in `settings.sounds.files`. The names must follow the slot order, and
// there must be one for each of the kSoundEventCount slots, because the loop in `dump` reads the
// table up to that count.
const char* kSounds[] = {"voice_join", "voice_leave", "connected", "disconnected", "mute", "unmute",
                         "deafen",     "undeafen",    "member_join", "kick",       "ban",  "mention"};

}  // namespace

// Each container becomes an array of objects that carry their id, not an object keyed by id.
// Arrays must match in length, so a leftover or extra entry fails a test, while a field the
// expectation does not name goes unnoticed.
json dump(const Community& c) {
  json j;
  j["name"] = c.name;
  j["owner"] = c.owner.value;
  j["default_role"] = opt(c.default_role);
  // Starting from json::array() matters for empty containers: they come out as [], where a default
  // json value would stay null and not equal an expected [].
  j["roles"] = json::array();
  // Roles appear in the map's iteration order, whatever their `position` says.
  for (const auto& [id, r] : c.roles)
    j["roles"].push_back({{"id", id.value},
                          {"name", r.name},
                          {"color", r.color ? json(color_to_string(*r.color)) : json(nullptr)},
                          {"position", r.position},
                          {"permissions", r.permissions.bits},
                          {"group", opt(r.group)}});
  j["category_overrides"] = json::array();
  // These overrides live in a map of their own, so an entry shows up here even when `categories`
  // holds no such category.
  for (const auto& [id, list] : c.category_overrides)
    j["category_overrides"].push_back({{"category", id.value}, {"overrides", overrides(list)}});
  j["categories"] = json::array();
  for (const auto& [id, k] : c.categories)
    j["categories"].push_back({{"id", id.value}, {"name", k.name}, {"position", k.position}});
  j["channels"] = json::array();
  // Category and overrides come from the nested `channel` part, the rest from the outer entry. Any
  // kind other than Text is written as "voice".
  for (const auto& [id, ch] : c.channels)
    j["channels"].push_back({{"id", id.value},
                             {"category", opt(ch.channel.category)},
                             {"name", ch.name},
                             {"kind", ch.kind == ChannelKind::Text ? "text" : "voice"},
                             {"position", ch.position},
                             {"overrides", overrides(ch.channel.overrides)}});
  j["members"] = json::array();
  for (const auto& [id, m] : c.members) {
    json as = json::array();
    for (const auto& a : m.member.assignments) as.push_back({{"role", a.role.value}, {"scope", scope(a.scope)}});
    j["members"].push_back({{"user", id.value},
                            {"assignments", as},
                            {"username", m.profile.username},
                            {"display_name", opt(m.profile.display_name)},
                            {"about", opt(m.profile.about)},
                            {"bot", m.profile.bot},
                            {"avatar", opt(m.profile.avatar)},
                            {"server_muted", m.server_muted},
                            {"server_deafened", m.server_deafened}});
  }
  j["voice_states"] = json::array();
  for (const auto& [id, v] : c.voice_states)
    j["voice_states"].push_back({{"user", id.value},
                                 {"channel", v.channel.value},
                                 {"self_muted", v.self_muted},
                                 {"self_deafened", v.self_deafened},
                                 {"self_stream", v.self_stream},
                                 {"self_video", v.self_video}});
  const auto& s = c.settings;
  // Pairs rather than an object, so that an expectation must list them all.
  json sounds = json::array();
  // Empty slots are skipped. A file 12 set in slot 4 adds the pair ["mute", 12]; since `sounds` is
  // already an array, push_back appends the pair as a two-element array.
  for (std::size_t i = 0; i < kSoundEventCount; ++i)
    if (s.sounds.files[i]) sounds.push_back({kSounds[i], s.sounds.files[i]->value});
  j["settings"] = {{"description", opt(s.description)},
                   {"icon", opt(s.icon)},
                   {"join_policy", s.join_policy == JoinPolicy::Invite     ? "invite"
                                   : s.join_policy == JoinPolicy::Password ? "password"
                                                                           : "open"},
                   {"has_password", s.has_password},
                   {"default_channel", opt(s.default_channel)},
                   {"upload",
                    {{"max_file_size", s.upload.max_file_size},
                     {"max_storage", opt(s.upload.max_storage)},
                     {"max_user_storage", opt(s.upload.max_user_storage)},
                     {"allowed_types", s.upload.allowed_types}}},
                   {"max_emojis", s.max_emojis},
                   {"sounds", sounds}};
  j["invites"] = json::array();
  for (const auto& [id, i] : c.invites)
    j["invites"].push_back({{"id", id.value},
                            {"prefix", i.prefix},
                            {"creator", i.creator.value},
                            {"created_ms", i.created_ms},
                            {"expires_ms", opt(i.expires_ms)},
                            {"max_uses", opt(i.max_uses)},
                            {"uses", i.uses},
                            {"role", opt(i.role)}});
  j["bans"] = json::array();
  for (const auto& [id, b] : c.bans)
    j["bans"].push_back({{"user", id.value},
                         {"username", b.username},
                         {"actor", b.actor.value},
                         {"reason", opt(b.reason)},
                         {"created_ms", b.created_ms}});
  j["files"] = json::array();
  for (const auto& [id, f] : c.files)
    j["files"].push_back({{"id", id.value},
                          {"uploader", f.uploader.value},
                          {"name", f.name},
                          {"content_type", f.content_type},
                          {"size", f.size},
                          {"sha256", f.sha256},
                          {"created_ms", f.created_ms}});
  j["emojis"] = json::array();
  for (const auto& [id, e] : c.emojis)
    j["emojis"].push_back({{"id", id.value},
                           {"name", e.name},
                           {"file", e.file.value},
                           {"animated", e.animated},
                           {"creator", e.creator.value}});
  j["conversations"] = json::array();
  for (const auto& [id, cv] : c.conversations) {
    json ms = json::array();
    for (auto u : cv.members) ms.push_back(u.value);
    j["conversations"].push_back({{"id", id.value}, {"members", ms}, {"title", opt(cv.title)}, {"epoch", cv.epoch}});
  }
  return j;
}

// The argument order matters: keys found only in `actual` are ignored at every depth. Expecting
// {"a":1} against {"a":1,"b":2} gives "", while the reverse reports "/b: missing".
std::string mismatch(const json& expected, const json& actual, const std::string& path) {
  std::string out;
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [k, v] : expected.items()) {
      // Must come before `actual[k]`: on a const json, operator[] with an absent key is undefined
      // behaviour.
      if (!actual.contains(k)) {
        out += path + "/" + k + ": missing\n";
        continue;
      }
      out += mismatch(v, actual[k], path + "/" + k);
    }
    return out;
  }
  if (expected.is_array() && actual.is_array()) {
    // With unequal lengths the elements no longer pair up, so both arrays are printed whole and
    // none is descended into. The padding of path length plus 11 characters puts the second array
    // right under the first.
    if (expected.size() != actual.size())
      return path + ": expected " + expected.dump() + "\n" + std::string(path.size(), ' ') + "  actual   " +
             actual.dump() + "\n";
    for (std::size_t i = 0; i < expected.size(); ++i)
      out += mismatch(expected[i], actual[i], path + "/" + std::to_string(i));
    return out;
  }
  // Reached for scalars and for values of different kinds, such as an object against null. Numbers
  // compare by value, so 3 equals 3.0.
  if (expected != actual) out = path + ": expected " + expected.dump() + ", actual " + actual.dump() + "\n";
  return out;
}

// A file that cannot be opened yields an empty string; the callers' json::parse then throws on it,
// which fails the test there.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvanta::testing
