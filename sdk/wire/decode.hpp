// The decoding framework for server JSON, on its two paths:
//
//   direct   – straight from the text with a `Reader`, no document tree;
//   buffered – from a `BufferedValue` read earlier.
//
// A type T is decodable when `Codec<T>` exists:
//
//   template <> struct Codec<T> {
//     static bool read(Reader& r, T& out);                         // direct
//     static bool from(const BufferedValue& v, T& out, Failure& f); // buffered
//   };
//
// Both return false after storing the failure text (in `r.failure_slot()` or
// `f`). Codecs exist for the unsigned integers (u64/u32/u16/u8, with the
// expectations "u64", "u32", ...), bool ("a boolean"), std::string ("a
// string"), std::optional<T> (null = none), std::vector<T> ("a sequence"),
// and, through the descriptions below, for records, tagged enums and unit
// enums. `Base64Codec` reads a byte string.
//
// Records are described once, declaratively, and decode on both paths in
// object and array form:
//
//   template <> struct Record<Emoji> {
//     static constexpr std::string_view name = "Emoji";        // "struct Emoji"
//     static constexpr auto fields = std::make_tuple(
//         field("id", &Emoji::id),                             // required
//         field("title", &Emoji::title, Mark::Optional),       // std::optional member
//         field("epoch", &Emoji::epoch, Mark::Defaulted),      // keeps its C++ default
//         field<MyCodec>("color", &Emoji::color, Mark::Optional));
//     // optional: static constexpr bool struct_variant = true;  ("struct variant X::Y")
//     // optional: static constexpr bool object_only = true;     (no array form)
//     // optional: static constexpr auto flatten = &Outer::inner; // object form only;
//     //           members of `inner` (itself a Record) stand in the same object.
//     //           static constexpr std::size_t flatten_at = 0;  // its place in the
//     //           diagnostic form
//   };
//
// Defaulted members keep the value the C++ record was constructed with, so a
// record's default member initialisers are its wire defaults.
//
// Tagged enums are C++ types derived from std::variant:
//
//   struct FileUsage : std::variant<FileUsageAttachment, ..., FileUsageServerIcon> { using variant::variant; };
//   template <> struct InternallyTagged<FileUsage> {
//     static constexpr std::string_view name = "FileUsage", tag = "type";
//     static constexpr std::array<std::string_view, 5> variants = {"attachment", ...};
//   };
//
// Alternatives of an internally tagged enum are records with
// `struct_variant = true`, or unit variants (types derived from `UnitVariant`).
// Alternatives of an `AdjacentlyTagged` enum (which also names its `content`
// member) are unit variants or any decodable type (the content).
// `UnitEnum<E>` describes a C++ enum whose values are 0..N-1.
//
// Entry points: `decode_json<T>(text)` (direct path, whole text),
// `decode_json_buffered<T>(text)` (buffered path via a `BufferedValue`),
// `decode_buffered<T>(value)`.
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

// ---------------------------------------------------------------- records

enum class Mark : std::uint8_t { Required, Optional, Defaulted };

template <class R, class T, class C>
struct FieldDesc {
  std::string_view name;
  T R::*ptr;
  Mark mark;
  using codec = C;
  using record_type = R;
  using value_type = T;
};

template <class C = void, class R, class T>
constexpr auto field(std::string_view name, T R::*ptr, Mark mark = Mark::Required) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  return FieldDesc<R, T, Cd>{name, ptr, mark};
}

template <class R>
struct Record;

template <class R>
concept IsRecord = requires {
  Record<R>::name;
  Record<R>::fields;
};

namespace detail {
inline const BufferedMember& member_of(const BufferedMember& m) { return m; }
inline const BufferedMember& member_of(const BufferedMember* m) { return *m; }

template <class F, std::size_t... I>
bool dispatch(std::size_t index, F&& fn, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I && ((ok = fn(std::integral_constant<std::size_t, I>{})), true)) || ...);
  return ok;
}
}  // namespace detail

