/*
 * Checks Result from both sides: values and errors arrive intact, types that can only be moved
 * work, and reading the side that is not held ends the process with a message.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using orvanta::Result;
using orvanta::unexpected;

namespace {

// Gives the tests both outcomes from one function: half(8) holds 4, half(3) holds "odd: 3". Each
// return converts implicitly to Result.
Result<int, std::string> half(int v) {
  if (v % 2) return unexpected(std::string("odd: ") + std::to_string(v));
  return v / 2;
}

}  // namespace

TEST(Result, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd: 3");
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(7));
  ASSERT_TRUE(r);
  // std::move picks the overload of value() that hands out an rvalue; a unique_ptr could not be
  // copied out of the lvalue one.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_EQ(failed.error(), "no");
}

// The build defines NDEBUG everywhere, so these hold in release builds too.
TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
  // This style runs the test program anew for each death check rather than going on in a forked
  // copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto ok = half(8);
  const auto bad = half(3);
  const Result<void, std::string> done;
  EXPECT_DEATH((void)bad.value(), "value\\(\\) read on a Result holding an error");
  EXPECT_DEATH((void)*half(5), "value\\(\\) read on a Result holding an error");
  const Result<std::string, int> no_text = unexpected(1);
  // operator-> goes through value() too, so it has the same check.
  EXPECT_DEATH((void)no_text->size(), "value\\(\\) read on a Result holding an error");
  EXPECT_DEATH((void)ok.error(), "error\\(\\) read on a Result holding a value");
  EXPECT_DEATH((void)half(4).error(), "error\\(\\) read on a Result holding a value");
  EXPECT_DEATH((void)done.error(), "error\\(\\) read on a Result holding a value");
}
