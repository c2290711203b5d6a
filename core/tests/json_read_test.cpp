/*
 * Exercises parse_json() through its Result: which texts it accepts, where the nesting bound lies
 * and when a repeated member name is an error. Error texts are compared exactly for depth and
 * duplicates, but for syntax errors only checked to be non-empty, as their wording is the JSON
 * library's.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

// nested(2, '[', ']') gives "[[]]", which has depth 2.
std::string nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonRead, RefusesWhatIsNotOneJsonTextWithoutThrowing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" {\"a\": [1, 2]}\n", true},
      {"\"text\"", true},
      {"", false},
      {"{\"a\": 1} {}", false},      // two texts
      {"{\"a\": 1,}", false},        // trailing comma
      {"/* c */ {}", false},         // comments are not JSON
      {"[1, 2", false},
      {"\"\\ud800\"", false},        // a lone surrogate escape
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // error() aborts the program on a Result that holds a value, so a wrongly accepted text must
    // not get this far.
    if (!c.ok && !parsed) {
      EXPECT_FALSE(parsed.error().empty()) << c.text;
    }
  }
}

TEST(JsonRead, NestingIsBoundedForArraysObjectsAndTheirMix) {
  std::string mixed;
  // Even levels open an object and odd ones an array. The closing loop runs backwards, so the
  // innermost level, 127, is closed first, with "]".
  for (int i = 0; i < kMaxJsonDepth; ++i) mixed += (i % 2 ? "[" : "{\"k\":");
  mixed += "0";
  for (int i = kMaxJsonDepth - 1; i >= 0; --i) mixed += (i % 2 ? "]" : "}");

  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_TRUE(parse_json(mixed));
  auto deep = parse_json(nested(kMaxJsonDepth + 1, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Far too deep and cut off: still the depth is what is reported.
  auto cut = parse_json(std::string(100000, '['));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "recursion limit exceeded");

  ParseOptions shallow;
  shallow.max_depth = 2;
  // The object is level 1 and its array level 2; the second array in the next text makes level 3.
  EXPECT_TRUE(parse_json("{\"a\": [1]}", shallow));
  EXPECT_FALSE(parse_json("{\"a\": [[1]]}", shallow));
}

TEST(JsonRead, DuplicateMembersAreRefusedOnlyWhenAskedAndPerObject) {
  ParseOptions strict;
  strict.reject_duplicates = true;
  // The inner "a" belongs to another object; it is the third member of the outer one that repeats
  // a name.
  const std::string twice = R"({"a": 1, "b": {"a": 2}, "a": 3})";
  auto loose = parse_json(twice);
  ASSERT_TRUE(loose);
  auto refused = parse_json(twice, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `a`");
  // The same name in sibling and nested objects is no duplicate.
  EXPECT_TRUE(parse_json(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", strict));
}

}  // namespace
}  // namespace orvanta
