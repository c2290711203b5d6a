/*
 * Maps error codes to their wire names and back, and decodes the server's error body. The name
 * table comes from the same macro list as the enum, so a code's number is its index in the table.
 */
#include "sdk/api/api_error.hpp"

#include "sdk/wire/decode.hpp"
#include "sdk/wire/reader.hpp"

namespace orvanta::api {

namespace {

// `#wire` turns the list's second column into a string; the enum uses the same column as
// identifier.
#define ORVANTA_API_ERROR_WIRE(name, wire) std::string_view(#wire),
constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    ORVANTA_SERVER_ERROR_CODES(ORVANTA_API_ERROR_WIRE)};
#undef ORVANTA_API_ERROR_WIRE

}  // namespace

// `code` is used as an index unchecked, so it must be one of the enumerators.
std::string_view error_code_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)]; }

Result<ErrorCode, std::string> error_code_from_name(std::string_view name) {
  std::size_t index = 0;
  wire::Failure f;
  if (!wire::match_name(name, kNames, index, f)) return unexpected(std::move(f.message));
  return static_cast<ErrorCode>(index);
}

std::optional<ApiError> decode_api_error(std::string_view body) {
  // Only the object form counts as an error body, and "code" only as a
  // string: whatever else a server sends falls back to the status rules.
  wire::Reader r(body);
  if (r.peek() != wire::Token::Object || !r.begin_object()) return std::nullopt;
  // `first` and `more` carry the iteration state of next_key between rounds; the two `has_` flags
  // detect repeated and absent members.
  bool first = true, more = false, has_code = false, has_message = false;
  std::string_view key;
  ApiError out;
  for (;;) {
    if (!r.next_key(first, more, key)) return std::nullopt;
    if (!more) break;
    if (key == "code") {
      if (has_code || r.peek() != wire::Token::String) return std::nullopt;
      std::string_view name;
      if (!r.read_string(name)) return std::nullopt;
      auto code = error_code_from_name(name);
      // An unknown code name discards the whole body, so the caller falls back to the status.
      if (!code) return std::nullopt;
      out.code = *code;
      has_code = true;
    } else if (key == "message") {
      if (has_message || r.peek() != wire::Token::String) return std::nullopt;
      std::string_view text;
      if (!r.read_string(text)) return std::nullopt;
      // Copied, so the error does not depend on the reply's buffer.
      out.message = std::string(text);
      has_message = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // finish() refuses anything but white space after the object.
  if (!has_code || !has_message || !r.finish()) return std::nullopt;
  return out;
}

}  // namespace orvanta::api
