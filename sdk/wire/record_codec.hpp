// Records of named fields, described once (`Record<R>`) and decoded on both
// paths in object and array form; see decode.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sdk/wire/leaf_codecs.hpp"

namespace orvanta::wire {

// ---------------------------------------------------------------- records

// Omitted: read as Optional (and may be left off the end of the array
// form, as Defaulted may); written only when it holds a value.
// Sparse: read as Defaulted; written only when it is not its type's empty
// value (a list with elements, true).
enum class Mark : std::uint8_t { Required, Optional, Defaulted, Omitted, Sparse };

// Ties one wire name to one data member of R. The codec is a type parameter and not a stored
// value, so the descriptors of a record differ in type and are kept in a tuple; code that has a
// run-time index reaches them through detail::dispatch.
template <class R, class T, class C>
struct FieldDesc {
  std::string_view name;
  T R::*ptr;
  Mark mark;
  using codec = C;
  using record_type = R;
  using value_type = T;
};

// Left as void, C selects Codec<T>; a caller names it when the member needs another codec. R and T
// are deduced from the member pointer.
template <class C = void, class R, class T>
constexpr auto field(std::string_view name, T R::*ptr, Mark mark = Mark::Required) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  return FieldDesc<R, T, Cd>{name, ptr, mark};
}

// A record opts in by specializing this with `name` and the tuple `fields`, and may add `flatten`,
// `object_only` or `struct_variant`. The order of `fields` is also the element order of the array
// form.
template <class R>
struct Record;

template <class R>
concept IsRecord = requires {
  Record<R>::name;
  Record<R>::fields;
};

namespace detail {
// The two overloads let from_members walk the entries of a buffered object as well as a list of
// pointers picked from one. Both return a reference to the existing member, so the source must
// outlive the walk.
inline const BufferedMember& member_of(const BufferedMember& m) { return m; }
inline const BufferedMember& member_of(const BufferedMember* m) { return *m; }

// Turns a run-time index into a compile-time one. The comma expression yields true after the call
// whatever fn returned, which ends the fold, while ok carries fn's result. With index 2 of 4, fn
// runs once with constant 2, and 3 is not compared. An index beyond the sequence calls nothing and
// returns false without a failure text.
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
  // The decoders note the members they have found in a 64-bit mask, one bit per index.
  static_assert(N <= 64, "a record has at most 64 members");
  static constexpr bool kVariant = [] {
    if constexpr (requires { D::struct_variant; }) return static_cast<bool>(D::struct_variant);
    else return false;
  }();
  static constexpr bool kFlatten = requires { D::flatten; };
  // A record with `flatten` has no array form whatever `object_only` says. Without it, the form is
  // on unless `object_only` is true.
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
  // Names and marks are copied out of the tuple because std::get needs a constant index, while the
  // loops below index at run time.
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
    // With members a, b, c, finding b at 1 gives hint 2, so a following c costs one comparison.
    // After the last member the hint equals N, hence the range test. A miss falls back to the full
    // scan, so members in another order are still found.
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
          // Keeps the address and not a copy; the member stays in the caller's range. A name that
          // neither record knows is dropped.
          if (Inner::find(m.name) >= 0) kept.push_back(&m);
        }
        continue;
      }
      // The shift binds tighter than &, so this tests bit i: with i = 2 and seen = 0b101 the
      // result is 1, a repeat. It comes before from_field, so the second value is not decoded.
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
    // Tested after the members, so a bad element among the first N is reported ahead of the excess
    // length.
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
      // The mark was taken before "{" was consumed, so this also restores the nesting depth and
      // the exact route can enter the object again.
      r.rewind(start);
      // Drops what the first attempt stored, so that the exact route starts from default values.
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
            // The name is copied before the value is read, because key may point into the reader's
            // scratch text, which the next string can overwrite.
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
      // "]" is already consumed here, so end_array_strict() must not run on this path.
      if (!more) return array_short(i, r.failure_slot());
      if (!read_field(i, r, out)) return false;
    }
    return r.end_array_strict();
  }

  // Failed is final, as the exact route would fail as well. Retry means that a flattened member is
  // bad or repeated, while an outer member further on may still hold the failure that has to be
  // reported first.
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

  // Finds the codec of the flattened record from the type of the member pointer; member_type is
  // used for deduction and has no body. Without `flatten`, Inner is void, so code that uses it
  // must sit behind kFlatten or in a function reached from there, such as read_object_eager.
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

  // i is the number of elements present. An Optional member needs its element here, although the
  // object form may omit it. With the marks Required, Defaulted, Required and one element, index 1
  // is passed over and index 2 fails with length 2. On success the members left off keep what the
  // record already held.
  static bool array_short(std::size_t i, Failure& f) {
    for (std::size_t j = i; j < N; ++j)
      if (kMarks[j] != Mark::Defaulted && kMarks[j] != Mark::Omitted && kMarks[j] != Mark::Sparse)
        return f.fail(texts::invalid_length(j, texts::with_elements(expectation(), N)));
    return true;
  }

  // Each member has its own codec type, so the lambda is instantiated once per index and dispatch
  // picks the instance. i must be below N.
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

}  // namespace orvanta::wire
