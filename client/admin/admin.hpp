// Server administration commands: the structure of a server (channels,
// categories, roles, role assignments, permission overrides), its settings
// and join password, member moderation, the moderation log, custom emoji and
// bot accounts. Each command sends one request and keeps nothing: the
// change comes back to every client through the gateway's events.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "client/app/dispatcher.hpp"
#include "sdk/records/records.hpp"

namespace orvanta::client {

// A member that can be cleared: left out (unchanged), null (cleared) or a
// value.
struct Cleared {
  bool operator==(const Cleared&) const = default;
};
template <class T>
using Clearable = std::optional<std::variant<Cleared, T>>;

// The partial change of a server's settings sent by server_update.
struct ServerPatch {
  std::optional<std::string> name;
  Clearable<std::string> description;
  Clearable<FileId> icon;
  std::optional<JoinPolicy> join_policy;
  Clearable<ChannelId> default_channel;
  std::optional<UploadLimits> upload;
  std::optional<std::uint32_t> max_emojis;
  std::optional<SoundMap> sounds;
  bool operator==(const ServerPatch&) const = default;
};

// Reads the "patch" argument: an object by key or an array by position;
// the error is the reader's message.
Result<ServerPatch, std::string> read_server_patch(const Json& value);
// The given members only, in declaration order; "{}" when none is given.
std::string server_patch_body(const ServerPatch& patch);

void register_admin_commands(CommandTable& table);

}  // namespace orvanta::client