template <class R>
struct RecordCodec {
  using D = Record<R>;
  using Fields = std::remove_cvref_t<decltype(D::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static_assert(N <= 64, "a record has at most 64 members");
  static constexpr bool kVariant = [] {
    if constexpr (requires { D::struct_variant; }) return static_cast<bool>(D::struct_variant);
    else return false;
  }();
  static constexpr bool kFlatten = requires { D::flatten; };
  static constexpr bool kArrayForm = [] {
    if constexpr (requires { D::object_only; }) return !kFlatten && !static_cast<bool>(D::object_only);
    else return !kFlatten;
  }();

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> names_of(std::index_sequence<I...>) {
    return {std::get<I>(D::fields).name...};
  }
  template <std::size_t... I>
  static constexpr std::array<Mark, N> marks_of(std::index_sequence<I...>) {
    return {std::get<I>(D::fields).mark...};
  }
  static constexpr std::array<std::string_view, N> kNames = names_of(std::make_index_sequence<N>{});
  static constexpr std::array<Mark, N> kMarks = marks_of(std::make_index_sequence<N>{});

  // "struct Role" or "struct variant FileUsage::Avatar"
  static std::string expectation() {
    std::string s = kVariant ? "struct variant " : "struct ";
    s += D::name;
    return s;
  }

  static int find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view& n = kNames[i];
      if (same_name(n, key)) return static_cast<int>(i);
    }
    return -1;
  }

  // Servers write members in declaration order, so the member after the last
  // one found is tried first.
  static int find(std::string_view key, std::size_t hint) {
    if (hint < N && same_name(kNames[hint], key)) return static_cast<int>(hint);
    return find(key);
  }

  static bool read(Reader& r, R& out) {
    Token t = r.peek();
    if (t == Token::Object) return read_object(r, out);
    if constexpr (kArrayForm) {
      if (t == Token::Array) return read_array(r, out);
    }
    return r.invalid_type_next(expectation());
  }

  static bool from(const BufferedValue& v, R& out, Failure& f) {
    if (v.kind() == BufferedValue::Kind::Object) {
      const auto& o = v.as_object();
      return from_members(o.begin(), o.end(), out, f);
    }
    if constexpr (kArrayForm) {
      if (v.kind() == BufferedValue::Kind::Array) return from_array(std::span<const BufferedValue>(v.as_array()), out, f);
    }
    return fail_type(v, expectation(), f);
  }

  // Object form from buffered members (entries or pointers to entries).
  template <class It>
  static bool from_members(It b, It e, R& out, Failure& f) {
    std::uint64_t seen = 0;
    [[maybe_unused]] std::vector<const BufferedMember*> kept;
    for (; b != e; ++b) {
      const BufferedMember& m = detail::member_of(*b);
      int i = find(m.name);
      if (i < 0) {
        if constexpr (kFlatten) {
          if (Inner::find(m.name) >= 0) kept.push_back(&m);
        }
        continue;
      }
      if (seen >> i & 1) return f.fail(texts::duplicate_field(kNames[static_cast<std::size_t>(i)]));
      seen |= std::uint64_t{1} << i;
      if (!from_field(static_cast<std::size_t>(i), m.value, out, f)) return false;
    }
    if (!check_missing(seen, f)) return false;
    if constexpr (kFlatten) return Inner::from_members(kept.begin(), kept.end(), out.*(D::flatten), f);
    return true;
  }

  // Array form from buffered elements.
  static bool from_array(std::span<const BufferedValue> a, R& out, Failure& f) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a.size()) return array_short(i, f);
      if (!from_field(i, a[i], out, f)) return false;
    }
    if (a.size() > N) return f.fail(texts::invalid_length(a.size(), texts::elements_in_sequence(N)));
    return true;
  }

  static bool read_object(Reader& r, R& out) {
    if constexpr (kFlatten) {
      // Fast path: decode the flattened record's members at once. Any trouble
      // with them (a bad or repeated value) rewinds and takes the exact route
      // below, which keeps them buffered until the outer record is complete;
      // the direct path never accepts more than the buffered one, so both
      // routes agree on every success.
      Reader::Mark start = r.mark();
      Eager e = read_object_eager(r, out);
      if (e == Eager::Done) return true;
      if (e == Eager::Failed) return false;
      r.rewind(start);
      out = R{};
    }
    return read_object_exact(r, out);
  }

  static bool read_object_exact(Reader& r, R& out) {
    if (!r.begin_object()) return false;
    std::uint64_t seen = 0;
    bool first = true, more = false;
    std::string_view key;
    [[maybe_unused]] BufferedValue::Object kept;
    std::size_t hint = 0;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      int i = find(key, hint);
      if (i < 0) {
        if constexpr (kFlatten) {
          if (Inner::find(key) >= 0) {
            kept.push_back(BufferedMember{std::string(key), {}});
            if (!read_buffered(r, kept.back().value)) return false;
            continue;
          }
        }
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen >> i & 1) return r.fail(texts::duplicate_field(kNames[static_cast<std::size_t>(i)]));
      seen |= std::uint64_t{1} << i;
      hint = static_cast<std::size_t>(i) + 1;
      if (!read_field(static_cast<std::size_t>(i), r, out)) return false;
    }
    if (!check_missing(seen, r.failure_slot())) return false;
    if constexpr (kFlatten) return Inner::from_members(kept.cbegin(), kept.cend(), out.*(D::flatten), r.failure_slot());
    return true;
  }

  static bool read_array(Reader& r, R& out) {
    if (!r.begin_array()) return false;
    bool first = true, more = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(first, more)) return false;
      if (!more) return array_short(i, r.failure_slot());
      if (!read_field(i, r, out)) return false;
    }
    return r.end_array_strict();
  }

  enum class Eager { Done, Failed, Retry };

  static Eager read_object_eager(Reader& r, R& out) {
    if (!r.begin_object()) return Eager::Failed;
    std::uint64_t seen = 0, inner_seen = 0;
    bool first = true, more = false;
    std::string_view key;
    std::size_t hint = 0, inner_hint = 0;
    for (;;) {
      if (!r.next_key(first, more, key)) return Eager::Failed;
      if (!more) break;
      int i = find(key, hint);
      if (i < 0) {
        int j = Inner::find(key, inner_hint);
        if (j < 0) {
          if (!r.skip_value()) return Eager::Failed;
          continue;
        }
        if (inner_seen >> j & 1) return Eager::Retry;
        inner_seen |= std::uint64_t{1} << j;
        inner_hint = static_cast<std::size_t>(j) + 1;
        if (!Inner::read_field(static_cast<std::size_t>(j), r, out.*(D::flatten))) return Eager::Retry;
        continue;
      }
      if (seen >> i & 1) return r.fail(texts::duplicate_field(kNames[static_cast<std::size_t>(i)])), Eager::Failed;
      seen |= std::uint64_t{1} << i;
      hint = static_cast<std::size_t>(i) + 1;
      if (!read_field(static_cast<std::size_t>(i), r, out)) return Eager::Failed;
    }
    if (!check_missing(seen, r.failure_slot())) return Eager::Failed;
    if (!Inner::check_missing(inner_seen, r.failure_slot())) return Eager::Failed;
    return Eager::Done;
  }

  template <class X>
  struct InnerOf {
    using type = void;
  };
  template <class X>
    requires requires { X::flatten; }
  struct InnerOf<X> {
    template <class O, class T>
    static T member_type(T O::*);
    using type = RecordCodec<decltype(member_type(X::flatten))>;
  };
  using Inner = typename InnerOf<D>::type;

  // Member-level steps, used by the engine for flattened records.
  static bool check_missing(std::uint64_t seen, Failure& f) {
    for (std::size_t i = 0; i < N; ++i)
      if (!(seen >> i & 1) && kMarks[i] == Mark::Required) return f.fail(texts::missing_field(kNames[i]));
    return true;
  }

  static bool array_short(std::size_t i, Failure& f) {
    for (std::size_t j = i; j < N; ++j)
      if (kMarks[j] != Mark::Defaulted) return f.fail(texts::invalid_length(j, texts::with_elements(expectation(), N)));
    return true;
  }

  static bool read_field(std::size_t i, Reader& r, R& out) {
    return detail::dispatch(
        i,
        [&](auto I) {
          const auto& fd = std::get<decltype(I)::value>(D::fields);
          using F = std::remove_cvref_t<decltype(fd)>;
          return F::codec::read(r, out.*(fd.ptr));
        },
        std::make_index_sequence<N>{});
  }

  static bool from_field(std::size_t i, const BufferedValue& v, R& out, Failure& f) {
    return detail::dispatch(
        i,
        [&](auto I) {
          const auto& fd = std::get<decltype(I)::value>(D::fields);
          using F = std::remove_cvref_t<decltype(fd)>;
          return F::codec::from(v, out.*(fd.ptr), f);
        },
        std::make_index_sequence<N>{});
  }
};

