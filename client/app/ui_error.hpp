// The one error object every failed command, connection report and voice
// status hands to the front end: {"code": <snake_case>, "detail": text|null}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/json_util.hpp"
#include "client/app/ui_error_list.hpp"

namespace orvanta::client {

// The order is the lists' order (ui_error_list.hpp): the client's codes,
// then the server's, so the server's error code number k is value
// k + kServerCodeOffset.
#define ORVANTA_UI_ERROR_ENUM(name, wire) name,
enum class UiErrorCode : std::uint8_t {
  ORVANTA_CLIENT_ERROR_CODES(ORVANTA_UI_ERROR_ENUM)
  ORVANTA_SERVER_ERROR_CODES(ORVANTA_UI_ERROR_ENUM)
};
#undef ORVANTA_UI_ERROR_ENUM

#define ORVANTA_UI_ERROR_ONE(name, wire) +1
inline constexpr std::size_t kServerCodeOffset = 0 ORVANTA_CLIENT_ERROR_CODES(ORVANTA_UI_ERROR_ONE);
inline constexpr std::size_t kUiErrorCodeCount =
    kServerCodeOffset + 0 ORVANTA_SERVER_ERROR_CODES(ORVANTA_UI_ERROR_ONE);
#undef ORVANTA_UI_ERROR_ONE

// Every code's wire text, in enum order.
#define ORVANTA_UI_ERROR_WIRE(name, wire) std::string_view(#wire),
inline constexpr std::array<std::string_view, kUiErrorCodeCount> kUiErrorCodeNames = {
    ORVANTA_CLIENT_ERROR_CODES(ORVANTA_UI_ERROR_WIRE)
    ORVANTA_SERVER_ERROR_CODES(ORVANTA_UI_ERROR_WIRE)};
#undef ORVANTA_UI_ERROR_WIRE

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

// {"code":"...","detail":...}
OrderedJson ui_error_json(const UiError& error);
// Appends that object in compact form.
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

}  // namespace orvanta::client
