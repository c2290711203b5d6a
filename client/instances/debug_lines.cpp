/*
 * Installs one forwarding sink in the gateway and one in the address library, under a once flag so
 * that repeated or concurrent calls install them a single time.
 */
#include "client/instances/debug_lines.hpp"

#include <mutex>

#include "client/app/log.hpp"
#include "sdk/address/address.hpp"
#include "sdk/gateway/gateway.hpp"

namespace orvanta::client {

void route_connection_debug_lines() {
  static std::once_flag once;
  std::call_once(once, [] {
    gateway::set_debug_sink([](std::string_view line) { log_debug(kGatewayDebugTarget, line); });
    address::set_debug_sink([](std::string_view line) { log_debug(kAddressDebugTarget, line); });
  });
}

}  // namespace orvanta::client
