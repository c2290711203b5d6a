// The JSON writer: compact output appended to one caller-owned string, with
// no allocation of its own per value. The counterpart of the reader in
// reader.hpp, and driven by the same record descriptions (decode.hpp) where
// it writes records.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().member("id", 7u).key("names").value(names).end_object();
//
// The writer places the "," between members and elements itself: a value
// after another value, or a key after a member, is preceded by one. Keys
// given to `key` and `member` are the program's own constant names and are
// written as they are; `escaped_key` escapes a key taken from data.
//
// Most members cost one append: a key given as a string literal or taken
// from a record description is quoted where it is compiled, and a value of
// bounded length (numbers, flags, names, small records and tagged values,
// short texts without escapes) is put after it in a buffer on the stack;
// `members` does the same for a run of members. Longer texts are appended
// in runs between their escapes.
//
// Texts escape only the quotation mark, the backslash and the control
// characters (\b \t \n \f \r, else \u00xx). Every other byte, "/", DEL and
// non-ASCII bytes included, is copied unchanged, so UTF-8 passes through and
// invalid UTF-8 is written as it came.
//
// Values of a type T are written by `Encode<T>::write(JsonWriter&, const T&)`;
// encoders exist for bool, the unsigned integers, std::string and
// std::string_view, std::optional (none = null), std::vector (an array), and,
// through their descriptions, for records (object form, members in their
// described order, flattened records inline; an optional member that is none
// is written as null, one marked Omitted is left out, one marked Sparse
// is left out while empty or false), adjacently tagged
// enums ({"tag":"name","content":v}, a unit variant without content),
// internally tagged enums ({"tag":"name", the alternative's members...}) and
// unit enums ("name"). A record member
// described with its own codec C is written by `Encode<C>`.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/wire/base64.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::wire {

namespace detail {
// Bytes a JSON text cannot hold as they are: the control characters, the
// quotation mark and the backslash.
inline constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();
inline bool needs_escape(char c) { return kNeedsEscape[static_cast<unsigned char>(c)]; }
}  // namespace detail

// Appends `s` as a JSON string, quotation marks included. Runs of bytes that
// need no escape are appended whole.
inline void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!detail::needs_escape(s[i])) continue;
    const auto ch = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Appends a finite double in the shortest form that reads back to the same
// value, laid out as the settings files write numbers: 1.0, 0.25, 1e+16,
// 1e-05, -0.0. Not-a-number and the infinities have no JSON form: null.
void append_json_double(std::string& out, double v);

class JsonWriter;

template <class T, class Enable = void>
struct Encode;

// An encoder of values of bounded length may also write a value straight into
// a caller's buffer: at most `kMaxChars` bytes, by `put(p, v)` returning the
// end. One that can do so only for some values (short texts without escapes)
// has `try_put(p, v)` instead, returning null when it cannot. The writer then
// appends the separator, the key and the value at once.
template <class E, class V>
concept BoundedEncoder = requires(char* p, const V& v) {
  { E::put(p, v) } -> std::same_as<char*>;
  { E::kMaxChars } -> std::convertible_to<std::size_t>;
};
template <class E, class V>
concept ShortEncoder = requires(char* p, const V& v) {
  { E::try_put(p, v) } -> std::same_as<char*>;
  { E::kMaxChars } -> std::convertible_to<std::size_t>;
};
template <class T>
concept Bounded = BoundedEncoder<Encode<T>, T>;

// `,"k":` for a constant name of `N` bytes.
template <std::size_t N>
constexpr std::array<char, N + 4> quoted_key(std::string_view k) {
  std::array<char, N + 4> a{};
  a[0] = ',';
  a[1] = '"';
  for (std::size_t i = 0; i < N; ++i) a[i + 2] = k[i];
  a[N + 2] = '"';
  a[N + 3] = ':';
  return a;
}

