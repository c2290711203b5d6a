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
// is written as null), adjacently tagged enums ({"tag":"name","content":v},
// a unit variant without content) and unit enums ("name"). A record member
// described with its own codec C is written by `Encode<C>`.
#pragma once

#include <charconv>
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

// Appends `s` as a JSON string, quotation marks included.
inline void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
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
    Encode<T>::write(*this, v);
    return *this;
  }
  template <class T>
  [[gnu::always_inline]] JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // An array of `list`, each element written by `each(element)`.
  template <class List, class Fn>
  JsonWriter& array(const List& list, Fn&& each) {
    begin_array();
    for (const auto& e : list) each(e);
    return end_array();
  }

 private:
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
};

template <class U>
struct Encode<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static void write(JsonWriter& w, U v) { w.u64(v); }
};

template <>
struct Encode<std::string> {
  static void write(JsonWriter& w, std::string_view v) { w.string(v); }
};
template <>
struct Encode<std::string_view> : Encode<std::string> {};

template <>
struct Encode<Base64Codec> {
  static void write(JsonWriter& w, const std::vector<std::uint8_t>& v) { w.base64(v); }
};

template <class T>
struct Encode<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      Encode<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Encode<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Encode<T>::write(w, e);
    w.end_array();
  }
};

// ---------------------------------------------------------------- records

// The encoder of one described member: its type's own, or that of the codec
// the description names.
template <class F>
using FieldEncode = std::conditional_t<std::is_same_v<typename F::codec, Codec<typename F::value_type>>,
                                       Encode<typename F::value_type>, Encode<typename F::codec>>;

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

 private:
  template <std::size_t I>
  static void one(JsonWriter& w, const R& v) {
    if constexpr (kFlatten && I == kFlattenAt) flattened(w, v);
    const auto& fd = std::get<I>(D::fields);
    w.key(fd.name);
    FieldEncode<std::remove_cvref_t<decltype(fd)>>::write(w, v.*(fd.ptr));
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

template <class R>
struct Encode<R, std::enable_if_t<IsRecord<R>>> : RecordEncode<R> {};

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
            Encode<A>::write(w, alt);
          }
        },
        v);
    w.end_object();
  }
};

template <class E>
struct Encode<E, std::enable_if_t<IsAdjacentlyTagged<E>>> : AdjacentEncode<E> {};

template <class E>
struct Encode<E, std::enable_if_t<IsUnitEnum<E>>> {
  static void write(JsonWriter& w, E e) { w.name(wire_name(e)); }
};

}  // namespace orvanta::wire
