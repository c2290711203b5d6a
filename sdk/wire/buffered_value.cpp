/*
 * Builds a tree of buffered values from a Reader by recursive descent, and words the failures for
 * values of the wrong type. read_buffered picks its branch from the next token and calls itself
 * for array elements and member values; parse_buffered runs it over a whole text and then has the
 * reader check the end. Failure travels up as false, with the reason kept in the Reader or in the
 * Failure passed in.
 */
#include "sdk/wire/buffered_value.hpp"

namespace orvanta::wire {

std::string BufferedValue::describe() const {
  switch (kind()) {
    case Kind::Null: return texts::describe_null();
    case Kind::Bool: return texts::describe_bool(as_bool());
    case Kind::Unsigned: return texts::describe_unsigned(as_unsigned());
    case Kind::Signed: return texts::describe_signed(as_signed());
    case Kind::Float: return texts::describe_float(as_float());
    case Kind::String: return texts::describe_string(as_string());
    case Kind::Array: return std::string(texts::kSequence);
    case Kind::Object: return std::string(texts::kMap);
  }
  return {};
}

// Hands back the result of the fail call, so a decoder can report and return in one statement.
bool fail_type(const BufferedValue& v, std::string_view expected, Failure& f) {
  return f.fail(texts::invalid_type(v.describe(), expected));
}

// `out` is assigned only once the value has been read in full. A failure deep inside an array
// drops the partial list and leaves the caller's value as it was.
bool read_buffered(Reader& r, BufferedValue& out) {
  switch (r.peek()) {
    case Token::Null:
      if (!r.read_null()) return false;
      out = BufferedValue::null();
      return true;
    case Token::True:
    case Token::False: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = BufferedValue::boolean(b);
      return true;
    }
    case Token::Number: {
      Number n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::Unsigned: out = BufferedValue::unsigned_integer(n.u); break;
        case Number::Kind::Signed: out = BufferedValue::signed_integer(n.i); break;
        case Number::Kind::Float: out = BufferedValue::floating(n.f); break;
      }
      return true;
    }
    case Token::String: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out = BufferedValue::string(std::string(s));
      return true;
    }
    case Token::Array: {
      if (!r.begin_array()) return false;
      BufferedValue::Array items;
      // next_element updates both flags, so they must live across the whole loop; each nesting
      // level has its own pair.
      bool first = true, more = false;
      for (;;) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        // The slot is added first and filled in place. The nested call grows only its own local
        // lists, so the reference to the last item stays valid.
        items.emplace_back();
        if (!read_buffered(r, items.back())) return false;
      }
      out = BufferedValue::array(std::move(items));
      return true;
    }
    case Token::Object: {
      if (!r.begin_object()) return false;
      BufferedValue::Object members;
      bool first = true, more = false;
      std::string_view key;
      for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        // The name is copied before the value is read, so the key view need not outlive the nested
        // reads.
        members.push_back(BufferedMember{std::string(key), {}});
        if (!read_buffered(r, members.back().value)) return false;
      }
      out = BufferedValue::object(std::move(members));
      return true;
    }
    case Token::End: return r.fail("EOF while parsing a value");
    case Token::Invalid: return r.fail("expected value");
  }
  return r.fail("expected value");
}

Decoded<BufferedValue> parse_buffered(std::string_view text) {
  Reader r(text);
  BufferedValue v;
  // finish runs only after a good value, so an earlier failure is the one reported, with the
  // reader's position.
  if (!read_buffered(r, v) || !r.finish()) return unexpected(DecodeError(r.failure(), r.position()));
  return v;
}

}  // namespace orvanta::wire