template <class R>
struct Codec<R, std::enable_if_t<IsRecord<R>>> : RecordCodec<R> {};

// ---------------------------------------------------------------- tagged enums

// Base of the alternatives that hold nothing (e.g. `OverrideTarget` everyone).
struct UnitVariant {
  bool operator==(const UnitVariant&) const = default;
};

template <class E>
struct InternallyTagged;
template <class E>
struct AdjacentlyTagged;
template <class E>
struct UnitEnum;

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class E>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<E&>()))>;

template <class A>
inline constexpr bool is_unit_variant = std::is_base_of_v<UnitVariant, A>;

namespace detail {
// Calls fn(integral_constant<I>) for the alternative `index` of E's variant.
template <class E, class F>
bool with_alternative(std::size_t index, F&& fn) {
  return dispatch(index, std::forward<F>(fn), std::make_index_sequence<std::variant_size_v<variant_of<E>>>{});
}
}  // namespace detail

template <class E>
struct InternalCodec {
  using D = InternallyTagged<E>;
  using V = variant_of<E>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(D::variants.size() == N, "one wire name per alternative");

  static std::string expectation() { return "internally tagged enum " + std::string(D::name); }

  static bool read(Reader& r, E& out) {
    Token t = r.peek();
    std::size_t index = 0;
    if (t == Token::Object) {
      if (!r.begin_object()) return false;
      bool has_tag = false, first = true, more = false;
      std::string_view key;
      BufferedValue::Object kept;
      for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        if (same_name(key, D::tag)) {
          if (has_tag) return r.fail(texts::duplicate_field(D::tag));
          if (!read_identifier(r, D::variants, index)) return false;
          has_tag = true;
          continue;
        }
        kept.push_back(BufferedMember{std::string(key), {}});
        if (!read_buffered(r, kept.back().value)) return false;
      }
      if (!has_tag) return r.fail(texts::missing_field(D::tag));
      return variant_from_members(index, kept.cbegin(), kept.cend(), out, r.failure_slot());
    }
    if (t == Token::Array) {
      if (!r.begin_array()) return false;
      bool first = true, more = false;
      if (!r.next_element(first, more)) return false;
      if (!more) return r.fail(texts::missing_field(D::tag));
      if (!read_identifier(r, D::variants, index)) return false;
      BufferedValue::Array rest;
      for (;;) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        rest.emplace_back();
        if (!read_buffered(r, rest.back())) return false;
      }
      return variant_from_array(index, rest, out, r.failure_slot());
    }
    return r.invalid_type_next(expectation());
  }

  static bool from(const BufferedValue& v, E& out, Failure& f) {
    std::size_t index = 0;
    if (v.kind() == BufferedValue::Kind::Object) {
      bool has_tag = false;
      std::vector<const BufferedMember*> kept;
      for (const auto& m : v.as_object()) {
        if (m.name == D::tag) {
          if (has_tag) return f.fail(texts::duplicate_field(D::tag));
          if (!identifier_from(m.value, D::variants, index, f)) return false;
          has_tag = true;
          continue;
        }
        kept.push_back(&m);
      }
      if (!has_tag) return f.fail(texts::missing_field(D::tag));
      return variant_from_members(index, kept.cbegin(), kept.cend(), out, f);
    }
    if (v.kind() == BufferedValue::Kind::Array) {
      const auto& a = v.as_array();
      if (a.empty()) return f.fail(texts::missing_field(D::tag));
      if (!identifier_from(a[0], D::variants, index, f)) return false;
      return variant_from_array(index, std::span<const BufferedValue>(a).subspan(1), out, f);
    }
    return fail_type(v, expectation(), f);
  }

 private:
  template <class It>
  static bool variant_from_members(std::size_t index, It b, It e, E& out, Failure& f) {
    return detail::with_alternative<E>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
      if constexpr (is_unit_variant<A>) {
        (void)alt;
        return true;
      } else {
        return RecordCodec<A>::from_members(b, e, alt, f);
      }
    });
  }
  static bool variant_from_array(std::size_t index, std::span<const BufferedValue> rest, E& out, Failure& f) {
    return detail::with_alternative<E>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
      if constexpr (is_unit_variant<A>) {
        (void)alt;
        return true;
      } else {
        return RecordCodec<A>::from_array(rest, alt, f);
      }
    });
  }
};

