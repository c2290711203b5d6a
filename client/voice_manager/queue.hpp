// A queue between threads and tasks with any number of senders and one
// receiver that polls it. A push never waits: a queue made with a capacity
// drops what is pushed while it is full, and counts it. A queue made with a
// shedding rule bounds only the items the rule names: past its cap the
// oldest of them is dropped for the newest (and counted), while every other
// item is always kept. The receiver names a wake function, called after
// every push and when the last sender goes, so that a task serving several
// queues can sleep until one of them has work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanta::client {

// Items for which `sheddable` holds are kept at most `cap` at a time, the
// newest ones.
template <class T>
struct SheddingRule {
  std::size_t cap = SIZE_MAX;
  bool (*sheddable)(const T&) = nullptr;
};

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = SIZE_MAX;
  SheddingRule<T> shedding;
  std::size_t sheddable_queued = 0;
  std::uint64_t dropped = 0;
  bool receiver_alive = true;
  std::size_t senders = 0;
  std::function<void()> wake;

  void notify(std::unique_lock<std::mutex>& lock) {
    auto w = wake;
    lock.unlock();
    if (w) w();
  }
};

// Shared by the copies of one sender; the last one to go closes the queue
// for the receiver.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<QueueState<T>> s) : state(std::move(s)) {
    std::lock_guard lock(state->mu);
    ++state->senders;
  }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    std::unique_lock lock(state->mu);
    if (--state->senders == 0) state->notify(lock);
  }
  std::shared_ptr<QueueState<T>> state;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state)
      : token_(std::make_shared<detail::SenderToken<T>>(std::move(state))) {}

  // False when the receiver is gone (or this sender is empty); the item is
  // then dropped. An item that finds the queue full is dropped and counted.
  bool push(T item) const {
    if (!token_) return false;
    auto& s = *token_->state;
    std::unique_lock lock(s.mu);
    if (!s.receiver_alive) return false;
    if (s.items.size() >= s.capacity) {
      ++s.dropped;
      return true;
    }
    if (s.shedding.sheddable && s.shedding.sheddable(item)) {
      if (s.sheddable_queued >= s.shedding.cap) {
        auto oldest = std::find_if(s.items.begin(), s.items.end(), s.shedding.sheddable);
        if (oldest == s.items.end()) {  // a cap of 0 keeps none
          ++s.dropped;
          return true;
        }
        s.items.erase(oldest);
        --s.sheddable_queued;
        ++s.dropped;
      }
      ++s.sheddable_queued;
    }
    s.items.push_back(std::move(item));
    s.notify(lock);
    return true;
  }
  bool receiver_alive() const {
    if (!token_) return false;
    std::lock_guard lock(token_->state->mu);
    return token_->state->receiver_alive;
  }
  explicit operator bool() const { return token_ != nullptr; }
  // True when both are copies of the same sender.
  bool same_as(const QueueSender& o) const { return token_ == o.token_; }

  // A sender that does not keep the queue open: it pushes only while a
  // strong copy of this sender is still there.
  class Weak {
   public:
    Weak() = default;
    bool push(T item) const {
      auto token = token_.lock();
      if (!token) return false;
      QueueSender strong;
      strong.token_ = std::move(token);
      return strong.push(std::move(item));
    }

   private:
    friend class QueueSender;
    std::weak_ptr<detail::SenderToken<T>> token_;
  };
  Weak weak() const {
    Weak w;
    w.token_ = token_;
    return w;
  }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // Called after every push and when the last sender is gone; it runs on
  // the pushing thread, outside the queue's lock.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mu);
    state_->wake = std::move(wake);
  }
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    if (state_->shedding.sheddable && state_->shedding.sheddable(item)) --state_->sheddable_queued;
    return item;
  }
  // Items dropped because the queue was full or shed for newer ones.
  std::uint64_t dropped() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->dropped;
  }
  // Every sender is gone and nothing is left to take.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->senders == 0 && state_->items.empty();
  }

 private:
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    std::function<void()> wake;
    std::lock_guard lock(state->mu);
    state->receiver_alive = false;
    dropped.swap(state->items);
    wake.swap(state->wake);
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

// Without a capacity the queue is unbounded.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity = SIZE_MAX) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(SheddingRule<T> rule) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->shedding = rule;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace orvanta::client
