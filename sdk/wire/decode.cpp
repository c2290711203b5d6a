/*
 * Decodes integers, booleans, strings, base64 and variant names along two paths: straight from a
 * Reader, or from a BufferedValue already in memory. The first kind reports failures through the
 * reader, the second through the Failure argument. Name lookups on both paths end in match_name,
 * which turns text into a position in the caller's list.
 */
#include "sdk/wire/decode.hpp"

namespace orvanta::wire {

namespace {
constexpr std::string_view kSingleKey = "map with a single key";
}

// `max` is inclusive, and the kind of number picks the failure text. With a `max` of 255, 255 is
// taken, 256 and -1 are invalid values, and 1.5 is an invalid type.
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (r.peek() != Token::Number) return r.invalid_type_next(expected);
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return r.fail(texts::invalid_value(n.describe(), expected));
      out = n.u;
      return true;
    // Signed holds only negative numbers, so none of them can fit and no range check is needed.
    case Number::Kind::Signed: return r.fail(texts::invalid_value(n.describe(), expected));
    case Number::Kind::Float: return r.fail(texts::invalid_type(n.describe(), expected));
  }
  return false;
}

bool from_unsigned(const BufferedValue& v, std::uint64_t max, std::string_view expected, std::uint64_t& out, Failure& f) {
  switch (v.kind()) {
    case BufferedValue::Kind::Unsigned:
      if (v.as_unsigned() > max) return f.fail(texts::invalid_value(v.describe(), expected));
      out = v.as_unsigned();
      return true;
    case BufferedValue::Kind::Signed: return f.fail(texts::invalid_value(v.describe(), expected));
    // Floats land here together with strings, lists and the rest, which gives them the same
    // invalid type text as on the reader path.
    default: return fail_type(v, expected, f);
  }
}

bool Codec<bool>::read(Reader& r, bool& out) { return r.read_bool(out); }
bool Codec<bool>::from(const BufferedValue& v, bool& out, Failure& f) {
  if (v.kind() != BufferedValue::Kind::Bool) return fail_type(v, "a boolean", f);
  out = v.as_bool();
  return true;
}

bool Codec<std::string>::read(Reader& r, std::string& out) {
  std::string_view s;
  if (!r.read_string(s)) return false;
  out.assign(s);
  return true;
}
bool Codec<std::string>::from(const BufferedValue& v, std::string& out, Failure& f) {
  if (v.kind() != BufferedValue::Kind::String) return fail_type(v, "a string", f);
  out = v.as_string();
  return true;
}

bool Base64Codec::read(Reader& r, std::vector<std::uint8_t>& out) {
  std::string_view s;
  if (!r.read_string(s)) return false;
  auto d = base64_decode(s);
  if (!d) return r.fail(std::move(d).error());
  // Reached only after a successful decode, so bad base64 leaves the caller's bytes untouched.
  out = std::move(*d);
  return true;
}
bool Base64Codec::from(const BufferedValue& v, std::vector<std::uint8_t>& out, Failure& f) {
  if (v.kind() != BufferedValue::Kind::String) return fail_type(v, "a string", f);
  auto d = base64_decode(v.as_string());
  if (!d) return f.fail(std::move(d).error());
  out = std::move(*d);
  return true;
}

// The first match wins and its position is the result, so reordering `names` changes the numbers
// callers receive. `index` is not written when nothing matches.
bool match_name(std::string_view value, std::span<const std::string_view> names, std::size_t& index, Failure& f) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_name(names[i], value)) {
      index = i;
      return true;
    }
  }
  return f.fail(texts::unknown_variant(value, names));
}

// Underscores vanish and raise the next character if it is an ASCII lower-case letter: "key_frame"
// gives "KeyFrame", and "a_1b" gives "A1b", because the digit uses up the raise.
std::string camel_case(std::string_view snake) {
  std::string s;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    s += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return s;
}

bool read_identifier(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  if (r.peek() != Token::String) return r.invalid_type_next("variant identifier");
  std::string_view s;
  if (!r.read_string(s)) return false;
  // match_name knows nothing of readers, so it writes straight into the reader's failure slot.
  return match_name(s, names, index, r.failure_slot());
}

bool identifier_from(const BufferedValue& v, std::span<const std::string_view> names, std::size_t& index, Failure& f) {
  if (v.kind() == BufferedValue::Kind::String) return match_name(v.as_string(), names, index, f);
  if (v.kind() == BufferedValue::Kind::Unsigned) {
    // Buffered identifiers may also be numbers, counted from zero: with three names, 2 picks the
    // last and 3 is refused.
    if (v.as_unsigned() >= names.size()) return f.fail(texts::invalid_value(v.describe(), texts::variant_index(names.size())));
    index = static_cast<std::size_t>(v.as_unsigned());
    return true;
  }
  return fail_type(v, "variant identifier", f);
}

// Takes either "name" or {"name": null}. `index` is set as soon as the key matches, before the
// rest of the object is checked, so it means something only when the result is true.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::string_view other_expected, std::size_t& index) {
  Token t = r.peek();
  if (t == Token::String) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    return match_name(s, names, index, r.failure_slot());
  }
  if (t != Token::Object) return r.invalid_type_next(other_expected);
  if (!r.begin_object()) return false;
  bool first = true, more = false;
  std::string_view key;
  if (!r.next_key(first, more, key)) return false;
  if (!more) return r.fail(texts::invalid_value(texts::kMap, kSingleKey));
  if (!match_name(key, names, index, r.failure_slot())) return false;
  if (r.peek() != Token::Null) return r.invalid_type_next("unit");
  if (!r.read_null()) return false;
  // This second call is needed even for a good object: it moves the reader past the end of the
  // object and reveals a further member.
  if (!r.next_key(first, more, key)) return false;
  if (more) return r.fail(texts::invalid_value(texts::kMap, kSingleKey));
  return true;
}

bool variant_name_from(const BufferedValue& v, std::span<const std::string_view> names, std::string_view other_expected,
                       std::size_t& index, Failure& f) {
  if (v.kind() == BufferedValue::Kind::String) return match_name(v.as_string(), names, index, f);
  if (v.kind() != BufferedValue::Kind::Object) return fail_type(v, other_expected, f);
  const auto& o = v.as_object();
  // The size is known here, so an object with two members fails on its count before any name is
  // looked at; the reader path meets an unknown first name sooner.
  if (o.size() != 1) return f.fail(texts::invalid_value(texts::kMap, kSingleKey));
  if (!match_name(o[0].name, names, index, f)) return false;
  const BufferedValue& inner = o[0].value;
  if (inner.is_null()) return true;
  // Besides null, an empty object stands for a variant without content on this path. One with
  // members falls through and is reported as a map where a unit was expected.
  if (inner.kind() == BufferedValue::Kind::Object && inner.as_object().empty()) return true;
  return fail_type(inner, "unit", f);
}

}  // namespace orvanta::wire
