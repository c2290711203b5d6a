// The server view as JSON, and the writers of single records that other
// commands reuse for their answers and request bodies. Everything is written
// with one `wire::JsonWriter` appending to one byte buffer; nothing fails.
//
// Writers ending in `_field` and the writers that take a key write one object
// member (`"key":value`) into an object the caller is writing. The others
// write one complete value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/view/server_view.hpp"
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
