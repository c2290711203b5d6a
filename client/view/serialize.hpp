// The server view as JSON, and the writers of single records that other
// commands reuse for their answers and request bodies. The view's records are
// described below, as the server's records are in sdk/records: the JSON
// writer writes them from these descriptions and the page's types are made
// from the same (orvanta-ts-types). Everything is written with one
// `wire::JsonWriter` appending to one byte buffer; nothing fails.
//
// Writers ending in `_field` and the writers that take a key write one object
// member (`"key":value`) into an object the caller is writing. The others
// write one complete value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/view/server_view.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta {

// The whole view: 17 members in a fixed order.
void serialize_server_view(std::string& out, const ServerView& view);
void serialize_server_view(wire::JsonWriter& w, const ServerView& view);
// The same with the member list taken as written before: `members_field` is
// what `serialize_member_view` wrote for the view's members ("members":[...]).
void serialize_server_view(std::string& out, const ServerView& view, std::string_view members_field);
void serialize_server_view(wire::JsonWriter& w, const ServerView& view, std::string_view members_field);

// `"key":[channel objects]` ("channels", "uncategorized", "conversations").
void serialize_channel_view(wire::JsonWriter& w, std::string_view key, const std::vector<ChannelView>& channels);
// `"members":[member objects]`, into an object or as a text of its own.
void serialize_member_view(wire::JsonWriter& w, const std::vector<MemberView>& members);
void serialize_member_view(std::string& out, const std::vector<MemberView>& members);
// `"key":"yes"` and the like.
void serialize_verdict(wire::JsonWriter& w, std::string_view key, ModerationVerdict verdict);
// One invite object; an array of them.
void serialize_invite(wire::JsonWriter& w, const Invite& invite);
void serialize_invites(wire::JsonWriter& w, const std::vector<Invite>& invites);
// `"join_policy":"invite"|"password"|"open"`.
void serialize_join_policy(wire::JsonWriter& w, JoinPolicy policy);
// The sound map object: event name to file id, in the order of the events.
void serialize_sound_map(wire::JsonWriter& w, const SoundMap& sounds);
// The upload limits object.
void serialize_upload_limits(wire::JsonWriter& w, const UploadLimits& limits);
// `"color":"#rrggbb"` or `"color":null`.
void serialize_color_field(wire::JsonWriter& w, const std::optional<Color>& color);
// `"scope":{"type":"server"}` / `{"type":"channel","id":N}` / `{"type":"category","id":N}`.
void serialize_scope_field(wire::JsonWriter& w, const Scope& scope);
// `"kind":"text"|"voice"`.
void serialize_channel_kind_field(wire::JsonWriter& w, ChannelKind kind);
// `"overrides":[{"target":{...},"allow":N,"deny":N},...]`.
void serialize_overrides_field(wire::JsonWriter& w, const std::vector<Override>& overrides);

// The text names of the enumerations as written.
std::string_view verdict_name(ModerationVerdict verdict);
std::string_view join_policy_name(JoinPolicy policy);
std::string_view sound_event_name(SoundEvent event);

}  // namespace orvanta

namespace orvanta::wire {

template <>
struct UnitEnum<ModerationVerdict> {
  static constexpr std::string_view name = "ModerationVerdict";
  static constexpr std::array<std::string_view, 5> variants = {"yes", "no_permission", "is_self", "is_owner",
                                                               "rank_too_low"};
};
template <>
struct Record<ChannelView> {
  using C = ChannelView;
  static constexpr std::string_view name = "ChannelView";
  static constexpr auto fields = std::make_tuple(
      field("id", &C::id), field("name", &C::name), field("kind", &C::kind), field("permissions", &C::permissions),
      field("voice_members", &C::voice_members), field("category", &C::category, Mark::Optional),
      field("overrides", &C::overrides), field("members", &C::members, Mark::Omitted));
};
template <>
struct Record<CategoryView> {
  using C = CategoryView;
  static constexpr std::string_view name = "CategoryView";
  static constexpr auto fields = std::make_tuple(field("id", &C::id), field("name", &C::name),
                                                 field("channels", &C::channels), field("overrides", &C::overrides));
};
template <>
struct Record<MemberView> {
  using M = MemberView;
  static constexpr std::string_view name = "MemberView";
  static constexpr auto fields = std::make_tuple(
      field("user", &M::user), field("username", &M::username),
      field("display_name", &M::display_name, Mark::Optional), field("about", &M::about, Mark::Optional),
      field("bot", &M::bot), field("owner", &M::owner), field<OptionalColorCodec>("color", &M::color, Mark::Optional),
      field("roles", &M::roles), field("scoped_roles", &M::scoped_roles), field("hoist", &M::hoist, Mark::Optional),
      field("avatar", &M::avatar, Mark::Omitted), field("server_muted", &M::server_muted),
      field("server_deafened", &M::server_deafened), field("kick", &M::kick), field("ban", &M::ban),
      field("mute", &M::mute), field("move", &M::move));
};
template <>
struct Record<VoiceStateView> {
  using V = VoiceStateView;
  static constexpr std::string_view name = "VoiceStateView";
  static constexpr auto fields = std::make_tuple(field("muted", &V::muted), field("deafened", &V::deafened),
                                                 field("streaming", &V::streaming), field("video", &V::video));
};
template <>
struct Record<ServerView> {
  using V = ServerView;
  static constexpr std::string_view name = "ServerView";
  static constexpr auto fields = std::make_tuple(
      field("me", &V::me), field("name", &V::name), field("owner", &V::owner), field("permissions", &V::permissions),
      field("categories", &V::categories), field("uncategorized", &V::uncategorized), field("roles", &V::roles),
      field("default_role", &V::default_role, Mark::Optional), field("manageable_roles", &V::manageable_roles),
      field("members", &V::members), field("files", &V::files), field("invites", &V::invites),
      field("emojis", &V::emojis), field("settings", &V::settings), field("bans", &V::bans),
      field("voice_states", &V::voice_states), field("conversations", &V::conversations));
};

}  // namespace orvanta::wire
