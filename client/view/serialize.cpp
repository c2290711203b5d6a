#include "client/view/serialize.hpp"

#include "client/view/json_out.hpp"

namespace orvanta {
namespace {

void write_server_view(std::string& out, const ServerView& v, const std::string_view* members_field);

using namespace json_out;

template <class Tag>
void opt_id(std::string& out, const std::optional<Id<Tag>>& v) {
  if (v)
    u64(out, v->value);
  else
    raw(out, "null");
}

template <class T>
void opt_u64(std::string& out, const std::optional<T>& v) {
  if (v)
    u64(out, *v);
  else
    raw(out, "null");
}

void opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    string(out, *v);
  else
    raw(out, "null");
}

template <class List, class Fn>
void array(std::string& out, const List& list, Fn each) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(',');
    first = false;
    each(e);
  }
  out.push_back(']');
}

void ids(std::string& out, const std::vector<UserId>& list) {
  array(out, list, [&](UserId u) { u64(out, u.value); });
}

void color_value(std::string& out, Color c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char s[9] = {'"', '#', kHex[c.r >> 4], kHex[c.r & 15], kHex[c.g >> 4], kHex[c.g & 15], kHex[c.b >> 4],
               kHex[c.b & 15], '"'};
  out.append(s, 9);
}

void typed_id(std::string& out, std::string_view type, std::uint64_t id) {
  raw(out, "{\"type\":\"");
  raw(out, type);
  raw(out, "\",\"id\":");
  u64(out, id);
  out.push_back('}');
}

void target_value(std::string& out, const OverrideTarget& t) {
  if (const RoleId* r = std::get_if<RoleId>(&t))
    typed_id(out, "role", r->value);
  else if (const UserId* u = std::get_if<UserId>(&t))
    typed_id(out, "member", u->value);
  else
    raw(out, "{\"type\":\"everyone\"}");
}

void role_object(std::string& out, const Role& r) {
  raw(out, "{\"id\":");
  u64(out, r.id.value);
  raw(out, ",\"name\":");
  string(out, r.name);
  out.push_back(',');
  serialize_color_field(out, r.color);
  raw(out, ",\"position\":");
  u64(out, r.position);
  raw(out, ",\"permissions\":");
  u64(out, r.permissions.bits);
  raw(out, ",\"group\":");
  opt_id(out, r.group);
  out.push_back('}');
}

void channel_object(std::string& out, const ChannelView& c) {
  raw(out, "{\"id\":");
  u64(out, c.id.value);
  raw(out, ",\"name\":");
  string(out, c.name);
  out.push_back(',');
  serialize_channel_kind_field(out, c.kind);
  raw(out, ",\"permissions\":");
  u64(out, c.permissions.bits);
  raw(out, ",\"voice_members\":");
  ids(out, c.voice_members);
  raw(out, ",\"category\":");
  opt_id(out, c.category);
  out.push_back(',');
  serialize_overrides_field(out, c.overrides);
  if (c.members) {
    raw(out, ",\"members\":");
    ids(out, *c.members);
  }
  out.push_back('}');
}

void category_id_field(std::string& out, CategoryId id) {
  key(out, "id");
  u64(out, id.value);
}

void category_object(std::string& out, const CategoryView& k) {
  out.push_back('{');
  category_id_field(out, k.id);
  raw(out, ",\"name\":");
  string(out, k.name);
  out.push_back(',');
  serialize_channel_view(out, "channels", k.channels);
  out.push_back(',');
  serialize_overrides_field(out, k.overrides);
  out.push_back('}');
}

void member_object(std::string& out, const MemberView& m) {
  raw(out, "{\"user\":");
  u64(out, m.user.value);
  raw(out, ",\"username\":");
  string(out, m.username);
  raw(out, ",\"display_name\":");
  opt_string(out, m.display_name);
  raw(out, ",\"about\":");
  opt_string(out, m.about);
  raw(out, ",\"bot\":");
  boolean(out, m.bot);
  raw(out, ",\"owner\":");
  boolean(out, m.owner);
  out.push_back(',');
  serialize_color_field(out, m.color);
  raw(out, ",\"roles\":");
  array(out, m.roles, [&](RoleId r) { u64(out, r.value); });
  raw(out, ",\"scoped_roles\":");
  array(out, m.scoped_roles, [&](const RoleAssignment& a) {
    raw(out, "{\"role\":");
    u64(out, a.role.value);
    out.push_back(',');
    serialize_scope_field(out, a.scope);
    out.push_back('}');
  });
  raw(out, ",\"hoist\":");
  opt_id(out, m.hoist);
  if (m.avatar) {
    raw(out, ",\"avatar\":");
    u64(out, m.avatar->value);
  }
  raw(out, ",\"server_muted\":");
  boolean(out, m.server_muted);
  raw(out, ",\"server_deafened\":");
  boolean(out, m.server_deafened);
  out.push_back(',');
  serialize_verdict(out, "kick", m.kick);
  out.push_back(',');
  serialize_verdict(out, "ban", m.ban);
  out.push_back(',');
  serialize_verdict(out, "mute", m.mute);
  out.push_back(',');
  serialize_verdict(out, "move", m.move);
  out.push_back('}');
}

