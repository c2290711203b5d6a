// The server settings patch: read from the front end's "patch" argument,
// written as the body of PATCH /server.
#include "client/admin/admin.hpp"
#include "client/app/record_args.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {
namespace {

// Reads a settings patch from JSON into a ServerPatch and writes that back as a body holding only
// the members that were given. A name's position here is the index read_member switches on and
// also its position in the array form of the patch, so table and switch must change together.
// Reading stops at the first member that fails to decode, and its error becomes the result.
constexpr std::array<std::string_view, 8> kPatchMembers = {
    "name", "description", "icon", "join_policy", "default_channel", "upload", "max_emojis", "sounds"};

// Null leaves out empty, so {"name":null} reads the same as no name at all.
template <class T>
Result<void, std::string> read_plain(const Json& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  auto d = record_args::decode<T>(v);
  if (!d) return unexpected(std::move(d).error());
  out = std::move(*d);
  return {};
}

// Null is kept as Cleared, apart from an empty out, so {"icon":null} is later written as null
// instead of being left out.
template <class T>
Result<void, std::string> read_clearable(const Json& v, Clearable<T>& out) {
  if (v.is_null()) {
    out = Cleared{};
    return {};
  }
  auto d = record_args::decode<T>(v);
  if (!d) return unexpected(std::move(d).error());
  out = std::move(*d);
  return {};
}

Result<void, std::string> read_member(std::size_t index, const Json& v, ServerPatch& p) {
  switch (index) {
    case 0: return read_plain(v, p.name);
    case 1: return read_clearable(v, p.description);
    case 2: return read_clearable(v, p.icon);
    case 3: return read_plain(v, p.join_policy);
    case 4: return read_clearable(v, p.default_channel);
    case 5: return read_plain(v, p.upload);
    case 6: return read_plain(v, p.max_emojis);
    default: return read_plain(v, p.sounds);
  }
}

template <class T>
void write_clearable(wire::JsonWriter& w, std::string_view key, const Clearable<T>& v) {
  if (!v) return;
  w.key(key);
  if (std::holds_alternative<Cleared>(*v))
    w.null();
  else
    w.value(std::get<T>(*v));
}

}  // namespace

Result<ServerPatch, std::string> read_server_patch(const Json& value) {
  ServerPatch patch;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kPatchMembers.size(); ++i) {
      // Looking up the known names means that other keys are ignored, and that the table's order
      // decides which of two faulty members is reported.
      auto it = value.find(kPatchMembers[i]);
      if (it == value.end()) continue;
      auto read = read_member(i, *it, patch);
      if (!read) return unexpected(std::move(read).error());
    }
    return patch;
  }
  if (value.is_array()) {
    if (value.size() > kPatchMembers.size())
      return unexpected(wire::texts::invalid_length(value.size(), "fewer elements in array"));
    // A shorter array leaves the rest unset: ["Lobby", null] sets the name and clears the
    // description.
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto read = read_member(i, value[i], patch);
      if (!read) return unexpected(std::move(read).error());
    }
    return patch;
  }
  return unexpected(invalid_type(value, "struct UpdateServer"));
}

std::string server_patch_body(const ServerPatch& p) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  if (p.name) w.member("name", *p.name);
  write_clearable(w, "description", p.description);
  write_clearable(w, "icon", p.icon);
  if (p.join_policy) w.member("join_policy", *p.join_policy);
  write_clearable(w, "default_channel", p.default_channel);
  if (p.upload) w.member("upload", *p.upload);
  if (p.max_emojis) w.member("max_emojis", *p.max_emojis);
  if (p.sounds) w.member("sounds", *p.sounds);
  w.end_object();
  return out;
}

}  // namespace orvanta::client
