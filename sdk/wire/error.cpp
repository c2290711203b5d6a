/*
 * Builds the wording of decoding failures by plain concatenation, from the names, counts and
 * expectations that callers supply. The describe functions render an offending value, and their
 * result is meant to be passed to invalid_type or invalid_value as the unexpected part. Strings go
 * through append_quoted, which walks the text one code point at a time and either copies the
 * original bytes or writes an escape. The builders keep no state between calls, and a position is
 * added only by text(), from what the error was constructed with.
 */
#include "sdk/wire/error.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

namespace orvanta::wire {

std::string DecodeError::text() const {
  if (!position_) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(position_->line);
  out += " column ";
  out += std::to_string(position_->column);
  return out;
}

namespace texts {

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s += name;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s += name;
  s += '`';
  return s;
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string s;
  // An empty list gets words of its own, so that unknown_variant still ends in a complete phrase:
  // "expected no variants".
  if (names.empty()) return "no variants";
  auto quoted = [&](std::string_view n) {
    s += '`';
    s += n;
    s += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    s += " or ";
    quoted(names[1]);
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      quoted(names[i]);
    }
  }
  return s;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += value;
  s += "`, expected ";
  s += expected_names(names);
  return s;
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(length);
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid type: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid value: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

// The singular is used for exactly 1, so a count of 0 reads "with 0 elements".
std::string with_elements(std::string_view expectation, std::size_t count) {
  std::string s(expectation);
  s += " with ";
  s += std::to_string(count);
  s += count == 1 ? " element" : " elements";
  return s;
}

std::string elements_in_sequence(std::size_t count) {
  std::string s = std::to_string(count);
  s += count == 1 ? " element in sequence" : " elements in sequence";
  return s;
}

// The upper bound is exclusive: for 41 variants the highest index accepted by this wording is 40.
std::string variant_index(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

std::string describe_null() { return "null"; }
std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_unsigned(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string describe_signed(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe_float(double f) { return "floating point `" + format_float(f) + "`"; }
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

std::string format_float(double f) {
  // NaN and the infinities are handled first, so the code below sees finite numbers and can append
  // ".0" to them.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Fixed notation never uses an exponent, so very large and very small doubles need over 300
  // characters; 400 holds the longest of them.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // A whole number comes out of to_chars without a point: 3.0 gives "3" and becomes "3.0", which
  // keeps it distinct from an integer in the message.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace texts

namespace {

// Decodes one UTF-8 sequence starting at s[i]; the input is valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 82 AC the lead gives 2, then 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool needs_escape(char32_t cp) {
  // U+0020 must be let through before the category test, which would otherwise escape it as a
  // space separator.
  if (cp == U' ') return false;
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // The start is kept because next_code_point moves i, and an unescaped character is copied from
    // its original bytes.
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, res.ptr);
      out += '}';
    } else {
      // next_code_point advances by the length its lead byte announces, so the end is clamped to
      // the size of the text.
      out.append(s.data() + start, std::min(i, s.size()) - start);
    }
  }
  out += '"';
}

}  // namespace orvanta::wire
