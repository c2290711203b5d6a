// How the end of a gateway connection is reported, and the waits between
// reconnect attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/app/ui_error.hpp"

namespace orvanta::client {

struct CloseVerdict {
  UiError reason;
  bool final = false;  // the session ends; no reconnect
};

// The report for a close with `code` (none when the close carried no code)
// and `reason`; `kick_reason` is the reason of the last kick of the own user
// in this session, used only for code 4007.
CloseVerdict close_verdict(std::optional<std::uint16_t> code, const std::string& reason,
                           const std::optional<std::string>& kick_reason);

inline constexpr std::chrono::seconds kFirstDelayAtStart{0};
inline constexpr std::chrono::seconds kFirstDelayAfterLoss{1};
inline constexpr std::chrono::seconds kMaxDelay{30};
inline constexpr std::uint32_t kIntents = 511;

// Twice `d`, at least one second, at most thirty.
std::chrono::milliseconds next_delay(std::chrono::milliseconds d);

}  // namespace orvanta::client
