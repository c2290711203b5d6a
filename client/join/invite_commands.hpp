// Managing a connected server's invites: invites_list, invites_create,
// invites_revoke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/dispatcher.hpp"
#include "sdk/records/records.hpp"

namespace orvanta::client {

// {"expires_in_ms": n|null[,"max_uses": n][,"role": id]}
std::string invite_create_body(std::optional<std::uint64_t> expires_in_ms, std::optional<std::uint32_t> max_uses,
                               std::optional<RoleId> role);

// What invites_create answers: the new invite with its code as the server
// sent it, and the links that carry the code.
struct NewInvite {
  CreatedInvite created;
  std::string client_link;
  std::string browser_link;
};

// {"invite","code","client_link","browser_link"}
std::string serialize_created_invite(const CreatedInvite& created, std::string_view base_url);

// "/invites/{id}"
std::string invite_path(InviteId id);

void register_invite_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::NewInvite> {
  using N = client::NewInvite;
  static constexpr std::string_view name = "NewInvite";
  static constexpr bool object_only = true;
  static constexpr auto flatten = &N::created;
  static constexpr auto fields =
      std::make_tuple(field("client_link", &N::client_link), field("browser_link", &N::browser_link));
};

}  // namespace orvanta::wire
