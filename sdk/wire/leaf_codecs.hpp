// The codecs of the leaf values of server JSON (unsigned integers, flags,
// texts, byte strings, optional values and lists) and the matching of names
// that records and tagged enums share. The framework is described in
// decode.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/wire/base64.hpp"
#include "sdk/wire/buffered_value.hpp"
#include "sdk/wire/error.hpp"
#include "sdk/wire/reader.hpp"

namespace orvanta::wire {

template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------- leaf codecs

// Unsigned integers up to `max`; `expected` is "u64", "u32", ...
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out);
bool from_unsigned(const BufferedValue& v, std::uint64_t max, std::string_view expected, std::uint64_t& out, Failure& f);

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  static bool read(Reader& r, U& out) {
    std::uint64_t v = 0;
    if (r.try_unsigned(Max, v)) {
      out = static_cast<U>(v);
      return true;
    }
    if (!read_unsigned(r, Max, Name, v)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static bool from(const BufferedValue& b, U& out, Failure& f) {
    std::uint64_t v = 0;
    if (!from_unsigned(b, Max, Name, v, f)) return false;
    out = static_cast<U>(v);
    return true;
  }
};

inline constexpr char kU64[] = "u64";
inline constexpr char kU32[] = "u32";
inline constexpr char kU16[] = "u16";
inline constexpr char kU8[] = "u8";
template <> struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kU64> {};
template <> struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, UINT32_MAX, kU32> {};
template <> struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, UINT16_MAX, kU16> {};
template <> struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, UINT8_MAX, kU8> {};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out);
  static bool from(const BufferedValue& v, bool& out, Failure& f);
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out);
  static bool from(const BufferedValue& v, std::string& out, Failure& f);
};

// A JSON string in strict standard base64, decoded to its bytes.
struct Base64Codec {
  static bool read(Reader& r, std::vector<std::uint8_t>& out);
  static bool from(const BufferedValue& v, std::vector<std::uint8_t>& out, Failure& f);
};

// null (or, as a record member, absence) = none; otherwise the inner codec.
template <class C>
struct OptionalOf {
  template <class T>
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == Token::Null) {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return C::read(r, *out);
  }
  template <class T>
  static bool from(const BufferedValue& v, std::optional<T>& out, Failure& f) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::from(v, *out, f);
  }
};

// A JSON array, every element by the inner codec.
template <class C>
struct ListOf {
  template <class T>
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != Token::Array) return r.invalid_type_next("a sequence");
    if (!r.begin_array()) return false;
    bool first = true, more = false;
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) return true;
      out.emplace_back();
      if (!C::read(r, out.back())) return false;
    }
  }
  template <class T>
  static bool from(const BufferedValue& v, std::vector<T>& out, Failure& f) {
    if (v.kind() != BufferedValue::Kind::Array) return fail_type(v, "a sequence", f);
    const auto& a = v.as_array();
    out.reserve(a.size());
    for (const auto& e : a) {
      out.emplace_back();
      if (!C::from(e, out.back(), f)) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// ---------------------------------------------------------------- names

// Byte-for-byte equality, written out for the short names of records.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Finds `value` among `names` (byte for byte); else "unknown variant ...".
bool match_name(std::string_view value, std::span<const std::string_view> names, std::size_t& index, Failure& f);
// "heartbeat_ack" -> "HeartbeatAck"
std::string camel_case(std::string_view snake);

// A tag given as a variant identifier: on the direct path a string only.
bool read_identifier(Reader& r, std::span<const std::string_view> names, std::size_t& index);
// On the buffered path a string, or an unsigned integer taken as the variant index.
bool identifier_from(const BufferedValue& v, std::span<const std::string_view> names, std::size_t& index, Failure& f);
// A variant named by a string or by a one-member object {"name": null}
// (buffered path: the member value may also be an empty object).
// `other_expected` is the expectation for any other kind of value.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::string_view other_expected, std::size_t& index);
bool variant_name_from(const BufferedValue& v, std::span<const std::string_view> names, std::string_view other_expected,
                       std::size_t& index, Failure& f);

}  // namespace orvanta::wire
