// The strict JSON reader: a pull reader over one JSON text, without a
// document tree. Decoders walk the text with it (the direct path) and read
// values into `BufferedValue`s where they must (the buffered path).
//
// Every operation returns false on failure and leaves the text in `failure()`;
// `position()` then tells where the reader stopped. Strings must be valid
// UTF-8; arrays and objects may nest at most `kMaxDepth` levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/wire/error.hpp"

// The reader's per-byte helpers must inline into the decoders: a call per
// token costs more than the work it does.
#define ORVANTA_WIRE_INLINE [[gnu::always_inline]] inline

namespace orvanta::wire {

inline constexpr int kMaxDepth = 128;

// A JSON number, classified when it is read: an integer without sign that
// fits 64 bits is unsigned, an integer with "-" from -2^63 to -1 is signed,
// everything else ("-0", fractions, exponents, integers out of range) is a
// 64-bit floating-point number.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
  std::string describe() const;
};

enum class Token : std::uint8_t { Null, True, False, Number, String, Array, Object, End, Invalid };

namespace detail {
struct TokenTable {
  Token t[256];
  constexpr TokenTable() : t() {
    for (auto& x : t) x = Token::Invalid;
    t[static_cast<unsigned char>('n')] = Token::Null;
    t[static_cast<unsigned char>('t')] = Token::True;
    t[static_cast<unsigned char>('f')] = Token::False;
    t[static_cast<unsigned char>('"')] = Token::String;
    t[static_cast<unsigned char>('[')] = Token::Array;
    t[static_cast<unsigned char>('{')] = Token::Object;
    t[static_cast<unsigned char>('-')] = Token::Number;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = Token::Number;
  }
};
// Bytes that end the fast scan of a string: quote, backslash, control
// characters and every non-ASCII byte (checked as UTF-8 on the slow path).
struct StringStop {
  bool stop[256];
  constexpr StringStop() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
inline constexpr TokenTable kTokenTable{};
inline constexpr StringStop kStringStop{};
}  // namespace detail

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space and tells what the next value is (without consuming).
  ORVANTA_WIRE_INLINE Token peek() {
    skip_ws();
    if (p_ >= end_) return Token::End;
    return detail::kTokenTable.t[static_cast<unsigned char>(*p_)];
  }

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // A plain integer (digits only, no sign, fraction or exponent) that is at
  // most `max` is consumed into `out`; anything else is left unread for
  // `read_number` and false is returned without a failure.
  ORVANTA_WIRE_INLINE bool try_unsigned(std::uint64_t max, std::uint64_t& out) {
    if (peek() != Token::Number) return false;
    const char* q = p_;
    const char* stop = end_ - q > 19 ? q + 19 : end_;
    std::uint64_t v = 0;
    if (*q == '0') {
      ++q;
    } else {
      while (q < stop && static_cast<unsigned char>(*q - '0') <= 9) v = v * 10 + static_cast<unsigned char>(*q++ - '0');
    }
    if (q == p_) return false;  // "-"
    if (q < end_) {
      char c = *q;
      if (static_cast<unsigned char>(c - '0') <= 9 || c == '.' || c == 'e' || c == 'E') return false;
    }
    if (v > max) return false;
    out = v;
    p_ = q;
    return true;
  }
  // The string's text with escapes resolved. The view stays valid until the
  // next string is read.
  ORVANTA_WIRE_INLINE bool read_string(std::string_view& out) {
    if (peek() != Token::String) return invalid_type_next("a string");
    const char* start = ++p_;
    scan_plain();
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (!read_string_slow(start)) return false;
    out = scratch_;
    return true;
  }

  // Arrays: begin_array() consumes "["; then call next_element(first, more)
  // before each element (first = true before the first); more = false means
  // "]" was consumed.
  bool begin_array();
  bool next_element(bool& first, bool& more) {
    skip_ws();
    if (p_ < end_) {
      if (*p_ == ']') {
        ++p_;
        --depth_;
        more = false;
        return true;
      }
      if (first) {
        first = false;
        more = true;
        return true;
      }
      if (*p_ == ',') {
        const char* save = p_;
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ != ']') {
          more = true;
          return true;
        }
        p_ = save;
      }
    }
    return next_element_slow(first, more);
  }
  // Objects: begin_object() consumes "{"; next_key(first, more, key) reads
  // the separator, the next member name and its ":" (more = false: "}").
  bool begin_object();
  bool next_key(bool& first, bool& more, std::string_view& key) {
    skip_ws();
    if (p_ < end_) {
      if (*p_ == '}') {
        ++p_;
        --depth_;
        more = false;
        return true;
      }
      const char* save = p_;
      if (!first && *p_ == ',') {
        ++p_;
        skip_ws();
      }
      if ((first || save != p_) && p_ < end_ && *p_ == '"') {
        first = false;
        if (!read_string(key)) return false;
        skip_ws();
        if (p_ < end_ && *p_ == ':') {
          ++p_;
          more = true;
          return true;
        }
        if (p_ >= end_) return fail("EOF while parsing an object");
        return fail("expected `:`");
      }
      p_ = save;
    }
    return next_key_slow(first, more, key);
  }
  // After the last wanted element of an array: "]" must follow. More
  // elements fail with "trailing characters".
  bool end_array_strict();

  // Reads and discards one value, checking its syntax. Not recursive.
  bool skip_value();
  // Consumes the next value only far enough to describe it in a failure text
  // ("string \"x\"", "integer `5`", "sequence", "map", ...).
  bool describe_next(std::string& out);
  // Fails with invalid type: <next value>, expected <expected>.
  bool invalid_type_next(std::string_view expected);

  // After the top-level value: only white space may follow.
  bool finish();

  // Saves and restores the read position (to read a stretch of text again).
  struct Mark {
    const char* p;
    int depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void rewind(Mark m) {
    p_ = m.p;
    depth_ = m.depth;
  }

  bool fail(std::string text) { return failure_.fail(std::move(text)); }
  Failure& failure_slot() { return failure_; }
  const std::string& failure() const { return failure_.message; }
  Position position() const;
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  int depth() const { return depth_; }

 private:

  ORVANTA_WIRE_INLINE void skip_ws() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
      ++p_;
  }
  // Advances over string bytes that need no attention (no quote, backslash,
  // control character or non-ASCII byte), eight at a time.
  ORVANTA_WIRE_INLINE void scan_plain() {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const char* q = p_;
    while (end_ - q >= 8) {
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      std::uint64_t x = w ^ (ones * '"');
      std::uint64_t b = w ^ (ones * '\\');
      std::uint64_t m = ((x - ones) & ~x) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w;
      m &= high;
      if (m) {
        p_ = q + __builtin_ctzll(m) / 8;
        return;
      }
      q += 8;
    }
    while (q < end_ && !detail::kStringStop.stop[static_cast<unsigned char>(*q)]) ++q;
    p_ = q;
  }
  bool next_element_slow(bool& first, bool& more);
  bool next_key_slow(bool& first, bool& more, std::string_view& key);
  bool enter();
  bool read_literal(const char* rest, std::size_t n);
  bool read_string_slow(const char* start);
  bool scan_number(Number& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;
  Failure failure_;
};

}  // namespace orvanta::wire
