// The page's TypeScript types of what the writer writes, made from the same
// descriptions (decode.hpp): a record becomes an interface with its members
// in their described order (flattened records inline), an optional member
// `T | null` (`name?: T` when the writer leaves it out, and so for a member
// written only when not empty), a list `T[]`, a unit enum a union of its names and a
// tagged enum a union of its tagged objects (an internally tagged one's
// members beside the tag).
//
//   TsDeclarations d;
//   std::string reply = d.type<std::vector<Invite>>();  // "Invite[]"
//   d.text();  // "export interface Invite {...}" and what it needs
//
// A value type with an encoder of its own says what it writes with a
// specialisation of `TsType<T>` (`static std::string of(TsDeclarations&)`).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/wire/decode.hpp"

namespace orvanta::wire {

class TsDeclarations;

template <class T, class Enable = void>
struct TsType;

template <class T>
concept HasTsType = requires(TsDeclarations& d) {
  { TsType<T>::of(d) } -> std::convertible_to<std::string>;
};

class TsDeclarations {
 public:
  // The type of a value of T as the page reads it; what it names is declared.
  template <class T>
  std::string type();

  // The declarations, each once, those a record's members name before it.
  const std::string& text() const { return text_; }

 private:
  template <class F>
  std::string member_type();
  template <class R>
  void members(std::string& out);
  template <class R>
  void record();
  template <class E>
  void unit_enum();
  template <class E>
  void adjacently_tagged();
  template <class E>
  void internally_tagged();
  template <class E, class D, class After>
  void tagged_union(After after);

  // True the first time a name is given; the name counts as declared from then on.
  bool first_time(std::string_view name) {
    if (std::find(declared_.begin(), declared_.end(), name) != declared_.end()) return false;
    declared_.emplace_back(name);
    return true;
  }

  std::string text_;
  std::vector<std::string> declared_;
};

template <>
struct TsType<bool> {
  static std::string of(TsDeclarations&) { return "boolean"; }
};
template <class U>
struct TsType<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static std::string of(TsDeclarations&) { return "number"; }
};
template <>
struct TsType<std::string> {
  static std::string of(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<Base64Codec> {
  static std::string of(TsDeclarations&) { return "string"; }
};

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class>
inline constexpr bool kNoTsType = false;
}  // namespace detail

template <class T>
std::string TsDeclarations::type() {
  if constexpr (HasTsType<T>) {
    return TsType<T>::of(*this);
  } else if constexpr (detail::kIsOptional<T>) {
    return type<typename T::value_type>() + " | null";
  } else if constexpr (detail::kIsVector<T>) {
    std::string element = type<typename T::value_type>();
    if (element.find(' ') != std::string::npos) element = "(" + element + ")";
    return element + "[]";
  } else if constexpr (IsRecord<T>) {
    record<T>();
    return std::string(Record<T>::name);
  } else if constexpr (IsUnitEnum<T>) {
    unit_enum<T>();
    return std::string(UnitEnum<T>::name);
  } else if constexpr (IsAdjacentlyTagged<T>) {
    adjacently_tagged<T>();
    return std::string(AdjacentlyTagged<T>::name);
  } else if constexpr (IsInternallyTagged<T>) {
    internally_tagged<T>();
    return std::string(InternallyTagged<T>::name);
  } else {
    static_assert(detail::kNoTsType<T>, "no TypeScript type for this value: add a TsType");
  }
}

// A member described with a codec of its own has the codec's type when the
// codec says one, else its value's.
template <class F>
std::string TsDeclarations::member_type() {
  if constexpr (HasTsType<typename F::codec>)
    return TsType<typename F::codec>::of(*this);
  else
    return type<typename F::value_type>();
}

template <class R>
void TsDeclarations::members(std::string& out) {
  using D = Record<R>;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;
  constexpr bool flatten = requires { D::flatten; };
  std::size_t flatten_at = 0;
  if constexpr (requires { D::flatten_at; }) flatten_at = D::flatten_at;
  auto flattened = [&] {
    if constexpr (flatten) {
      using Inner = std::remove_cvref_t<decltype(std::declval<const R&>().*(D::flatten))>;
      members<Inner>(out);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (flatten && J == flatten_at) flattened();
      const auto& f = std::get<J>(D::fields);
      using F = std::remove_cvref_t<decltype(f)>;
      constexpr bool omitted = std::get<J>(D::fields).mark == Mark::Omitted;
      constexpr bool sparse = std::get<J>(D::fields).mark == Mark::Sparse;
      std::string type_text;
      if constexpr (omitted)
        type_text = type<typename F::value_type::value_type>();
      else
        type_text = member_type<F>();
      out += "\t";
      out += f.name;
      out += omitted || sparse ? "?: " : ": ";
      out += type_text;
      out += ";\n";
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<n>{});
  if (flatten && flatten_at >= n) flattened();
}

template <class R>
void TsDeclarations::record() {
  if (!first_time(Record<R>::name)) return;
  std::string out = "export interface ";
  out += Record<R>::name;
  out += " {\n";
  members<R>(out);
  out += "}\n\n";
  text_ += out;
}

template <class E>
void TsDeclarations::unit_enum() {
  if (!first_time(UnitEnum<E>::name)) return;
  std::string out = "export type ";
  out += UnitEnum<E>::name;
  out += " =";
  for (std::string_view name : UnitEnum<E>::variants) {
    out += "\n\t| '";
    out += name;
    out += "'";
  }
  text_ += out + ";\n\n";
}

// `export type Name =` with one `| { tag: 'name'... }` per alternative of E,
// what follows the tag given by `after.template operator()<A>()` (empty for
// a unit alternative).
template <class E, class D, class After>
void TsDeclarations::tagged_union(After after) {
  if (!first_time(D::name)) return;
  std::string out = "export type ";
  out += D::name;
  out += " =";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using A = std::variant_alternative_t<J, variant_of<E>>;
      std::string alt = "\n\t| { ";
      alt += D::tag;
      alt += ": '";
      alt += D::variants[J];
      alt += "'";
      if constexpr (!is_unit_variant<A>) alt += after.template operator()<A>();
      out += alt + " }";
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<variant_of<E>>>{});
  text_ += out + ";\n\n";
}

template <class E>
void TsDeclarations::adjacently_tagged() {
  using D = AdjacentlyTagged<E>;
  tagged_union<E, D>([this]<class A>() { return "; " + std::string(D::content) + ": " + type<A>(); });
}

template <class E>
void TsDeclarations::internally_tagged() {
  tagged_union<E, InternallyTagged<E>>([this]<class A>() {
    std::string fields;
    members<A>(fields);
    // "\tname: T;\n" per member, here "; name: T" on the tag's line.
    std::string inline_fields;
    for (std::size_t at = 0; at < fields.size();) {
      const std::size_t end = fields.find(";\n", at);
      inline_fields += "; " + fields.substr(at + 1, end - at - 1);
      at = end + 2;
    }
    return inline_fields;
  });
}

}  // namespace orvanta::wire
