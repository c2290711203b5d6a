// The task runtime: one multi-threaded Boost.Asio pool running C++20
// coroutines, created on the first use, plus a separate pool for blocking
// work. Other libraries (HTTP client, gateway, voice) run on its executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::client {

template <class T>
using Task = boost::asio::awaitable<T>;

// A queue between tasks (and threads): `Channel<T> ch(executor, capacity)`;
// capacity 0 makes every send wait for its receiver. Send with
// `co_await ch.async_send({}, value, use_awaitable)`, receive with
// `co_await ch.async_receive(use_awaitable)`; `close()` ends the receivers.
// Channels and timers bound to a runtime's executor must be destroyed before
// the runtime itself.
template <class T>
using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

class TaskRuntime {
 public:
  // `threads` 0 means one per processor (at least two).
  explicit TaskRuntime(std::size_t threads = 0) : threads_(threads) {}
  ~TaskRuntime() { shutdown(); }
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // The process-wide runtime.
  static TaskRuntime& global();

  // The executor of the task pool; creates the pools on the first call.
  boost::asio::any_io_executor executor();
  // The pool for blocking work (file system, capture), created with the runtime.
  boost::asio::thread_pool& blocking_pool();

  // Starts a task on the pool; its outcome is not observed (it handles its
  // own failures). Pass a coroutine *function* (a lambda returning
  // Task<void>): it is kept alive with its captures until the task ends.
  // A coroutine lambda called on the spot would leave its captures behind.
  template <class F>
    requires std::is_invocable_r_v<Task<void>, F>
  void spawn(F&& make_task) {
    boost::asio::co_spawn(executor(), std::forward<F>(make_task), boost::asio::detached);
  }
  // Starts an already created task (from a coroutine that owns its state,
  // such as a free function taking its arguments by value).
  void spawn(Task<void> task) {
    boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
  }

  // Stops the pools and joins their threads; tasks still waiting are dropped.
  void shutdown();

 private:
  void ensure_started();

  std::size_t threads_;
  std::mutex mu_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

// Waits for `d` without holding a thread.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `fn` on the blocking pool and resumes with its result.
template <class F>
auto run_blocking(TaskRuntime& rt, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named: GCC 12 destroys a temporary inside a co_await argument list twice.
  auto work = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(rt.blocking_pool(), std::move(work), boost::asio::use_awaitable);
}

}  // namespace orvanta::client
