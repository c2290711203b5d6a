// The server's error replies: the 22 error codes and the body {code, message}.
#pragma once

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::api {

enum class ErrorCode : std::uint8_t {
  unauthorized,
  forbidden,
  not_found,
  conflict,
  invalid_input,
  rate_limited,
  registration_closed,
  setup_token_required,
  setup_token_invalid,
  internal,
  invite_invalid,
  invite_expired,
  server_password_wrong,
  banned,
  password_wrong,
  file_too_large,
  storage_full,
  user_storage_full,
  file_type_not_allowed,
  emoji_limit_reached,
  owner_cannot_delete,
  bot_token_invalid,
};

inline constexpr std::size_t kErrorCodeCount = 22;

// The wire name of a code ("not_found").
std::string_view error_code_name(ErrorCode code);

// The code of a wire name, matched exactly (case-sensitive); the failure is
// the decoding failure text ("unknown variant `x`, expected one of ...").
Result<ErrorCode, std::string> error_code_from_name(std::string_view name);

struct ApiError {
  ErrorCode code = ErrorCode::internal;
  std::string message;

  // The display text is the message alone.
  const std::string& display() const { return message; }
  bool operator==(const ApiError&) const = default;
};

// Decodes an error body: exactly one JSON object (white space around it
// allowed) with the string members "code" (one of the 22 names) and
// "message"; other members are skipped, a repeated member fails. Absent
// when the body is anything else.
std::optional<ApiError> decode_api_error(std::string_view body);

}  // namespace orvanta::api
