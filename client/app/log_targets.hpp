// The client's log targets, declared once. The debug log keeps the records
// of targets that begin with "orvanta" (log.hpp); the page's own lines come
// under `kUi`.
#pragma once

#include <string_view>

namespace orvanta::client::log_target {

inline constexpr std::string_view kClient = "orvanta_client_lib";
inline constexpr std::string_view kAccounts = "orvanta_client_lib::accounts";
inline constexpr std::string_view kAddress = "orvanta_client_lib::address";
inline constexpr std::string_view kBlocking = "orvanta_client_lib::blocking";
inline constexpr std::string_view kDebugLog = "orvanta_client_lib::debug_log";
inline constexpr std::string_view kDispatch = "orvanta_client_lib::dispatch";
inline constexpr std::string_view kFiles = "orvanta_client_lib::files";
inline constexpr std::string_view kGateway = "orvanta_client_lib::gateway";
inline constexpr std::string_view kJoin = "orvanta_client_lib::join";
inline constexpr std::string_view kSettings = "orvanta_client_lib::settings";
inline constexpr std::string_view kShell = "orvanta_client_lib::shell";
inline constexpr std::string_view kSounds = "orvanta_client_lib::sounds";
inline constexpr std::string_view kSystem = "orvanta_client_lib::system";
inline constexpr std::string_view kVoice = "orvanta_client_lib::voice";
inline constexpr std::string_view kVideo = "orvanta::voice";
inline constexpr std::string_view kUi = "orvanta_ui";

}  // namespace orvanta::client::log_target