// One member of a run given to `JsonWriter::members`: a key written in the
// program (a string literal) and its value.
template <std::size_t N, class T>
struct Entry {
  const char (&key)[N];
  const T& value;
};
template <std::size_t N, class T>
Entry<N, T> entry(const char (&key)[N], const T& value) {
  return {key, value};
}

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // The buffer written to.
  std::string& text() { return out_; }

  JsonWriter& begin_object() {
    open('{');
    return *this;
  }
  JsonWriter& end_object() {
    close('}');
    return *this;
  }
  JsonWriter& begin_array() {
    open('[');
    return *this;
  }
  JsonWriter& end_array() {
    close(']');
    return *this;
  }

  // `"k":` for a constant name (written unescaped).
  [[gnu::always_inline]] JsonWriter& key(std::string_view k) {
    quoted(k, true);
    need_comma_ = false;
    return *this;
  }
  // `"k":` for a name taken from data (escaped like a text).
  JsonWriter& escaped_key(std::string_view k) {
    if (need_comma_) out_.push_back(',');
    append_json_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
  }
  // `"123":` — an object keyed by numbers.
  JsonWriter& number_key(std::uint64_t k) {
    if (need_comma_) out_.push_back(',');
    out_.push_back('"');
    append_u64(k);
    out_.append("\":", 2);
    need_comma_ = false;
    return *this;
  }

  JsonWriter& null() { return raw("null"); }
  JsonWriter& boolean(bool v) { return raw(v ? std::string_view("true") : std::string_view("false")); }
  JsonWriter& u64(std::uint64_t v) {
    char buf[24];
    char* p = buf;
    if (need_comma_) *p++ = ',';
    need_comma_ = true;
    auto r = std::to_chars(p, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  JsonWriter& i64(std::int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  JsonWriter& f64(double v) {
    separate();
    append_json_double(out_, v);
    return *this;
  }
  JsonWriter& string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    return *this;
  }
  // A text written as it is between quotation marks: for constant names
  // that need no escaping.
  JsonWriter& name(std::string_view s) {
    quoted(s, false);
    need_comma_ = true;
    return *this;
  }
  // Bytes as a base64 text.
  JsonWriter& base64(const std::vector<std::uint8_t>& bytes) { return name(base64_encode(bytes)); }
  // One complete JSON value written earlier.
  JsonWriter& raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
  }
  // One or more complete members (`"k":v,...`) written earlier, placed in
  // the object being written.
  JsonWriter& raw_members(std::string_view members) { return raw(members); }

  template <class T>
  JsonWriter& value(const T& v) {
    return encoded<Encode<T>>(v);
  }
  template <class T>
  [[gnu::always_inline]] JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // The same for a name written in the program (a string literal): the key
  // is quoted where it is compiled and appended with the value.
  template <std::size_t N>
  [[gnu::always_inline]] JsonWriter& key(const char (&k)[N]) {
    char buf[N + 3];
    literal_key(buf, k);
    const std::size_t skip = need_comma_ ? 0 : 1;
    out_.append(buf + skip, N + 3 - skip);
    need_comma_ = false;
    return *this;
  }
  template <std::size_t N, class T>
  [[gnu::always_inline]] JsonWriter& member(const char (&k)[N], const T& v) {
    char buf[N + 3];
    literal_key(buf, k);
    return keyed<Encode<T>, N + 3>(buf, v);
  }

  // A run of members, `members(entry("a", x), entry("b", y))`: put together
  // and appended at once when every value is short, else one by one.
  template <std::size_t... N, class... T>
  JsonWriter& members(const Entry<N, T>&... e) {
    if constexpr (((BoundedEncoder<Encode<T>, T> || ShortEncoder<Encode<T>, T>) && ...)) {
      char buf[((N + 3 + Encode<T>::kMaxChars) + ...)];
      char* p = buf;
      const bool whole = ((p = put_entry(p, e)) && ...);
      if (whole) {
        const std::size_t skip = need_comma_ ? 0 : 1;
        out_.append(buf + skip, static_cast<std::size_t>(p - buf) - skip);
        need_comma_ = true;
        return *this;
      }
    }
    (member(e.key, e.value), ...);
    return *this;
  }

  // A value written by encoder E, with the separator if one is due.
  template <class E, class V>
  [[gnu::always_inline]] JsonWriter& encoded(const V& v) {
    if constexpr (BoundedEncoder<E, V> || ShortEncoder<E, V>) {
      char buf[1 + E::kMaxChars];
      buf[0] = ',';
      char* end = put<E>(buf + 1, v);
      if (end) {
        const std::size_t skip = need_comma_ ? 0 : 1;
        out_.append(buf + skip, static_cast<std::size_t>(end - buf) - skip);
        need_comma_ = true;
        return *this;
      }
    }
    E::write(*this, v);
    return *this;
  }
  // One member whose key `comma_key` (K bytes, `,"k":`) is already quoted,
  // its value written by encoder E.
  template <class E, std::size_t K, class V>
  [[gnu::always_inline]] JsonWriter& keyed(const char* comma_key, const V& v) {
    const std::size_t skip = need_comma_ ? 0 : 1;
    if constexpr (BoundedEncoder<E, V> || ShortEncoder<E, V>) {
      char buf[K + E::kMaxChars];
      std::memcpy(buf, comma_key, K);
      char* end = put<E>(buf + K, v);
      if (end) {
        out_.append(buf + skip, static_cast<std::size_t>(end - buf) - skip);
        need_comma_ = true;
        return *this;
      }
    }
    out_.append(comma_key + skip, K - skip);
    need_comma_ = false;
    E::write(*this, v);
    return *this;
  }
  // An array of `list`, each element written by `each(element)`.
  template <class List, class Fn>
  JsonWriter& array(const List& list, Fn&& each) {
    begin_array();
    for (const auto& e : list) each(e);
    return end_array();
  }

 private:
  template <class E, class V>
  [[gnu::always_inline]] static char* put(char* p, const V& v) {
    if constexpr (BoundedEncoder<E, V>)
      return E::put(p, v);
    else
      return E::try_put(p, v);
  }
  template <std::size_t N, class T>
  [[gnu::always_inline]] static char* put_entry(char* p, const Entry<N, T>& e) {
    literal_key(p, e.key);
    return put<Encode<T>>(p + N + 3, e.value);
  }
  template <std::size_t N>
  [[gnu::always_inline]] static void literal_key(char* buf, const char (&k)[N]) {
    buf[0] = ',';
    buf[1] = '"';
    std::memcpy(buf + 2, k, N - 1);
    buf[N + 1] = '"';
    buf[N + 2] = ':';
  }
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char c) {
    if (need_comma_) out_.push_back(',');
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }
  // The separator if one is due, then `"s"` and, for a key, the colon:
  // put together first and appended at once, as most are short constant
  // names.
  [[gnu::always_inline]] void quoted(std::string_view s, bool colon) {
    if (s.size() > kShortKey) {
      if (need_comma_) out_.push_back(',');
      out_.push_back('"');
      out_.append(s);
      out_.append("\":", colon ? 2 : 1);
      return;
    }
    char buf[kShortKey + 4];
    char* p = buf;
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (colon) *p++ = ':';
    out_.append(buf, static_cast<std::size_t>(p - buf));
  }
  void append_u64(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  static constexpr std::size_t kShortKey = 60;

  std::string& out_;
  bool need_comma_ = false;
};

