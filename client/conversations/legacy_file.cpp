/*
 * Decodes the older per-account JSON device file into a LegacyFile. The Record specializations tie
 * member names to struct fields and pick a codec where the plain one will not do: base64 for byte
 * strings, DecimalKeyMapOf for the two maps keyed by id. The map codec can read from the token
 * stream or from an already buffered value, and both ways apply the same key rules.
 */
#include "client/conversations/legacy_file.hpp"

#include <charconv>

#include "sdk/wire/decode.hpp"

namespace orvanta::client {
namespace {

// The whole key must be digits that fit 64 bits: "12a" stops at the "a" and is refused, as are
// "-1", " 1" and a number too large. `out` may be written even on refusal (12 for "12a"), so look
// at the result first. Leading zeros pass.
bool decimal_key(std::string_view key, std::uint64_t& out) {
  if (key.empty()) return false;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
  return ec == std::errc() && end == key.data() + key.size();
}

std::string bad_key(std::string_view key) {
  return wire::texts::invalid_value("string \"" + std::string(key) + "\"", "u64");
}

// A JSON object whose member names are unsigned ids in decimal; a repeated
// name keeps its last value.
template <class C>
struct DecimalKeyMapOf {
  template <class T>
  static bool read(wire::Reader& r, std::map<std::uint64_t, T>& out) {
    if (r.peek() != wire::Token::Object) return r.invalid_type_next("a map");
    if (!r.begin_object()) return false;
    bool first = true, more = false;
    std::string_view key;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) return true;
      std::uint64_t id = 0;
      if (!decimal_key(key, id)) return r.fail(bad_key(key));
      T value{};
      if (!C::read(r, value)) return false;
      // Names are compared as numbers here, so "5" and "05" are the same id and the later one
      // wins.
      out.insert_or_assign(id, std::move(value));
    }
  }
  template <class T>
  static bool from(const wire::BufferedValue& v, std::map<std::uint64_t, T>& out, wire::Failure& f) {
    if (v.kind() != wire::BufferedValue::Kind::Object) return wire::fail_type(v, "a map", f);
    for (const auto& m : v.as_object()) {
      std::uint64_t id = 0;
      if (!decimal_key(m.name, id)) return f.fail(bad_key(m.name));
      T value{};
      if (!C::from(m.value, value, f)) return false;
      out.insert_or_assign(id, std::move(value));
    }
    return true;
  }
};

}  // namespace
}  // namespace orvanta::client

namespace orvanta::wire {
template <>
struct Record<client::LegacyGroup> {
  static constexpr std::string_view name = "LegacyGroup";
  static constexpr auto fields = std::make_tuple(field<Base64Codec>("id", &client::LegacyGroup::id));
};
template <>
struct Record<client::LegacyFile> {
  using F = client::LegacyFile;
  static constexpr std::string_view name = "LegacyFile";
  static constexpr auto fields = std::make_tuple(
      field("version", &F::version), field("device", &F::device), field<Base64Codec>("mls", &F::mls),
      field<client::DecimalKeyMapOf<Codec<client::LegacyGroup>>>("groups", &F::groups),
      field<client::DecimalKeyMapOf<Codec<std::string>>>("plaintext", &F::plaintext));
};
}  // namespace orvanta::wire

namespace orvanta::client {

wire::Decoded<LegacyFile> decode_legacy_file(std::string_view text) { return wire::decode_json<LegacyFile>(text); }

}  // namespace orvanta::client
