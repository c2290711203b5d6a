// The server's error replies: the error codes (error_codes.hpp) and the body
// {code, message}.
#pragma once

#include "core/result.hpp"
#include "sdk/api/error_codes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::api {

#define ORVANTA_API_ERROR_ENUM(name, wire) wire,
enum class ErrorCode : std::uint8_t { ORVANTA_SERVER_ERROR_CODES(ORVANTA_API_ERROR_ENUM) };
#undef ORVANTA_API_ERROR_ENUM

#define ORVANTA_API_ERROR_ONE(name, wire) +1
inline constexpr std::size_t kErrorCodeCount = 0 ORVANTA_SERVER_ERROR_CODES(ORVANTA_API_ERROR_ONE);
#undef ORVANTA_API_ERROR_ONE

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
// allowed) with the string members "code" (one of the codes' names) and
// "message"; other members are skipped, a repeated member fails. Absent
// when the body is anything else.
std::optional<ApiError> decode_api_error(std::string_view body);

}  // namespace orvanta::api
