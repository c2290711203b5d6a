/*
 * Turns the end of a connection into an error to show and a flag for whether the session is over,
 * and computes the growing wait between attempts.
 */
#include "client/instances/connection.hpp"

#include <algorithm>

namespace orvanta::client {

namespace {
// An empty text selects the form of ui_error that takes the code alone.
UiError with_text(UiErrorCode code, const std::string& text) {
  if (text.empty()) return ui_error(code);
  return ui_error(code, text);
}
}  // namespace

CloseVerdict close_verdict(std::optional<std::uint16_t> code, const std::string& reason,
                           const std::optional<std::string>& kick_reason) {
  if (!code) return {with_text(UiErrorCode::ConnectionLost, reason), false};
  switch (*code) {
    case 4001: return {with_text(UiErrorCode::SessionRejected, reason), true};
    case 4002: return {with_text(UiErrorCode::UnsupportedVersion, reason), false};
    case 4003:
    case 4004: return {with_text(UiErrorCode::Timeout, reason), false};
    case 4005: return {with_text(UiErrorCode::ResyncRequired, reason), false};
    case 4006: return {with_text(UiErrorCode::Protocol, reason), false};
    // The close reason is ignored here. Without a kick reason the empty string makes with_text
    // fall back to the code alone.
    case 4007: return {with_text(UiErrorCode::Kicked, kick_reason.value_or(std::string())), true};
    case 4008: return {with_text(UiErrorCode::Banned, reason), true};
    default: return {with_text(UiErrorCode::ConnectionLost, reason), false};
  }
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds d) {
  using std::chrono::milliseconds;
  auto doubled = d * 2;
  // A wait of 0 becomes 1 s, 1 s becomes 2 s, and 16 s doubles to 32 s but is cut to 30 s.
  return std::clamp<milliseconds>(doubled, milliseconds(1000), milliseconds(kMaxDelay));
}

}  // namespace orvanta::client
