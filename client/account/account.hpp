// Account and profile commands: update_profile, account_change_password,
// account_sessions, account_end_session, account_delete, with the request
// bodies they send and the session list they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

// One login session of the account.
struct SessionInfo {
  std::uint64_t id = 0;
  std::uint64_t created_ms = 0;
  bool current = false;
  bool operator==(const SessionInfo&) const = default;
};

// The avatar member of a profile patch: not given, cleared, or a file.
struct AvatarCleared {
  bool operator==(const AvatarCleared&) const = default;
};

struct ProfilePatch {
  std::optional<std::string> display_name;
  std::optional<std::string> about;
  std::optional<std::variant<AvatarCleared, FileId>> avatar;
};

// Only the given members, in the order display_name, about, avatar.
std::string profile_patch_body(const ProfilePatch& patch);
// {"current","new"}
std::string password_change_body(std::string_view current, std::string_view next);
// {"password"}
std::string account_delete_body(std::string_view password);
// "/users/@me/sessions/{id}"
std::string session_path(std::uint64_t id);

wire::Decoded<std::vector<SessionInfo>> sessions_from_json(std::string_view text);
// [{"id","created_ms","current"}...]
std::string serialize_sessions(const std::vector<SessionInfo>& sessions);

// PATCH /users/@me with the patch; a reply without data.
boost::asio::awaitable<Result<void, api::ClientError>> patch_profile(api::ApiClient client, ProfilePatch patch);

void register_account_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {
template <>
struct Record<client::SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields =
      std::make_tuple(field("id", &client::SessionInfo::id), field("created_ms", &client::SessionInfo::created_ms),
                      field("current", &client::SessionInfo::current));
};
}  // namespace orvanta::wire