template <class E>
struct AdjacentCodec {
  using D = AdjacentlyTagged<E>;
  using V = variant_of<E>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(D::variants.size() == N, "one wire name per alternative");

  static std::string expectation() { return "adjacently tagged enum " + std::string(D::name); }
  static std::string unit_expectation(std::size_t index) {
    return "unit variant " + std::string(D::name) + "::" + camel_case(D::variants[index]);
  }
  static bool is_unit(std::size_t index) {
    return detail::with_alternative<E>(index, [](auto I) {
      return is_unit_variant<std::variant_alternative_t<decltype(I)::value, V>>;
    });
  }

  static bool read(Reader& r, E& out) {
    Token t = r.peek();
    if (t == Token::Object) {
      if (!r.begin_object()) return false;
      bool has_tag = false, has_content = false, first = true, more = false;
      std::size_t index = 0;
      std::string_view key;
      BufferedValue pending;
      for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        if (same_name(key, D::tag)) {
          if (has_tag) return r.fail(texts::duplicate_field(D::tag));
          if (!read_variant_name(r, D::variants, "variant identifier", index)) return false;
          has_tag = true;
          if (has_content && !content_from(index, pending, out, r.failure_slot())) return false;
        } else if (same_name(key, D::content)) {
          if (has_content) return r.fail(texts::duplicate_field(D::content));
          has_content = true;
          if (has_tag) {
            if (!content_read(index, r, out)) return false;
          } else if (!read_buffered(r, pending)) {
            return false;
          }
        } else if (!r.skip_value()) {
          return false;
        }
      }
      if (!has_tag) return r.fail(texts::missing_field(D::tag));
      if (!has_content) {
        if (!is_unit(index)) return r.fail(texts::missing_field(D::content));
        emplace_unit(index, out);
      }
      return true;
    }
    if (t == Token::Array) {
      if (!r.begin_array()) return false;
      bool first = true, more = false;
      std::size_t index = 0;
      if (!r.next_element(first, more)) return false;
      if (!more) return r.fail(texts::invalid_length(0, expectation()));
      if (!read_identifier(r, D::variants, index)) return false;
      if (!r.next_element(first, more)) return false;
      if (!more) return r.fail(texts::invalid_length(1, expectation()));
      if (!content_read(index, r, out)) return false;
      return r.end_array_strict();
    }
    return r.invalid_type_next(expectation());
  }

  static bool from(const BufferedValue& v, E& out, Failure& f) {
    if (v.kind() == BufferedValue::Kind::Object) {
      bool has_tag = false;
      std::size_t index = 0;
      const BufferedValue* content = nullptr;
      for (const auto& m : v.as_object()) {
        if (m.name == D::tag) {
          if (has_tag) return f.fail(texts::duplicate_field(D::tag));
          if (!variant_name_from(m.value, D::variants, "variant identifier", index, f)) return false;
          has_tag = true;
          if (content && !content_from(index, *content, out, f)) return false;
        } else if (m.name == D::content) {
          if (content) return f.fail(texts::duplicate_field(D::content));
          content = &m.value;
          if (has_tag && !content_from(index, *content, out, f)) return false;
        }
      }
      if (!has_tag) return f.fail(texts::missing_field(D::tag));
      if (!content) {
        if (!is_unit(index)) return f.fail(texts::missing_field(D::content));
        emplace_unit(index, out);
      }
      return true;
    }
    if (v.kind() == BufferedValue::Kind::Array) {
      const auto& a = v.as_array();
      if (a.size() < 2) return f.fail(texts::invalid_length(a.size(), expectation()));
      std::size_t index = 0;
      if (!identifier_from(a[0], D::variants, index, f)) return false;
      if (!content_from(index, a[1], out, f)) return false;
      if (a.size() > 2) return f.fail(texts::invalid_length(a.size(), texts::elements_in_sequence(2)));
      return true;
    }
    return fail_type(v, expectation(), f);
  }

 private:
  static void emplace_unit(std::size_t index, E& out) {
    detail::with_alternative<E>(index, [&](auto I) {
      static_cast<V&>(out).template emplace<decltype(I)::value>();
      return true;
    });
  }
  static bool content_read(std::size_t index, Reader& r, E& out) {
    return detail::with_alternative<E>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
      if constexpr (is_unit_variant<A>) {
        (void)alt;
        if (r.peek() == Token::Null) return r.read_null();
        return r.invalid_type_next(unit_expectation(index));
      } else {
        return Codec<A>::read(r, alt);
      }
    });
  }
  static bool content_from(std::size_t index, const BufferedValue& v, E& out, Failure& f) {
    return detail::with_alternative<E>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
      if constexpr (is_unit_variant<A>) {
        (void)alt;
        if (v.is_null()) return true;
        return fail_type(v, unit_expectation(index), f);
      } else {
        return Codec<A>::from(v, alt, f);
      }
    });
  }
};

