// A lock that tasks wait for without holding a thread, and may keep across
// their own waits (network requests, timers): `auto guard = co_await
// mutex.lock();`. Waiters get the lock in the order they asked for it; each
// resumes on its own executor. Code outside a task uses `try_lock`.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/app/runtime.hpp"

namespace orvanta::client {

class AsyncMutex {
 public:
  // Owns the lock while it lives (unless it is empty).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          enqueue(Waiter{ex, [held]() { std::move(*held)(); }});
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // How many tasks wait for the lock.
  std::size_t waiting() {
    std::lock_guard l(mu_);
    return waiters_.size();
  }

  // The lock when it is free at once; an empty guard otherwise.
  Guard try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::function<void()> resume;
  };

  void enqueue(Waiter h) {
    std::unique_lock l(mu_);
    if (locked_) {
      waiters_.push_back(std::move(h));
      return;
    }
    locked_ = true;
    l.unlock();
    resume(std::move(h));
  }

  // Hands the lock straight to the first waiter, so that nobody can take it
  // in between.
  void unlock() {
    std::unique_lock l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    resume(std::move(next));
  }

  // Never resumes a waiter inside the caller: the caller may be a task that
  // still runs its own steps.
  static void resume(Waiter w) { boost::asio::post(w.executor, std::move(w.resume)); }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace orvanta::client
