/*
 * Reads JSON text in a single forward pass over the bytes between begin_ and end_, with p_ as the
 * cursor that the methods share. A caller peeks at the next token, then reads a scalar or enters a
 * container and loops over its elements or keys until more comes back false. Entering a container
 * raises depth_ and consuming its closing bracket lowers it again. Strings that need decoding are
 * assembled in scratch_. A failing method stores its text and returns false with p_ left where
 * reading stopped, which is what position() later reports.
 */
#include "sdk/wire/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/hex.hpp"

namespace orvanta::wire {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";


// Length of a valid UTF-8 sequence at p (0 if invalid).
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  // The lead byte fixes the length, and the second byte is range-checked where the lead alone is
  // not enough. C0 and C1 are excluded because they could only start overlong forms; a sequence
  // cut off by the end of the text also gives 0.
  unsigned char b0 = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    // After F0 a second byte below 0x90 would be an overlong form, and after F4 one from 0x90 up
    // would exceed U+10FFFF.
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Splits the code point into groups of six bits, lowest group last. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& s, char32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return texts::describe_unsigned(u);
    case Kind::Signed: return texts::describe_signed(i);
    case Kind::Float: return texts::describe_float(f);
  }
  return {};
}

Position Reader::position() const {
  Position pos;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// The caller has already recognised the first letter, so p_ stands on it and rest holds the
// remaining n letters.
bool Reader::read_literal(const char* rest, std::size_t n) {
  if (static_cast<std::size_t>(end_ - p_) > n && std::memcmp(p_ + 1, rest, n) == 0) {
    p_ += n + 1;
    return true;
  }
  // The fast comparison failed, so the letters are walked one by one to leave p_ on the first
  // wrong byte or at the end. For "nul" this reports the end of input, for "nulx" the wrong
  // letter.
  ++p_;
  for (std::size_t k = 0; k < n; ++k) {
    if (p_ >= end_) return fail(kEofValue);
    if (*p_ != rest[k]) return fail("expected ident");
    ++p_;
  }
  return true;
}

bool Reader::read_null() {
  Token t = peek();
  if (t == Token::Null) return read_literal("ull", 3);
  return invalid_type_next("unit");
}

// The value is stored before the whole literal has been checked, so out is meaningful only when
// the result is true.
bool Reader::read_bool(bool& out) {
  Token t = peek();
  if (t == Token::True) {
    out = true;
    return read_literal("rue", 3);
  }
  if (t == Token::False) {
    out = false;
    return read_literal("alse", 4);
  }
  return invalid_type_next("a boolean");
}

bool Reader::read_number(Number& out) {
  Token t = peek();
  if (t != Token::Number) {
    if (t == Token::End) return fail(kEofValue);
    if (t == Token::Invalid) return fail("expected value");
    return invalid_type_next("a number");
  }
  return scan_number(out);
}

// Expects p_ on a minus sign or digit. The grammar is checked by hand first and the value computed
// afterwards, because from_chars alone accepts forms that JSON forbids, such as "01".
bool Reader::scan_number(Number& out) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ >= end_) return fail(kEofValue);
  if (*p_ < '0' || *p_ > '9') return fail("invalid number");
  const char* digits = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  const char* digits_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) return fail(kEofValue);
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail(kEofValue);
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // A fraction or exponent makes the number a Float even when its value is whole, so 1.0 and 1e2
  // do not come out as Unsigned.
  if (!is_float) {
    std::size_t n = static_cast<std::size_t>(digits_end - digits);
    // UINT64_MAX has 20 digits, so a longer run of digits cannot fit and goes straight to the
    // floating-point conversion.
    if (n <= 20) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (const char* q = digits; q < digits_end; ++q) {
        std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 the digit 5
        // still fits and gives UINT64_MAX, while 6 is an overflow.
        if (v > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
      if (!overflow) {
        if (!neg) {
          out.kind = Number::Kind::Unsigned;
          out.u = v;
          return true;
        }
        // Negative zero is left to the Float branch, since an integer would lose its sign.
        // Magnitudes above 2^63 go there as well.
        if (v != 0 && v <= (std::uint64_t{1} << 63)) {
          out.kind = Number::Kind::Signed;
          // 2^63 has no positive int64_t counterpart to negate, so the minimum is given directly.
          out.i = v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
          return true;
        }
      }
    }
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no value.
    bool tiny = false;
    for (const char* q = start; q < p_; ++q) {
      if (*q == 'e' || *q == 'E') {
        tiny = q + 1 < p_ && q[1] == '-';
        break;
      }
    }
    if (!tiny) return fail("number out of range");
    // from_chars leaves d untouched when the result is out of range, so the zero is set here with
    // the sign of the text.
    d = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_ || !std::isfinite(d)) {
    return fail("number out of range");
  }
  out.kind = Number::Kind::Float;
  out.f = d;
  return true;
}

