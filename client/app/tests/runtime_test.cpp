/*
 * Runs coroutines on a TaskRuntime and checks three ways of getting a result out of them: blocking
 * work moved to another thread, a channel between two tasks, and blocking_outcome, which turns
 * exceptions into error texts. Each task hands its result to the test thread through a promise.
 * The test waits on the future for at most 20 seconds, so a task that never resumes shows up as a
 * failed assertion.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/app/blocking_outcome.hpp"
#include "client/app/log.hpp"
#include "client/app/runtime.hpp"

namespace orvanta::client {
namespace {

TEST(TaskRuntime, BlockingWorkRunsOffTheTaskAndResumesWithItsResult) {
  TaskRuntime rt(2);
  std::promise<std::pair<int, bool>> done;
  rt.spawn([&]() -> Task<void> {
    // Taken before the co_await, so it is the thread that asked for the blocking work and not one
    // the task may resume on.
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
  // With a buffer size of 0 a send completes only when a receiver takes the value. Both tasks hold
  // the channel through their own shared pointer, so it lives until the later one ends.
  auto ch = std::make_shared<Channel<int>>(rt.executor(), 0);
  std::promise<std::vector<int>> got;
  rt.spawn([&, ch]() -> Task<void> {
    std::vector<int> seen;
    for (;;) {
      // as_tuple delivers the error as a value instead of throwing, so closing the channel leaves
      // the loop through ec and the values collected so far are still handed over.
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
    // Reached only after the third send has completed, so closing cannot cut off a value: the
    // receiver has 1, 2 and 3 by then.
    ch->close();
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
}

// A blocking call that throws is answered as the exception's text, with one
// warning naming the command; one that returns is answered with its value
// and logs nothing.
TEST(TaskRuntime, BlockingOutcomeAnswersAThrownFailureAsItsTextAndLogsIt) {
  struct Case {
    const char* what;
    std::function<int()> work;
    Result<int, std::string> expected;
    const char* logged;  // the line's end, or nothing
  };
  const Case cases[] = {
      {"a value", [] { return 7; }, 7, nullptr},
      {"a standard exception", []() -> int { throw std::runtime_error("Platte voll"); },
       unexpected(std::string("Platte voll")), "orvanta_client_lib::blocking: screen_native: Platte voll"},
      {"anything else thrown", []() -> int { throw 42; }, unexpected(std::string("unbekannter Fehler")),
       "orvanta_client_lib::blocking: screen_native: unbekannter Fehler"},
  };
  TaskRuntime rt(2);
  init_logging("1");
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // A new writer for each case, so the line count below covers this case alone.
    set_console_writer([&](std::string_view l) { lines.emplace_back(l); });
    std::promise<Result<int, std::string>> done;
    rt.spawn([&]() -> Task<void> {
      auto outcome = blocking_outcome(rt, "screen_native", c.work);
      done.set_value(co_await std::move(outcome));
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.what;
    const Result<int, std::string> got = f.get();
    // The writer refers to this round's lines, which end with the loop body, so it is taken off
    // here.
    set_console_writer(nullptr);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) EXPECT_EQ(*got, *c.expected) << c.what;
    else EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace orvanta::client
