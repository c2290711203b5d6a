#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using orvanta::Result;
using orvanta::unexpected;

namespace {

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
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_EQ(failed.error(), "no");
}
