// The commands that look at a server before logging in: join_preview,
// join_resolve and join_check_setup. They need no connection and keep no
// state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/app/dispatcher.hpp"
#include "client/app/ui_error.hpp"
#include "core/result.hpp"
#include "sdk/address/address.hpp"
#include "sdk/api/instance_info.hpp"

namespace orvanta::client {

// The address to look up for an invite link: "https://"/"http://" + host for
// the browser form, the bare host for the client form (the caller has
// checked that the text is an invite link).
std::string invite_link_address(std::string_view link, std::string_view host);

// {"setup_token": token}
std::string setup_check_body(std::string_view token);

// A join link read: the server's address, the invite code and what the
// server tells about both.
struct ResolvedLink {
  std::string server_url;
  std::string code;
  api::InstanceInfo preview;
};

// {"server_url","code","preview"}
std::string serialize_join_resolution(std::string_view server_url, std::string_view code,
                                      const api::InstanceInfo& info);

Task<Result<api::InstanceInfo, UiError>> join_preview(std::string server_url, std::optional<std::string> invite,
                                                      address::LookupOptions options = {});
// The JSON reply text of join_resolve.
Task<Result<std::string, UiError>> join_resolve(std::string link, address::LookupOptions options = {});
Task<Result<void, UiError>> join_check_setup(std::string server_url, std::string setup_token,
                                             address::LookupOptions options = {});

// join_preview, join_resolve, join_check_setup.
void register_join_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::ResolvedLink> {
  static constexpr std::string_view name = "ResolvedLink";
  static constexpr auto fields =
      std::make_tuple(field("server_url", &client::ResolvedLink::server_url),
                      field("code", &client::ResolvedLink::code), field("preview", &client::ResolvedLink::preview));
};

}  // namespace orvanta::wire