void files_field(std::string& out, const std::vector<FileMeta>& files) {
  key(out, "files");
  array(out, files, [&](const FileMeta& f) {
    raw(out, "{\"id\":");
    u64(out, f.id.value);
    raw(out, ",\"uploader\":");
    u64(out, f.uploader.value);
    raw(out, ",\"name\":");
    string(out, f.name);
    raw(out, ",\"content_type\":");
    string(out, f.content_type);
    raw(out, ",\"size\":");
    u64(out, f.size);
    raw(out, ",\"sha256\":");
    string(out, f.sha256);
    raw(out, ",\"created_ms\":");
    u64(out, f.created_ms);
    out.push_back('}');
  });
}

void invites_field(std::string& out, const std::vector<Invite>& invites) {
  key(out, "invites");
  serialize_invites(out, invites);
}

void emojis_field(std::string& out, const std::vector<Emoji>& emojis) {
  key(out, "emojis");
  array(out, emojis, [&](const Emoji& e) {
    raw(out, "{\"id\":");
    u64(out, e.id.value);
    raw(out, ",\"name\":");
    string(out, e.name);
    raw(out, ",\"file\":");
    u64(out, e.file.value);
    raw(out, ",\"animated\":");
    boolean(out, e.animated);
    raw(out, ",\"creator\":");
    u64(out, e.creator.value);
    out.push_back('}');
  });
}

void settings_field(std::string& out, const ServerSettings& s) {
  raw(out, "\"settings\":{\"description\":");
  opt_string(out, s.description);
  raw(out, ",\"icon\":");
  opt_id(out, s.icon);
  out.push_back(',');
  serialize_join_policy(out, s.join_policy);
  raw(out, ",\"has_password\":");
  boolean(out, s.has_password);
  raw(out, ",\"default_channel\":");
  opt_id(out, s.default_channel);
  raw(out, ",\"upload\":");
  serialize_upload_limits(out, s.upload);
  raw(out, ",\"max_emojis\":");
  u64(out, s.max_emojis);
  raw(out, ",\"sounds\":");
  serialize_sound_map(out, s.sounds);
  out.push_back('}');
}

void bans_field(std::string& out, const std::vector<Ban>& bans) {
  key(out, "bans");
  array(out, bans, [&](const Ban& b) {
    raw(out, "{\"user\":");
    u64(out, b.user.value);
    raw(out, ",\"username\":");
    string(out, b.username);
    raw(out, ",\"actor\":");
    u64(out, b.actor.value);
    raw(out, ",\"reason\":");
    opt_string(out, b.reason);
    raw(out, ",\"created_ms\":");
    u64(out, b.created_ms);
    out.push_back('}');
  });
}

void voice_states_field(std::string& out, const std::map<UserId, VoiceStateView>& states) {
  raw(out, "\"voice_states\":{");
  bool first = true;
  for (const auto& [user, s] : states) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    u64(out, user.value);
    raw(out, "\":{\"muted\":");
    boolean(out, s.muted);
    raw(out, ",\"deafened\":");
    boolean(out, s.deafened);
    raw(out, ",\"streaming\":");
    boolean(out, s.streaming);
    raw(out, ",\"video\":");
    boolean(out, s.video);
    out.push_back('}');
  }
  out.push_back('}');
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

std::string_view join_policy_name(JoinPolicy p) {
  switch (p) {
    case JoinPolicy::Invite: return "invite";
    case JoinPolicy::Password: return "password";
    case JoinPolicy::Open: return "open";
  }
  return "invite";
}

std::string_view sound_event_name(SoundEvent e) {
  return wire::UnitEnum<SoundEvent>::variants[static_cast<std::size_t>(e)];
}

void serialize_server_view(std::string& out, const ServerView& v) { write_server_view(out, v, nullptr); }

void serialize_server_view(std::string& out, const ServerView& v, std::string_view members_field) {
  write_server_view(out, v, &members_field);
}

