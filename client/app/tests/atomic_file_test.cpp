/*
 * Checks that replacing a file by way of a temporary one is all or nothing. For a target that is
 * absent, empty or filled, the write is made to fail at one step after another, and after each
 * failure the old state must stand and the temporary file be gone.
 */
#include "client/app/atomic_file.hpp"

#include <gtest/gtest.h>

#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(ReplaceFile, EveryFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  const std::optional<std::string> olds[] = {std::nullopt, "", "old content\n"};
  for (const auto& old : olds) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "data.json";
    const fs::path temp = dir.path() / "data.json.tmp";
    if (old) write_file(target, *old);
    const std::string fresh(100000, 'n');
    Result<void, std::string> last;
    // Both lambdas share `last`, so the check reads the result of the run that just failed. After
    // the helper returns, it holds the run that succeeded.
    auto failed = testing::fail_each_write_step_in_turn(
        [&] { last = replace_file(target, temp, fresh, 0600); },
        [&](WriteStep) {
          ASSERT_FALSE(last.has_value());
          EXPECT_EQ(last.error(), "No space left on device (os error 28)");
          EXPECT_EQ(fs::exists(target), old.has_value());
          if (old) {
            EXPECT_EQ(read_file(target), *old);
          }
          EXPECT_FALSE(fs::exists(temp));
        });
    EXPECT_EQ(failed, (std::vector<WriteStep>{WriteStep::Open, WriteStep::Chmod, WriteStep::Write,
                                              WriteStep::Sync, WriteStep::Close, WriteStep::Rename}));
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(read_file(target), fresh);
    EXPECT_FALSE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace orvanta::client
