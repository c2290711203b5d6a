// The one-line diagnostic text form of the server's values, for people who
// look into a failure (nothing parses it back):
//
//   Category { id: CategoryId(3), name: "Allgemein", position: 0 }
//
// `diagnostic(value)` returns the form; `write_diagnostic(out, value)` appends
// it. Records described with `wire::Record` print their fields in order;
// tagged enums print the CamelCase variant name, then the content ("Role(RoleId(5))")
// or the fields of a struct variant ("MemberLeft { user: UserId(9) }").
// Further types join by specialising `Diagnostic<T>`.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

// Declared without a body, so printing a type that has no specialisation fails to compile. Enable
// is the slot through which the enable_if specialisations below select whole families of types.
template <class T, class Enable = void>
struct Diagnostic;

// Deduces T and forwards to its specialisation; containers and records call this again for their
// parts, all appending to one string.
template <class T>
void write_diagnostic(std::string& out, const T& v) {
  Diagnostic<T>::write(out, v);
}

template <class T>
std::string diagnostic(const T& v) {
  std::string out;
  write_diagnostic(out, v);
  return out;
}

// Covers unsigned integers of any width. The type traits count bool as unsigned too, so it is
// excluded here and has its own form below.
template <class T>
struct Diagnostic<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static void write(std::string& out, T v) { out += std::to_string(v); }
};
template <>
struct Diagnostic<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};
template <>
struct Diagnostic<std::string> {
  static void write(std::string& out, const std::string& v) { wire::append_quoted(out, v); }
};
// The wrapper stays visible, which keeps an absent value apart from an empty one: "None" against
// "Some([])".
template <class T>
struct Diagnostic<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    write_diagnostic(out, *v);
    out += ')';
  }
};
template <class T>
struct Diagnostic<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_diagnostic(out, v[i]);
    }
    out += ']';
  }
};
// The tag supplies the name, so ids of different kinds with the same number stay distinguishable:
// RoleId(5), UserId(5).
template <class Tag>
struct Diagnostic<Id<Tag>> {
  static void write(std::string& out, const Id<Tag>& v) {
    out += Tag::name;
    out += '(';
    out += std::to_string(v.value);
    out += ')';
  }
};
template <>
struct Diagnostic<Permissions> {
  static void write(std::string& out, const Permissions& p);
};
template <>
struct Diagnostic<Color> {
  static void write(std::string& out, const Color& c);
};
template <>
struct Diagnostic<EmojiRef> {
  static void write(std::string& out, const EmojiRef& e);
};
template <>
struct Diagnostic<Bytes> {
  static void write(std::string& out, const Bytes& b);
};
template <>
struct Diagnostic<SoundMap> {
  static void write(std::string& out, const SoundMap& m);
};
template <>
struct Diagnostic<Plaintext> {
  static void write(std::string& out, const Plaintext& p) { wire::append_quoted(out, p.text); }
};
// The data is a plain byte vector, so it prints as a list of numbers such as "[1, 255]", unlike
// Bytes, which prints its length.
template <>
struct Diagnostic<MlsCiphertext> {
  static void write(std::string& out, const MlsCiphertext& c) { write_diagnostic(out, c.data); }
};

// Unit enumerations: the CamelCase variant name ("VoiceJoin").
template <class E>
struct Diagnostic<E, std::enable_if_t<wire::IsUnitEnum<E>>> {
  static void write(std::string& out, E e) { out += wire::camel_case(wire::wire_name(e)); }
};

namespace detail {
// Keeps what follows the last "::", so "FileUsage::Avatar" becomes "Avatar"; a name without it is
// returned whole. The result is a view into the argument.
inline std::string_view short_name(std::string_view name) {
  auto pos = name.rfind("::");
  return pos == std::string_view::npos ? name : name.substr(pos + 2);
}

// Walks the field tuple of the record's description in order. A flattened part, which has no key
// of its own in the JSON, is shown nested under flatten_name: a ChannelInfo starts "ChannelInfo {
// channel: Channel { id: ".
template <class R>
void write_record_fields(std::string& out, const R& r, std::string_view display_name) {
  using D = wire::Record<R>;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;
  out += display_name;
  bool first = true;
  // The opening brace is written with the first field, so a record without fields prints as its
  // bare name; the last line closes the brace under the same condition.
  auto sep = [&] {
    out += first ? " { " : ", ";
    first = false;
  };
  auto flat = [&] {
    if constexpr (requires { D::flatten; }) {
      sep();
      out += D::flatten_name;
      out += ": ";
      write_diagnostic(out, r.*(D::flatten));
    }
  };
  // The fold over the comma operator runs left to right, which is what keeps the fields in
  // declared order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (requires { D::flatten_at; }) {
            if (D::flatten_at == I) flat();
          }
          const auto& fd = std::get<I>(D::fields);
          sep();
          out += fd.name;
          out += ": ";
          write_diagnostic(out, r.*(fd.ptr));
        }(),
        ...);
  }(std::make_index_sequence<N>{});
  // A flattened part placed after the last own field is not met in the loop. VoiceStateEntry has
  // one field and flatten_at 1, so its state is written here.
  if constexpr (requires { D::flatten_at; }) {
    if (D::flatten_at >= N) flat();
  }
  out += first ? "" : " }";
}

// The alternative's index picks its name, so the names must stand in the order of the variant's
// alternatives. A record alternative is printed under the variant name, not its own record name; a
// unit one is the name alone; others get parentheses, as in Plaintext("hi").
template <class E, class Names>
void write_variant(std::string& out, const E& e, const Names& names) {
  const auto& v = wire::as_variant(e);
  std::string name = wire::camel_case(names[v.index()]);
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (wire::is_unit_variant<A>) {
          out += name;
        } else if constexpr (wire::IsRecord<A>) {
          write_record_fields(out, alt, name);
        } else {
          out += name;
          out += '(';
          write_diagnostic(out, alt);
          out += ')';
        }
      },
      v);
}
}  // namespace detail

// Every described record without a specialisation of its own lands here, under its name with
// qualifiers removed.
template <class R>
struct Diagnostic<R, std::enable_if_t<wire::IsRecord<R>>> {
  static void write(std::string& out, const R& r) {
    detail::write_record_fields(out, r, detail::short_name(wire::Record<R>::name));
  }
};
// Differs from the adjacently tagged form below only in which description the variant names come
// from; the tagging style does not show in the text.
template <class E>
struct Diagnostic<E, std::enable_if_t<wire::IsInternallyTagged<E>>> {
  static void write(std::string& out, const E& e) { detail::write_variant(out, e, wire::InternallyTagged<E>::variants); }
};
template <class E>
struct Diagnostic<E, std::enable_if_t<wire::IsAdjacentlyTagged<E>>> {
  static void write(std::string& out, const E& e) { detail::write_variant(out, e, wire::AdjacentlyTagged<E>::variants); }
};

}  // namespace orvanta