namespace {

void write_server_view(std::string& out, const ServerView& v, const std::string_view* members_field) {
  raw(out, "{\"me\":");
  u64(out, v.me.value);
  raw(out, ",\"name\":");
  string(out, v.name);
  raw(out, ",\"owner\":");
  u64(out, v.owner.value);
  raw(out, ",\"permissions\":");
  u64(out, v.permissions.bits);
  raw(out, ",\"categories\":");
  array(out, v.categories, [&](const CategoryView& k) { category_object(out, k); });
  out.push_back(',');
  serialize_channel_view(out, "uncategorized", v.uncategorized);
  raw(out, ",\"roles\":");
  array(out, v.roles, [&](const Role& r) { role_object(out, r); });
  raw(out, ",\"default_role\":");
  opt_id(out, v.default_role);
  raw(out, ",\"manageable_roles\":");
  array(out, v.manageable_roles, [&](RoleId r) { u64(out, r.value); });
  out.push_back(',');
  if (members_field)
    raw(out, *members_field);
  else
    serialize_member_view(out, v.members);
  out.push_back(',');
  files_field(out, v.files);
  out.push_back(',');
  invites_field(out, v.invites);
  out.push_back(',');
  emojis_field(out, v.emojis);
  out.push_back(',');
  settings_field(out, v.settings);
  out.push_back(',');
  bans_field(out, v.bans);
  out.push_back(',');
  voice_states_field(out, v.voice_states);
  out.push_back(',');
  serialize_channel_view(out, "conversations", v.conversations);
  out.push_back('}');
}

}  // namespace

void serialize_channel_view(std::string& out, std::string_view k, const std::vector<ChannelView>& channels) {
  key(out, k);
  array(out, channels, [&](const ChannelView& c) { channel_object(out, c); });
}

void serialize_member_view(std::string& out, const std::vector<MemberView>& members) {
  key(out, "members");
  array(out, members, [&](const MemberView& m) { member_object(out, m); });
}

void serialize_verdict(std::string& out, std::string_view k, ModerationVerdict verdict) {
  key(out, k);
  out.push_back('"');
  raw(out, verdict_name(verdict));
  out.push_back('"');
}

void serialize_invite(std::string& out, const Invite& i) {
  raw(out, "{\"id\":");
  u64(out, i.id.value);
  raw(out, ",\"prefix\":");
  string(out, i.prefix);
  raw(out, ",\"creator\":");
  u64(out, i.creator.value);
  raw(out, ",\"created_ms\":");
  u64(out, i.created_ms);
  raw(out, ",\"expires_ms\":");
  opt_u64(out, i.expires_ms);
  raw(out, ",\"max_uses\":");
  opt_u64(out, i.max_uses);
  raw(out, ",\"uses\":");
  u64(out, i.uses);
  raw(out, ",\"role\":");
  opt_id(out, i.role);
  out.push_back('}');
}

void serialize_invites(std::string& out, const std::vector<Invite>& invites) {
  array(out, invites, [&](const Invite& i) { serialize_invite(out, i); });
}

void serialize_join_policy(std::string& out, JoinPolicy policy) {
  raw(out, "\"join_policy\":\"");
  raw(out, join_policy_name(policy));
  out.push_back('"');
}

void serialize_sound_map(std::string& out, const SoundMap& sounds) {
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < kSoundEventCount; ++i) {
    if (!sounds.files[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    key(out, sound_event_name(static_cast<SoundEvent>(i)));
    u64(out, sounds.files[i]->value);
  }
  out.push_back('}');
}

void serialize_upload_limits(std::string& out, const UploadLimits& u) {
  raw(out, "{\"max_file_size\":");
  u64(out, u.max_file_size);
  raw(out, ",\"max_storage\":");
  opt_u64(out, u.max_storage);
  raw(out, ",\"max_user_storage\":");
  opt_u64(out, u.max_user_storage);
  raw(out, ",\"allowed_types\":");
  array(out, u.allowed_types, [&](const std::string& t) { string(out, t); });
  out.push_back('}');
}

void serialize_color_field(std::string& out, const std::optional<Color>& color) {
  key(out, "color");
  if (color)
    color_value(out, *color);
  else
    raw(out, "null");
}

void serialize_scope_field(std::string& out, const Scope& scope) {
  key(out, "scope");
  if (const ChannelId* c = std::get_if<ChannelId>(&scope))
    typed_id(out, "channel", c->value);
  else if (const CategoryId* k = std::get_if<CategoryId>(&scope))
    typed_id(out, "category", k->value);
  else
    raw(out, "{\"type\":\"server\"}");
}

void serialize_channel_kind_field(std::string& out, ChannelKind kind) {
  raw(out, kind == ChannelKind::Voice ? "\"kind\":\"voice\"" : "\"kind\":\"text\"");
}

void serialize_overrides_field(std::string& out, const std::vector<Override>& overrides) {
  key(out, "overrides");
  array(out, overrides, [&](const Override& o) {
    raw(out, "{\"target\":");
    target_value(out, o.target);
    raw(out, ",\"allow\":");
    u64(out, o.allow.bits);
    raw(out, ",\"deny\":");
    u64(out, o.deny.bits);
    out.push_back('}');
  });
}

}  // namespace orvanta