// Takes over a string whose bytes from start to p_ have already been scanned and need no decoding.
// On success the decoded text is in scratch_ and p_ is past the closing quote; the next call
// overwrites scratch_, so a view of it must be used before then.
bool Reader::read_string_slow(const char* start) {
  scratch_.assign(start, p_);
  for (;;) {
    const char* run = p_;
    scan_plain();
    scratch_.append(run, p_);
    if (p_ >= end_) return fail(kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    // A raw control character, such as an unescaped tab or line break, is not allowed inside a
    // JSON string.
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail("invalid unicode code point");
      scratch_.append(p_, n);
      p_ += n;
      continue;
    }
    // escape
    ++p_;
    if (p_ >= end_) return fail(kEofString);
    char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and steps past each one only after checking it, so a
        // failure leaves p_ on the offending byte.
        auto hex4 = [&](char32_t& v) -> bool {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (p_ >= end_) return fail(kEofString);
            int h = hex_digit(*p_);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<char32_t>(h);
            ++p_;
          }
          return true;
        };
        char32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, and the pair is consumed
        // below, so one found here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2) return fail(kEofString);
          if (p_[0] != '\\' || p_[1] != 'u') return fail("unexpected end of hex escape");
          p_ += 2;
          char32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600,
          // which is stored as one four-byte character.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

bool Reader::enter() {
  // A nesting depth of exactly kMaxDepth is accepted and the next level fails, before its opening
  // bracket is consumed.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  return true;
}

bool Reader::begin_array() {
  Token t = peek();
  if (t != Token::Array) return invalid_type_next("a sequence");
  return enter();
}

bool Reader::begin_object() {
  Token t = peek();
  if (t != Token::Object) return invalid_type_next("a map");
  return enter();
}

// The caller sets first to true before the first call and must read exactly one value after each
// call that sets more. When more is false the closing bracket has been consumed and the array is
// finished.
bool Reader::next_element_slow(bool& first, bool& more) {
  skip_ws();
  if (p_ >= end_) return fail(kEofList);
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
  if (*p_ != ',') return fail("expected `,` or `]`");
  ++p_;
  skip_ws();
  if (p_ >= end_) return fail(kEofValue);
  // Checked here because the caller would otherwise try to read the bracket as a value; "[1,]" is
  // refused with its own message.
  if (*p_ == ']') return fail("trailing comma");
  more = true;
  return true;
}

// Closes an array whose expected elements have all been read. Anything but the bracket fails, so a
// further element is reported as trailing characters instead of being skipped.
bool Reader::end_array_strict() {
  skip_ws();
  if (p_ >= end_) return fail(kEofList);
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return fail("trailing comma");
  }
  return fail("trailing characters");
}