template <class E>
struct UnitEnumCodec {
  using D = UnitEnum<E>;
  static std::string expectation() { return "enum " + std::string(D::name); }
  static bool read(Reader& r, E& out) {
    std::size_t index = 0;
    if (!read_variant_name(r, D::variants, expectation(), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool from(const BufferedValue& v, E& out, Failure& f) {
    std::size_t index = 0;
    if (!variant_name_from(v, D::variants, expectation(), index, f)) return false;
    out = static_cast<E>(index);
    return true;
  }
};

template <class E>
concept IsInternallyTagged = requires { InternallyTagged<E>::tag; };
template <class E>
concept IsAdjacentlyTagged = requires { AdjacentlyTagged<E>::content; };
template <class E>
concept IsUnitEnum = requires { UnitEnum<E>::variants; };

template <class E>
struct Codec<E, std::enable_if_t<IsInternallyTagged<E>>> : InternalCodec<E> {};
template <class E>
struct Codec<E, std::enable_if_t<IsAdjacentlyTagged<E>>> : AdjacentCodec<E> {};
template <class E>
struct Codec<E, std::enable_if_t<IsUnitEnum<E>>> : UnitEnumCodec<E> {};

// The wire name of a unit enumeration value.
template <class E>
  requires IsUnitEnum<E>
std::string_view wire_name(E e) {
  return UnitEnum<E>::variants[static_cast<std::size_t>(e)];
}

// ---------------------------------------------------------------- entry points

// Direct path: the whole text is one JSON value of type T (white space around
// it allowed). Failures carry the reader's position.
template <class T, class C = Codec<T>>
Decoded<T> decode_json(std::string_view text) {
  Reader r(text);
  T out{};
  if (!C::read(r, out) || !r.finish()) return unexpected(DecodeError(r.failure(), r.position()));
  return out;
}

// Buffered path: the text is read into a `BufferedValue` first; a decoding
// failure carries the position at the end of that value.
template <class T, class C = Codec<T>>
Decoded<T> decode_json_buffered(std::string_view text) {
  Reader r(text);
  BufferedValue v;
  if (!read_buffered(r, v)) return unexpected(DecodeError(r.failure(), r.position()));
  Position pos = r.position();
  T out{};
  Failure f;
  if (!C::from(v, out, f)) return unexpected(DecodeError(std::move(f.message), pos));
  if (!r.finish()) return unexpected(DecodeError(r.failure(), r.position()));
  return out;
}

// Buffered path from a value in memory; failures carry no position.
template <class T, class C = Codec<T>>
Decoded<T> decode_buffered(const BufferedValue& v) {
  T out{};
  Failure f;
  if (!C::from(v, out, f)) return unexpected(DecodeError(std::move(f.message)));
  return out;
}

}  // namespace orvanta::wire