// ---------------------------------------------------------------- leaf encoders

template <>
struct Encode<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static constexpr std::size_t kMaxChars = 5;
  static char* put(char* p, bool v) {
    if (v) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  }
};

// A number's digits, for the encoders of number-like values.
inline char* put_u64(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }
// `"name"` for a constant name that needs no escaping.
inline char* put_name(char* p, std::string_view name) {
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  return p;
}

template <class U>
struct Encode<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static void write(JsonWriter& w, U v) { w.u64(v); }
  static constexpr std::size_t kMaxChars = 20;
  static char* put(char* p, U v) { return put_u64(p, v); }
};

template <>
struct Encode<std::string> {
  static void write(JsonWriter& w, std::string_view v) { w.string(v); }
  // Texts this short without a byte to escape are put whole.
  static constexpr std::size_t kShort = 48;
  static constexpr std::size_t kMaxChars = kShort + 2;
  static char* try_put(char* p, std::string_view v) {
    if (v.size() > kShort) return nullptr;
    for (char c : v)
      if (detail::needs_escape(c)) return nullptr;
    return put_name(p, v);
  }
};
template <>
struct Encode<std::string_view> : Encode<std::string> {};

template <>
struct Encode<Base64Codec> {
  static void write(JsonWriter& w, const std::vector<std::uint8_t>& v) { w.base64(v); }
};

namespace detail {
inline char* put_null(char* p) {
  std::memcpy(p, "null", 4);
  return p + 4;
}
// An optional's put: null, or the value's own.
template <class T, class Enable = void>
struct OptionalPut {};
template <class T>
struct OptionalPut<T, std::enable_if_t<Bounded<T>>> {
  static constexpr std::size_t kMaxChars = std::max<std::size_t>(4, Encode<T>::kMaxChars);
  static char* put(char* p, const std::optional<T>& v) { return v ? Encode<T>::put(p, *v) : put_null(p); }
};
template <class T>
struct OptionalPut<T, std::enable_if_t<!Bounded<T> && ShortEncoder<Encode<T>, T>>> {
  static constexpr std::size_t kMaxChars = std::max<std::size_t>(4, Encode<T>::kMaxChars);
  static char* try_put(char* p, const std::optional<T>& v) { return v ? Encode<T>::try_put(p, *v) : put_null(p); }
};
}  // namespace detail

