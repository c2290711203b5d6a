// Decoding failures and their texts.
//
// Every failure of decoding server JSON is one `DecodeError`: a text, plus the
// line and column at which the JSON reader stopped when the value was decoded
// from text. While decoding, failures travel as a `Failure` slot that the
// decoders fill and then return false; the entry points turn it into a
// `DecodeError`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvanta::wire {

// 1-based line; column = bytes consumed on that line (0 at the start of a line).
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The failure text without position, e.g. "missing field `id`".
  const std::string& message() const { return message_; }
  // Where the reader stopped; absent for decodings from a buffered value alone.
  const std::optional<Position>& position() const { return position_; }
  // The message followed by " at line L column C" when the position is known.
  std::string text() const;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Decoded = Result<T, DecodeError>;

// The failure slot of a decoding in progress. Decoders store the text and
// return false; nothing else is reported.
struct Failure {
  std::string message;
  bool fail(std::string text) {
    message = std::move(text);
    return false;
  }
};

// Builders of the failure texts.
namespace texts {
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);
std::string expected_names(std::span<const std::string_view> names);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "struct Role with 6 elements" (expectation already holds "struct Role")
std::string with_elements(std::string_view expectation, std::size_t count);
// "3 elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(std::size_t count);
// "variant index 0 <= i < 41"
std::string variant_index(std::size_t count);

// Descriptions of an offending value.
std::string describe_null();
std::string describe_bool(bool b);
std::string describe_unsigned(std::uint64_t u);
std::string describe_signed(std::int64_t i);
std::string describe_float(double f);
std::string describe_string(std::string_view s);  // string "…" with escapes
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";

// Writes a floating-point number the way the failure texts show it: the
// shortest decimal that reads back to the same number, with ".0" for whole
// numbers.
std::string format_float(double f);
}  // namespace texts

// Appends `s` between double quotes with the escapes of the diagnostic text
// form: \" \\ \t \r \n \0, and \u{hex} for control and format characters,
// separators, spaces other than U+0020, private-use and unassigned code points
// and grapheme extenders. `s` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

}  // namespace orvanta::wire
