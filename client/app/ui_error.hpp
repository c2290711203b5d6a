// The one error object every failed command, connection report and voice
// status hands to the front end: {"code": <snake_case>, "detail": text|null}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/json_util.hpp"

namespace orvanta::client {

// The order is fixed: the server's error code number k is value k + 21.
enum class UiErrorCode : std::uint8_t {
  NotConnected, InvalidUrl, NotLoggedIn, Unreachable, ConnectionLost, SessionRejected, Kicked,
  UnsupportedVersion, Timeout, ResyncRequired, Protocol, NoVoiceSession, AudioDevice,
  VoiceRejected, VoiceRemoved, VoiceFailed, ScreenCapture, InviteLinkInvalid, SaveFailed,
  Encryption, ConversationNotReady,
  // The server's codes, in the server's order.
  Unauthorized, Forbidden, NotFound, Conflict, InvalidInput, RateLimited, RegistrationClosed,
  SetupTokenRequired, SetupTokenInvalid, Internal, InviteInvalid, InviteExpired,
  ServerPasswordWrong, Banned, PasswordWrong, FileTooLarge, StorageFull, UserStorageFull,
  FileTypeNotAllowed, EmojiLimitReached, OwnerCannotDelete, BotTokenInvalid,
};

inline constexpr std::size_t kUiErrorCodeCount = 43;
inline constexpr std::size_t kServerCodeOffset = 21;

// The wire text ("not_connected" ... "bot_token_invalid").
std::string_view ui_error_code_name(UiErrorCode code);
std::optional<UiErrorCode> ui_error_code_from_name(std::string_view name);
// The server's error code number `k` (0 = unauthorized ... 21 = bot_token_invalid).
std::optional<UiErrorCode> ui_error_code_from_server(unsigned k);

struct UiError {
  UiErrorCode code = UiErrorCode::Internal;
  std::optional<std::string> detail;

  bool operator==(const UiError&) const = default;
};

inline UiError ui_error(UiErrorCode code) { return UiError{code, std::nullopt}; }
inline UiError ui_error(UiErrorCode code, std::string detail) {
  return UiError{code, std::move(detail)};
}

// Appends {"code":"...","detail":...} in compact form.
void serialize_ui_error(const UiError& error, std::string& out);
// The rejection value of a failed command.
Json ui_error_to_value(UiError error);
// Diagnostic form: UiError { code: NotConnected, detail: None } or
// UiError { code: Banned, detail: Some("text") }.
std::string ui_error_debug(const UiError& error);

// State of one server connection as reported to the front end.
struct ConnectionStatus {
  enum class State : std::uint8_t { Connected, Reconnecting, Disconnected };
  State state = State::Connected;
  std::optional<UiError> reason;  // present for Reconnecting and Disconnected

  static ConnectionStatus connected() { return {State::Connected, std::nullopt}; }
  static ConnectionStatus reconnecting(UiError why) { return {State::Reconnecting, std::move(why)}; }
  static ConnectionStatus disconnected(UiError why) { return {State::Disconnected, std::move(why)}; }
};

// {"instance":N,"status":{"state":"..."[,"reason":{...}]}}
std::string connection_event_payload(std::uint32_t instance, const ConnectionStatus& status);

}  // namespace orvanta::client
