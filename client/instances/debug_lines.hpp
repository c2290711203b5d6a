// The connection libraries' debug lines (the gateway's unreadable or
// unexpected messages, the ends of its sessions, the address lookup's
// answers) go to the client's debug log; without this they are dropped.
#pragma once

#include <string_view>

#include "client/app/log_targets.hpp"

namespace orvanta::client {

inline constexpr std::string_view kGatewayDebugTarget = log_target::kGateway;
inline constexpr std::string_view kAddressDebugTarget = log_target::kAddress;

// Routes them as DEBUG records of the targets above. Called by the code that
// opens gateways and looks addresses up; calling it again changes nothing.
void route_connection_debug_lines();

}  // namespace orvanta::client
