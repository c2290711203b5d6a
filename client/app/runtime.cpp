#include "client/app/runtime.hpp"

#include "sdk/api/http_transport.hpp"

#include <algorithm>
#include <thread>

namespace orvanta::client {

TaskRuntime& TaskRuntime::global() {
  static TaskRuntime runtime;
  return runtime;
}

void TaskRuntime::ensure_started() {
  std::lock_guard lock(mu_);
  if (pool_) return;
  std::size_t n = threads_ != 0 ? threads_
                                : std::max<std::size_t>(2, std::thread::hardware_concurrency());
  pool_ = std::make_unique<boost::asio::thread_pool>(n);
  blocking_ = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(2, n / 2));
}

boost::asio::any_io_executor TaskRuntime::executor() {
  ensure_started();
  return pool_->get_executor();
}

boost::asio::thread_pool& TaskRuntime::blocking_pool() {
  ensure_started();
  return *blocking_;
}

void TaskRuntime::shutdown() {
  std::unique_ptr<boost::asio::thread_pool> pool, blocking;
  {
    std::lock_guard lock(mu_);
    pool = std::move(pool_);
    blocking = std::move(blocking_);
  }
  // A transfer of the HTTP client holds work on the pool and posts its
  // completion there from the transport's thread: those end first, while
  // the pools still run.
  for (auto* p : {pool.get(), blocking.get()})
    if (p) api::close_http_context(*p);
  if (pool) {
    pool->stop();
    pool->join();
  }
  if (blocking) {
    blocking->stop();
    blocking->join();
  }
  const boost::asio::execution_context* closed[] = {pool.get(), blocking.get()};
  pool.reset();
  blocking.reset();
  for (const auto* p : closed)
    if (p) api::reopen_http_context(p);
}

}  // namespace orvanta::client
