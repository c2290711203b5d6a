// Tagged enums (internally and adjacently tagged variants) and unit
// enumerations; see decode.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "sdk/wire/record_codec.hpp"

namespace orvanta::wire {

// ---------------------------------------------------------------- tagged enums

// Base of the alternatives that hold nothing (e.g. `OverrideTarget` everyone).
struct UnitVariant {
  // An alternative that defaults its own comparison needs one in this base. With no data to
  // compare, two values are equal.
  bool operator==(const UnitVariant&) const = default;
};

// A specialization supplies `name`, `tag` and `variants`. variants[i] is the wire name of
// alternative i, so both lists must be kept in the same order; the size check in the codec does
// not notice a swap.
template <class E>
struct InternallyTagged;
// Needs the same members as InternallyTagged and also `content`, the name of the member that holds
// the alternative's value.
template <class E>
struct AdjacentlyTagged;
// Supplies `name` and `variants`. The enumerators must count up from 0 in the order of the names,
// because the codec casts the index to E.
template <class E>
struct UnitEnum;

// These let E be a class derived from std::variant: argument deduction finds the base, which
// std::variant_size does not do when given E itself.
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
// The call is not evaluated; it serves to name the std::variant behind E, without reference or
// const.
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
      // The tag may follow the members it governs, so all others are buffered and decoded once "}"
      // is read. This holds even when the tag comes first, so a member that does not fit its
      // alternative is reported with the reader already past the object.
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
      // The tag is element 0 of the array form, so an empty array counts as a missing tag and not
      // as a wrong length.
      if (!more) return r.fail(texts::missing_field(D::tag));
      if (!read_identifier(r, D::variants, index)) return false;
      BufferedValue::Array rest;
      for (;;) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        rest.emplace_back();
        if (!read_buffered(r, rest.back())) return false;
      }
      // rest begins after the tag: for an array of a tag, 1 and 2, member 0 of the alternative is
      // decoded from 1.
      return variant_from_array(index, rest, out, r.failure_slot());
    }
    return r.invalid_type_next(expectation());
  }

  static bool from(const BufferedValue& v, E& out, Failure& f) {
    std::size_t index = 0;
    if (v.kind() == BufferedValue::Kind::Object) {
      bool has_tag = false;
      // Pointers into v are enough here, since v outlives the decoding below; the direct path has
      // to own its members instead.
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
      // The empty case has returned above, so subspan(1) is valid. With the tag alone it is empty,
      // and the marks of the record decide whether that is enough.
      return variant_from_array(index, std::span<const BufferedValue>(a).subspan(1), out, f);
    }
    return fail_type(v, expectation(), f);
  }

 private:
  template <class It>
  static bool variant_from_members(std::size_t index, It b, It e, E& out, Failure& f) {
    return detail::with_alternative<E>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      // emplace discards what out held and constructs the chosen alternative afresh. If decoding
      // then fails, out is left with this alternative, possibly partly filled.
      auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
      if constexpr (is_unit_variant<A>) {
        (void)alt;
        // Members besides the tag are ignored for an alternative that holds nothing, so they do
        // not make it fail.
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
        // The lengths in the failure texts of from_array do not count the tag, because rest does
        // not contain it.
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
  // The answer travels back as dispatch's result, so false means an alternative with content and
  // not a failure.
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
      // Holds the content when it comes before the tag and its type is still unknown. With the tag
      // first, the content is decoded straight from the text and this stays unused.
      BufferedValue pending;
      for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        if (same_name(key, D::tag)) {
          if (has_tag) return r.fail(texts::duplicate_field(D::tag));
          if (!read_variant_name(r, D::variants, "variant identifier", index)) return false;
          has_tag = true;
          // The content came first and has been waiting for the index. Whichever of the two
          // members comes second starts the decoding, so it happens once.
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
      // An alternative that holds nothing may leave the content out, and out must then be set
      // here, as no content step has done it. When content is present, even null, it has already
      // been set.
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
      // The array form needs both elements, also for an alternative that holds nothing: the name
      // alone fails with length 1, while the name followed by null is accepted.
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
      // Points at the content inside v and doubles as the flag that it was found, where the direct
      // path needs has_content and pending.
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
      // Ensures that a[0] and a[1] exist.
      if (a.size() < 2) return f.fail(texts::invalid_length(a.size(), expectation()));
      std::size_t index = 0;
      if (!identifier_from(a[0], D::variants, index, f)) return false;
      if (!content_from(index, a[1], out, f)) return false;
      // Tested last, so a bad name or content is reported ahead of the surplus. Three elements
      // fail here with length 3, while the direct path fails in end_array_strict().
      if (a.size() > 2) return f.fail(texts::invalid_length(a.size(), texts::elements_in_sequence(2)));
      return true;
    }
    return fail_type(v, expectation(), f);
  }

 private:
  // Expects an index that is_unit() has accepted. The result of the dispatch is dropped because
  // the lambda cannot report a failure.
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
        // peek() leaves the null unread, so read_null() has to consume it before the reader can go
        // on to the next separator. Other values fail with the name of the variant in the text.
        if (r.peek() == Token::Null) return r.read_null();
        return r.invalid_type_next(unit_expectation(index));
      } else {
        // Goes through Codec<A> and not RecordCodec<A> as in InternalCodec: the content stands as
        // a value of its own, so the alternative need not be a record.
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
    // Runs after the name was recognized, so out keeps its value on failure. The third name in the
    // list gives index 2 and thus the enumerator with value 2.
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

// The three concepts look at different templates. A type should specialize just one of them, since
// a type that satisfies two would match two Codec specializations and the choice would be
// ambiguous.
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
  // The reverse of the cast in UnitEnumCodec. The value serves as the index, so it must be one of
  // the listed enumerators.
  return UnitEnum<E>::variants[static_cast<std::size_t>(e)];
}

}  // namespace orvanta::wire