// Follows the same protocol as next_element_slow, and also consumes the key and its colon, leaving
// p_ ready for the member's value. Duplicate keys are not noticed here.
bool Reader::next_key_slow(bool& first, bool& more, std::string_view& key) {
  skip_ws();
  if (p_ >= end_) return fail(kEofObject);
  if (*p_ == '}') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return fail("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ >= end_) return fail(kEofValue);
    if (*p_ == '}') return fail("trailing comma");
  }
  if (*p_ != '"') return fail("key must be a string");
  // The key may be a view into scratch_, so the caller has to finish with it before reading
  // another string.
  if (!read_string(key)) return false;
  skip_ws();
  if (p_ >= end_) return fail(kEofObject);
  if (*p_ != ':') return fail("expected `:`");
  ++p_;
  more = true;
  return true;
}

// Checks the skipped value as strictly as one that is read, but loops instead of recursing, so
// nesting uses no call stack. For "[1,{}]" it pushes the array, reads 1, pushes the object, pops
// it at the brace, pops the array at the bracket and returns.
bool Reader::skip_value() {
  // Explicit stack of open containers: true = object.
  bool is_object[kMaxDepth + 2];
  // One flag per open container, because an outer container must resume with its own state once an
  // inner one closes. enter() refuses depths above kMaxDepth, which keeps top within both arrays.
  bool first[kMaxDepth + 2];
  int base = depth_;
  int top = 0;
  std::string_view sv;
  Number num;
  for (;;) {
    // read one value
    Token t = peek();
    switch (t) {
      case Token::Null: if (!read_literal("ull", 3)) return false; break;
      case Token::True: if (!read_literal("rue", 3)) return false; break;
      case Token::False: if (!read_literal("alse", 4)) return false; break;
      case Token::Number: if (!scan_number(num)) return false; break;
      case Token::String: if (!read_string(sv)) return false; break;
      case Token::Array:
      case Token::Object:
        if (!enter()) return false;
        is_object[top] = t == Token::Object;
        first[top] = true;
        ++top;
        break;
      case Token::End: return fail(kEofValue);
      case Token::Invalid: return fail("expected value");
    }
    // advance to the next value to read, closing containers
    for (;;) {
      // With no container open, the value just read or closed was the one to skip.
      if (top == 0) return true;
      bool more = false;
      bool f = first[top - 1];
      if (is_object[top - 1]) {
        if (!next_key(f, more, sv)) return false;
      } else {
        if (!next_element(f, more)) return false;
      }
      first[top - 1] = f;
      if (more) break;
      // The closing bracket was consumed by the call above, so the container is popped and the
      // loop goes on with its parent.
      --top;
    }
  }
  (void)base;
}

// A scalar is consumed in order to describe it, so a type failure is positioned after it. Arrays
// and objects are named without being entered, which leaves p_ on their opening bracket.
bool Reader::describe_next(std::string& out) {
  Token t = peek();
  switch (t) {
    case Token::Null:
      if (!read_literal("ull", 3)) return false;
      out = texts::describe_null();
      return true;
    case Token::True:
      if (!read_literal("rue", 3)) return false;
      out = texts::describe_bool(true);
      return true;
    case Token::False:
      if (!read_literal("alse", 4)) return false;
      out = texts::describe_bool(false);
      return true;
    case Token::Number: {
      Number n;
      if (!scan_number(n)) return false;
      out = n.describe();
      return true;
    }
    case Token::String: {
      std::string_view sv;
      if (!read_string(sv)) return false;
      out = texts::describe_string(sv);
      return true;
    }
    case Token::Array: out = texts::kSequence; return true;
    case Token::Object: out = texts::kMap; return true;
    case Token::End: return fail(kEofValue);
    case Token::Invalid: return fail("expected value");
  }
  return fail("expected value");
}

// Returns false in every case. A malformed value reports its own syntax failure in place of the
// type mismatch; a well-formed true where a string is wanted gives "invalid type: boolean `true`,
// expected a string".
bool Reader::invalid_type_next(std::string_view expected) {
  std::string d;
  if (!describe_next(d)) return false;
  return fail(texts::invalid_type(d, expected));
}

// Called after the top-level value; white space may follow it, but a second value or stray byte
// fails.
bool Reader::finish() {
  skip_ws();
  if (p_ != end_) return fail("trailing characters");
  return true;
}

}  // namespace orvanta::wire