template <class T>
struct Encode<std::optional<T>> : detail::OptionalPut<T> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      w.value(*v);
    else
      w.null();
  }
};

template <class T>
struct Encode<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) w.value(e);
    w.end_array();
  }
};

// ---------------------------------------------------------------- records

// The encoder of one described member: its type's own, or that of the codec
// the description names.
template <class F>
using FieldEncode = std::conditional_t<std::is_same_v<typename F::codec, Codec<typename F::value_type>>,
                                       Encode<typename F::value_type>, Encode<typename F::codec>>;

// `,"name":` for member I of record R, quoted where it is compiled.
template <class R, std::size_t I>
struct FieldKey {
  static constexpr std::string_view name = std::get<I>(Record<R>::fields).name;
  static constexpr auto text = quoted_key<name.size()>(name);
};

template <class R>
struct RecordEncode {
  using D = Record<R>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;
  static constexpr bool kFlatten = requires { D::flatten; };
  // Where the flattened record's members stand among the record's own
  // (first unless the description places them).
  static constexpr std::size_t kFlattenAt = [] {
    if constexpr (requires { D::flatten_at; }) return static_cast<std::size_t>(D::flatten_at);
    else return std::size_t{0};
  }();

  static void write(JsonWriter& w, const R& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, into an object the caller is writing.
  static void write_members(JsonWriter& w, const R& v) {
    members_from(w, v, std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  using Field = std::remove_cvref_t<decltype(std::get<I>(D::fields))>;

 private:
  template <std::size_t I>
  [[gnu::always_inline]] static void one(JsonWriter& w, const R& v) {
    if constexpr (kFlatten && I == kFlattenAt) flattened(w, v);
    using K = FieldKey<R, I>;
    const auto& member = v.*(std::get<I>(D::fields).ptr);
    if constexpr (std::get<I>(D::fields).mark == Mark::Omitted) {
      using Inner = typename std::remove_cvref_t<decltype(member)>::value_type;
      if (member) w.keyed<Encode<Inner>, K::text.size()>(K::text.data(), *member);
    } else if constexpr (std::get<I>(D::fields).mark == Mark::Sparse) {
      if (!is_empty_value(member)) w.keyed<FieldEncode<Field<I>>, K::text.size()>(K::text.data(), member);
    } else {
      w.keyed<FieldEncode<Field<I>>, K::text.size()>(K::text.data(), member);
    }
  }
  template <class T>
  static bool is_empty_value(const T& member) {
    if constexpr (requires { member.empty(); })
      return member.empty();
    else
      return member == T{};
  }
  template <std::size_t... I>
  static void members_from(JsonWriter& w, const R& v, std::index_sequence<I...>) {
    (one<I>(w, v), ...);
    if constexpr (kFlatten && kFlattenAt >= N) flattened(w, v);
  }
  static void flattened(JsonWriter& w, const R& v) {
    const auto& inner = v.*(D::flatten);
    RecordEncode<std::remove_cvref_t<decltype(inner)>>::write_members(w, inner);
  }
};

// A record without a flattened one whose members are all of bounded length
// is put whole: `{"a":1,"b":"x"}`.
template <class R, class Enable = void>
struct RecordPut {};
template <class R>
struct RecordPut<R, std::enable_if_t<!RecordEncode<R>::kFlatten>> {
  using RE = RecordEncode<R>;
  template <std::size_t I>
  using FE = FieldEncode<typename RE::template Field<I>>;
  template <std::size_t I>
  using FV = typename RE::template Field<I>::value_type;

  template <std::size_t... I>
  static constexpr bool all_bounded(std::index_sequence<I...>) {
    return ((BoundedEncoder<FE<I>, FV<I>> && std::get<I>(Record<R>::fields).mark != Mark::Omitted &&
             std::get<I>(Record<R>::fields).mark != Mark::Sparse) &&
            ...);
  }
  static constexpr bool kBounded = all_bounded(std::make_index_sequence<RE::N>{});

  template <std::size_t... I>
  static constexpr std::size_t max_chars(std::index_sequence<I...>) {
    if constexpr (kBounded)
      return 1 + ((FieldKey<R, I>::text.size() + FE<I>::kMaxChars) + ...);
    else
      return 0;
  }
  static constexpr std::size_t kMaxChars = max_chars(std::make_index_sequence<RE::N>{});

  template <std::size_t... I>
  static char* put_members(char* p, const R& v, std::index_sequence<I...>) {
    ((std::memcpy(p, FieldKey<R, I>::text.data() + (I == 0), FieldKey<R, I>::text.size() - (I == 0)),
      p += FieldKey<R, I>::text.size() - (I == 0),
      p = FE<I>::put(p, v.*(std::get<I>(Record<R>::fields).ptr))),
     ...);
    return p;
  }
  static char* put(char* p, const R& v)
    requires kBounded
  {
    *p++ = '{';
    p = put_members(p, v, std::make_index_sequence<RE::N>{});
    *p++ = '}';
    return p;
  }
};

template <class R>
struct Encode<R, std::enable_if_t<IsRecord<R>>> : RecordEncode<R>, RecordPut<R> {};

// ---------------------------------------------------------------- tagged enums

template <class E>
struct AdjacentEncode {
  using D = AdjacentlyTagged<E>;
  using V = variant_of<E>;

  static void write(JsonWriter& w, const E& e) {
    const V& v = e;
    w.begin_object().key(D::tag).name(D::variants[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!is_unit_variant<A>) {
            w.key(D::content);
            w.value(alt);
          }
        },
        v);
    w.end_object();
  }
};

// Put whole when every variant's content is of bounded length:
// `{"type":"name","id":7}`.
template <class E>
struct AdjacentPut {
  using D = AdjacentlyTagged<E>;
  using V = variant_of<E>;

  template <class A>
  static constexpr std::size_t content_chars() {
    if constexpr (is_unit_variant<A>)
      return 0;
    else if constexpr (Bounded<A>)
      return Encode<A>::kMaxChars;
    else
      return static_cast<std::size_t>(-1);
  }
  template <std::size_t... I>
  static constexpr std::size_t max_content(std::index_sequence<I...>) {
    return std::max({content_chars<std::variant_alternative_t<I, V>>()...});
  }
  static constexpr std::size_t kMaxContent = max_content(std::make_index_sequence<std::variant_size_v<V>>{});
  static constexpr bool kBounded = kMaxContent != static_cast<std::size_t>(-1);
  static constexpr auto kTag = quoted_key<D::tag.size()>(D::tag);
  static constexpr auto kContent = quoted_key<D::content.size()>(D::content);
  static constexpr std::size_t kMaxName = [] {
    std::size_t n = 0;
    for (std::string_view name : D::variants) n = std::max(n, name.size());
    return n;
  }();
  static constexpr std::size_t kMaxChars = kBounded ? kTag.size() + kMaxName + 2 + kContent.size() + kMaxContent + 1 : 0;

  static char* put(char* p, const E& e)
    requires kBounded
  {
    const V& v = e;
    std::memcpy(p, kTag.data(), kTag.size());
    *p = '{';
    p = put_name(p + kTag.size(), D::variants[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!is_unit_variant<A>) {
            std::memcpy(p, kContent.data(), kContent.size());
            p = Encode<A>::put(p + kContent.size(), alt);
          }
        },
        v);
    *p++ = '}';
    return p;
  }
};

template <class E>
struct Encode<E, std::enable_if_t<IsAdjacentlyTagged<E>>> : AdjacentEncode<E>, AdjacentPut<E> {};

// `{"type":"name",...}`: the tag, then the alternative's own members.
template <class E>
struct Encode<E, std::enable_if_t<IsInternallyTagged<E>>> {
  using D = InternallyTagged<E>;

  static void write(JsonWriter& w, const E& e) {
    const variant_of<E>& v = e;
    w.begin_object().key(D::tag).name(D::variants[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!is_unit_variant<A>) RecordEncode<A>::write_members(w, alt);
        },
        v);
    w.end_object();
  }
};

template <class E>
struct Encode<E, std::enable_if_t<IsUnitEnum<E>>> {
  static void write(JsonWriter& w, E e) { w.name(wire_name(e)); }
  static constexpr std::size_t kMaxChars = [] {
    std::size_t n = 0;
    for (std::string_view name : UnitEnum<E>::variants) n = std::max(n, name.size());
    return n + 2;
  }();
  static char* put(char* p, E e) { return put_name(p, wire_name(e)); }
};

}  // namespace orvanta::wire
