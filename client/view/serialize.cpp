#include "client/view/serialize.hpp"

#include <algorithm>

#include "sdk/records/encode.hpp"

namespace orvanta::wire {

// A verdict as its name ("yes", "no_permission", ...), put whole with its key.
template <>
struct Encode<ModerationVerdict> {
  static void write(JsonWriter& w, ModerationVerdict v) { w.name(verdict_name(v)); }
  static constexpr std::size_t kMaxChars = 15;
  static char* put(char* p, ModerationVerdict v) { return put_name(p, verdict_name(v)); }
};

}  // namespace orvanta::wire

namespace orvanta {
namespace {

using wire::JsonWriter;

void write_server_view(JsonWriter& w, const ServerView& v, const std::string_view* members_field);

void channel_object(JsonWriter& w, const ChannelView& c) {
  w.begin_object().member("id", c.id).member("name", c.name);
  serialize_channel_kind_field(w, c.kind);
  w.member("permissions", c.permissions).member("voice_members", c.voice_members).member("category", c.category);
  serialize_overrides_field(w, c.overrides);
  if (c.members) w.member("members", *c.members);
  w.end_object();
}

void category_object(JsonWriter& w, const CategoryView& k) {
  w.begin_object().member("id", k.id).member("name", k.name);
  serialize_channel_view(w, "channels", k.channels);
  serialize_overrides_field(w, k.overrides);
  w.end_object();
}

void member_object(JsonWriter& w, const MemberView& m) {
  using wire::entry;
  // Role assignments as their records write them: {"role":N,"scope":{...}}.
  w.begin_object()
      .members(entry("user", m.user), entry("username", m.username), entry("display_name", m.display_name),
               entry("about", m.about), entry("bot", m.bot), entry("owner", m.owner), entry("color", m.color))
      .member("roles", m.roles)
      .member("scoped_roles", m.scoped_roles)
      .member("hoist", m.hoist);
  if (m.avatar) w.member("avatar", *m.avatar);
  w.members(entry("server_muted", m.server_muted), entry("server_deafened", m.server_deafened),
            entry("kick", m.kick), entry("ban", m.ban), entry("mute", m.mute), entry("move", m.move))
      .end_object();
}

void voice_states_field(JsonWriter& w, const std::map<UserId, VoiceStateView>& states) {
  w.key("voice_states").begin_object();
  for (const auto& [user, s] : states) {
    w.number_key(user.value)
        .begin_object()
        .members(wire::entry("muted", s.muted), wire::entry("deafened", s.deafened),
                 wire::entry("streaming", s.streaming), wire::entry("video", s.video))
        .end_object();
  }
  w.end_object();
}

}  // namespace

std::string_view verdict_name(ModerationVerdict v) {
  switch (v) {
    case ModerationVerdict::Yes: return "yes";
    case ModerationVerdict::NoPermission: return "no_permission";
    case ModerationVerdict::IsSelf: return "is_self";
    case ModerationVerdict::IsOwner: return "is_owner";
    case ModerationVerdict::RankTooLow: return "rank_too_low";
  }
  return "no_permission";
}

std::string_view join_policy_name(JoinPolicy p) { return wire::wire_name(p); }

std::string_view sound_event_name(SoundEvent e) { return wire::wire_name(e); }

void serialize_server_view(std::string& out, const ServerView& v) {
  JsonWriter w(out);
  write_server_view(w, v, nullptr);
}

void serialize_server_view(std::string& out, const ServerView& v, std::string_view members_field) {
  JsonWriter w(out);
  write_server_view(w, v, &members_field);
}

void serialize_server_view(JsonWriter& w, const ServerView& v) { write_server_view(w, v, nullptr); }

void serialize_server_view(JsonWriter& w, const ServerView& v, std::string_view members_field) {
  write_server_view(w, v, &members_field);
}

namespace {

void write_server_view(JsonWriter& w, const ServerView& v, const std::string_view* members_field) {
  w.begin_object()
      .member("me", v.me)
      .member("name", v.name)
      .member("owner", v.owner)
      .member("permissions", v.permissions);
  w.key("categories").array(v.categories, [&](const CategoryView& k) { category_object(w, k); });
  serialize_channel_view(w, "uncategorized", v.uncategorized);
  w.member("roles", v.roles).member("default_role", v.default_role).member("manageable_roles", v.manageable_roles);
  if (members_field)
    w.raw_members(*members_field);
  else
    serialize_member_view(w, v.members);
  w.member("files", v.files)
      .member("invites", v.invites)
      .member("emojis", v.emojis)
      .member("settings", v.settings)
      .member("bans", v.bans);
  voice_states_field(w, v.voice_states);
  serialize_channel_view(w, "conversations", v.conversations);
  w.end_object();
}

}  // namespace

void serialize_channel_view(JsonWriter& w, std::string_view k, const std::vector<ChannelView>& channels) {
  w.key(k).array(channels, [&](const ChannelView& c) { channel_object(w, c); });
}

void serialize_member_view(JsonWriter& w, const std::vector<MemberView>& members) {
  // Room for a typical member object (about 250 bytes) each, so that a long
  // list grows the buffer once.
  std::string& out = w.text();
  const std::size_t need = out.size() + members.size() * 256;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  w.key("members").array(members, [&](const MemberView& m) { member_object(w, m); });
}

void serialize_member_view(std::string& out, const std::vector<MemberView>& members) {
  JsonWriter w(out);
  serialize_member_view(w, members);
}

void serialize_verdict(JsonWriter& w, std::string_view k, ModerationVerdict verdict) {
  w.key(k).name(verdict_name(verdict));
}

void serialize_invite(JsonWriter& w, const Invite& i) { w.value(i); }

void serialize_invites(JsonWriter& w, const std::vector<Invite>& invites) { w.value(invites); }

void serialize_join_policy(JsonWriter& w, JoinPolicy policy) { w.member("join_policy", policy); }

void serialize_sound_map(JsonWriter& w, const SoundMap& sounds) { w.value(sounds); }

void serialize_upload_limits(JsonWriter& w, const UploadLimits& u) { w.value(u); }

void serialize_color_field(JsonWriter& w, const std::optional<Color>& color) { w.member("color", color); }

void serialize_scope_field(JsonWriter& w, const Scope& scope) { w.member("scope", scope); }

void serialize_channel_kind_field(JsonWriter& w, ChannelKind kind) { w.member("kind", kind); }

void serialize_overrides_field(JsonWriter& w, const std::vector<Override>& overrides) {
  w.member("overrides", overrides);
}

}  // namespace orvanta
