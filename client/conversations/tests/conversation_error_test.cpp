// The conversation error's texts and its command errors, and the lock that
// conversation work holds across its requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "client/app/async_mutex.hpp"
#include "client/conversations/conversation_error.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"

namespace orvanta::client {
namespace {

// The message has to be logged exactly once over both calls in the loop, text() and the conversion
// to a UiError. The not_member case maps to ConversationNotReady without a text, while an
// E2eeError::not_member wrapped as an encryption error stays Encryption and carries its text.
TEST(ConversationError, TextsAndCommandErrors) {
  struct Case {
    ConversationError error;
    std::string text;
    UiError ui;
  };
  const std::string not_member = "Verschlüsselung: nicht mehr Mitglied der Gruppe";
  const std::string mls = "Verschlüsselung: MLS: ungültiger Gerätezustand";
  const std::string store = "Gerätezustand nicht gespeichert: database is locked";
  const Case cases[] = {
      {ConversationError::not_member(), "Gerät noch nicht in der Unterhaltung",
       {UiErrorCode::ConversationNotReady, std::nullopt}},
      {ConversationError::encryption(e2ee::E2eeError::not_member()), not_member, {UiErrorCode::Encryption, not_member}},
      {ConversationError::encryption(e2ee::E2eeError::mls("ungültiger Gerätezustand")), mls,
       {UiErrorCode::Encryption, mls}},
      {ConversationError::store("database is locked"), store, {UiErrorCode::Encryption, store}},
      {ConversationError::client(api::ClientError::api({api::ErrorCode::forbidden, "Keine Berechtigung"})),
       "Keine Berechtigung", {UiErrorCode::Forbidden, "Keine Berechtigung"}},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so that lines() holds what this case logged and nothing from the
    // one before.
    testing::ConsoleCapture console;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(conversation_error_to_ui_error(c.error), c.ui) << c.text;
    // Logged once, as a warning with the whole text.
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_NE(lines[0].find(" WARN orvanta_client_lib: " + c.text), std::string::npos) << lines[0];
  }
}

TEST(AsyncMutex, WaitersTakeTheLockInTurnAcrossTheirOwnWaits) {
  TaskRuntime runtime(4);
  AsyncMutex mu;
  std::atomic<int> inside{0}, most{0};
  std::vector<int> order;
  std::mutex order_mu;
  // The coroutines reach their captures through this lambda object, so it must outlive them; the
  // get() calls below see to that.
  auto worker = [&](int id) -> Task<void> {
    AsyncMutex::Guard guard = co_await mu.lock();
    int now = ++inside;
    most = std::max(most.load(), now);
    // Suspending here gives the other waiters a chance to run on the four threads; a lock that let
    // two in would show up in `most`.
    co_await sleep_for(std::chrono::milliseconds(2));  // a request under the lock
    {
      std::lock_guard l(order_mu);
      order.push_back(id);
    }
    --inside;
  };
  // Taken before any worker starts, so that all eight have to queue.
  AsyncMutex::Guard held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock()) << "a held lock is not given out twice";
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    // Workers start on pool threads in no fixed order. With i = 2 the loop below spins until three
    // are waiting, which makes the expected order 0 to 7 certain.
    done.push_back(boost::asio::co_spawn(runtime.executor(), worker(i), boost::asio::use_future));
    // Each waiter queues before the next one starts.
    while (mu.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.release();
  // A worker's guard is gone before its future is ready, so afterwards `order` can be read without
  // order_mu and the lock is free.
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mu.try_lock()) << "free again after the last waiter";
}

}  // namespace
}  // namespace orvanta::client
