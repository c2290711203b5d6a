/*
 * Writes the server view and single records as JSON by handing them to the JSON writer, which
 * follows the field descriptions in the header. The one path with logic of its own is the view
 * with a ready-made member list: serialize_member_view produces that text once, and
 * write_server_view inserts it in place of the members. Output is appended to the caller's buffer,
 * so text already there stays.
 */
#include "client/view/serialize.hpp"

#include <algorithm>

#include "sdk/records/encode.hpp"

namespace orvanta {
namespace {

using wire::JsonWriter;

// The view as its description says, with the member list taken as written
// before when `members_field` is given.
void write_server_view(JsonWriter& w, const ServerView& v, const std::string_view* members_field) {
  if (!members_field) {
    w.value(v);
    return;
  }
  w.begin_object();
  // Walks the same field tuple the description holds, and the comma fold runs left to right, so
  // the members keep their order and a field added to the description appears here too.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // The ready text already contains its key, so none is written. v.members is not read on
          // this path: the text must match the view, or the output shows an outdated list.
          if (field.name == "members")
            w.raw_members(*members_field);
          else
            w.key(field.name).value(v.*(field.ptr));
        };
        (one(f), ...);
      },
      wire::Record<ServerView>::fields);
  w.end_object();
}

}  // namespace

// This and the two functions below keep no table of their own; the names come from the wire
// descriptions.
std::string_view verdict_name(ModerationVerdict v) { return wire::wire_name(v); }

std::string_view join_policy_name(JoinPolicy p) { return wire::wire_name(p); }

std::string_view sound_event_name(SoundEvent e) { return wire::wire_name(e); }

void serialize_server_view(std::string& out, const ServerView& v) {
  JsonWriter w(out);
  write_server_view(w, v, nullptr);
}

void serialize_server_view(std::string& out, const ServerView& v, std::string_view members_field) {
  JsonWriter w(out);
  // The pointer is non-null even for an empty text, so the choice depends on the overload called
  // and not on the content. It points to the parameter and is used only during this call.
  write_server_view(w, v, &members_field);
}

void serialize_server_view(JsonWriter& w, const ServerView& v) { write_server_view(w, v, nullptr); }

void serialize_server_view(JsonWriter& w, const ServerView& v, std::string_view members_field) {
  write_server_view(w, v, &members_field);
}

void serialize_channel_view(JsonWriter& w, std::string_view k, const std::vector<ChannelView>& channels) {
  w.key(k).value(channels);
}

void serialize_member_view(JsonWriter& w, const std::vector<MemberView>& members) {
  // Room for a typical member object (about 250 bytes) each, so that a long
  // list grows the buffer once.
  std::string& out = w.text();
  const std::size_t need = out.size() + members.size() * 256;
  // With 1000 bytes written and 100 members, need is 26600. A capacity of 4096 grows to 26600, one
  // of 20000 to 40000; at least doubling keeps repeated calls on one buffer from reallocating
  // every time.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  w.key("members").value(members);
}

// Yields a bare member without enclosing braces, which is the form the members_field overloads
// expect. Start with an empty string, as earlier content would become part of that text.
void serialize_member_view(std::string& out, const std::vector<MemberView>& members) {
  JsonWriter w(out);
  serialize_member_view(w, members);
}

// The key is the caller's choice, and the caller must have an object open in the writer.
void serialize_verdict(JsonWriter& w, std::string_view k, ModerationVerdict verdict) { w.key(k).value(verdict); }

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
