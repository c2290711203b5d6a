// A server's public self-description (GET /instance) and its request.
#pragma once

#include "sdk/api/api_client.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"
#include "sdk/wire/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::api {

// The state of the invite code a preview asked about.
enum class InviteStatus : std::uint8_t { Valid, Invalid, Expired };

struct InstanceInfo {
  std::string name;
  JoinPolicy join_policy = JoinPolicy::Invite;
  std::uint16_t protocol_version = 0;
  bool setup_required = false;
  std::optional<InviteStatus> invite;

  bool operator==(const InstanceInfo&) const = default;
};

std::string_view join_policy_name(JoinPolicy p);
std::string_view invite_status_name(InviteStatus s);

// Writes the front-end form, the record as described below: {"name",
// "join_policy","protocol_version","setup_required"[,"invite"]} in this
// order, compact.
std::string serialize_instance_info(const InstanceInfo& info);
void write_instance_info(wire::JsonWriter& w, const InstanceInfo& info);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// GET base_url + "/api/v1/instance" (with "?invite=<code>" when a code is
// given), with the client's token when it holds one.
boost::asio::awaitable<Result<InstanceInfo, ClientError>> fetch_instance_info(
    ApiClient client, std::optional<std::string> invite = std::nullopt);

}  // namespace orvanta::api

namespace orvanta::wire {

template <>
struct UnitEnum<api::InviteStatus> {
  static constexpr std::string_view name = "InviteStatus";
  static constexpr std::array<std::string_view, 3> variants = {"valid", "invalid", "expired"};
};

template <>
struct Record<api::InstanceInfo> {
  static constexpr std::string_view name = "InstanceInfo";
  static constexpr auto fields = std::make_tuple(field("name", &api::InstanceInfo::name),
                                                 field("join_policy", &api::InstanceInfo::join_policy),
                                                 field("protocol_version", &api::InstanceInfo::protocol_version),
                                                 field("setup_required", &api::InstanceInfo::setup_required,
                                                       Mark::Defaulted),
                                                 field("invite", &api::InstanceInfo::invite, Mark::Omitted));
};

}  // namespace orvanta::wire
