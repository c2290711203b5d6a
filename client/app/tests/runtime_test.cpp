#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/app/runtime.hpp"

namespace orvanta::client {
namespace {

TEST(TaskRuntime, BlockingWorkRunsOffTheTaskAndResumesWithItsResult) {
  TaskRuntime rt(2);
  std::promise<std::pair<int, bool>> done;
  rt.spawn([&]() -> Task<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking(rt, [&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    done.set_value({v, worker != caller});
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [value, other_thread] = f.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(other_thread);
}

TEST(TaskRuntime, ChannelsCarryValuesBetweenTasksAndCloseEndsReceivers) {
  TaskRuntime rt(2);
  auto ch = std::make_shared<Channel<int>>(rt.executor(), 0);
  std::promise<std::vector<int>> got;
  rt.spawn([&, ch]() -> Task<void> {
    std::vector<int> seen;
    for (;;) {
      auto [ec, v] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      seen.push_back(v);
    }
    got.set_value(seen);
  });
  rt.spawn([ch]() -> Task<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await sleep_for(std::chrono::milliseconds(1));
      co_await ch->async_send({}, i, boost::asio::use_awaitable);
    }
    ch->close();
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace orvanta::client
