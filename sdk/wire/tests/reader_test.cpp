/*
 * Feeds whole texts to parse_buffered and compares failures word for word, with line and column;
 * one test also steps a Reader by hand. The other tests look at what a parsed value keeps, such as
 * number kinds and object members in text order, and at the quoting used in failure texts.
 */
#include "sdk/wire/buffered_value.hpp"
#include "sdk/wire/decode.hpp"
#include "sdk/wire/reader.hpp"

#include <gtest/gtest.h>

namespace orvanta::wire {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse_buffered(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(WireReader, SyntaxErrorsCarryPositions) {
  // Columns count what has been taken on the line: in `[1 2]` the bracket, the 1 and the space
  // make 3, and the refused 2 is not counted. A bad escape letter is counted, so `"\x"` also gives
  // 3. Too large a number is an error, but 1e-400, too small for a double, passes in the last row.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 7"},
      {"[1]x", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 1"},
      {"\n\n  \"ab\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {" \t\r\n[ {} , [ ] , \"\\ud83d\\ude00\" , -0 , 1e-400 ] \n", "ok"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_error(text), want) << text;
}

TEST(WireReader, NumbersAreClassifiedWhenRead) {
  auto kind = [](const char* text) {
    auto r = parse_buffered(text);
    // ASSERT_TRUE returns without a value and would not compile in a lambda that returns a string,
    // hence EXPECT_TRUE and the empty fallback.
    EXPECT_TRUE(r) << text;
    return r ? r->describe() : std::string();
  };
  EXPECT_EQ(kind("18446744073709551615"), "integer `18446744073709551615`");
  EXPECT_EQ(kind("18446744073709551616"), "floating point `18446744073709551616.0`");
  EXPECT_EQ(kind("-9223372036854775808"), "integer `-9223372036854775808`");
  // One below the smallest i64 becomes a double, and the nearest double is -2^63, so the printed
  // value differs from the text by one.
  EXPECT_EQ(kind("-9223372036854775809"), "floating point `-9223372036854775808.0`");
  EXPECT_EQ(kind("-0"), "floating point `-0.0`");
  EXPECT_EQ(kind("12.0"), "floating point `12.0`");
  EXPECT_EQ(kind("1.2e1"), "floating point `12.0`");
  EXPECT_EQ(kind("0.5"), "floating point `0.5`");
  EXPECT_EQ(kind("-12"), "integer `-12`");
  EXPECT_EQ(kind("\"a\\\"b\\n\""), "string \"a\\\"b\\n\"");
}

TEST(WireReader, NestingLimit) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // Column 128 means that 128 brackets were taken and the next one refused, however many follow.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string attack(100000, '[');
  EXPECT_EQ(parse_error(attack), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  std::string skipped = "{\"unknown\":" + std::string(200, '[');
  Reader r(skipped);
  bool first = true, more = false;
  std::string_view key;
  // The object has to be open and its key read before the value can be skipped, hence the order of
  // these calls.
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key(first, more, key));
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.failure(), "recursion limit exceeded");
}

TEST(WireReader, StringsWithEscapesAndNames) {
  auto v = parse_buffered(R"({"\u0069d": "x\u00e9\ud83d\ude00\/", "id": 2})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].name, "id");
  EXPECT_EQ(o[0].value.as_string(), "x\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(o[1].name, "id");
}

TEST(WireQuotedText, EscapesOfTheDiagnosticForm) {
  auto q = [](std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
  };
  EXPECT_EQ(q(""), "\"\"");
  EXPECT_EQ(q("a\"b\\c\nd\te\rf"), R"("a\"b\\c\nd\te\rf")");
  EXPECT_EQ(q(std::string_view("\0", 1)), R"("\0")");
  EXPECT_EQ(q("1\xEF\xB8\x8F\xE2\x83\xA3"), R"("1\u{fe0f}\u{20e3}")");
  EXPECT_EQ(q("it's \xC3\xA9 \xF0\x9F\x98\x80"), "\"it's \xC3\xA9 \xF0\x9F\x98\x80\"");
  // The literal is split because `b` is a hex digit and would be read as part of `\xA0`.
  EXPECT_EQ(q("a\xC2\xA0" "b\x7f"), R"("a\u{a0}b\u{7f}")");
  EXPECT_EQ(q("\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80"), R"("\u{2028}\u{200b}\u{e000}")");
}

}  // namespace
}  // namespace orvanta::wire
