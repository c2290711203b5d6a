#include "capture/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace orvanta::capture {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run_worker(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

bool WorkerPool::run_one(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  task();
  lock.lock();
  return true;
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_ && tasks_.empty()) return;
    run_one(lock);
  }
}

void WorkerPool::parallel_for(std::size_t count, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (count <= grain || workers_.empty()) {
    body(0, count);
    return;
  }
  // Halve the range until each chunk fits the grain; every chunk is one task.
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::vector<std::pair<std::size_t, std::size_t>> open{{0, count}};
  while (!open.empty()) {
    auto [first, last] = open.back();
    open.pop_back();
    if (last - first <= grain) {
      chunks.emplace_back(first, last);
    } else {
      std::size_t mid = first + (last - first) / 2;
      open.emplace_back(mid, last);
      open.emplace_back(first, mid);
    }
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    std::size_t left;
  };
  auto done = std::make_shared<Done>();
  done->left = chunks.size();
  {
    std::lock_guard lock(mutex_);
    for (auto [first, last] : chunks) {
      tasks_.emplace_back([&body, first, last, done] {
        body(first, last);
        std::lock_guard l(done->m);
        if (--done->left == 0) done->cv.notify_all();
      });
    }
  }
  wake_.notify_all();
  // The caller works too instead of only waiting.
  {
    std::unique_lock lock(mutex_);
    while (run_one(lock)) {
      std::lock_guard l(done->m);
      if (done->left == 0) break;
    }
  }
  std::unique_lock l(done->m);
  done->cv.wait(l, [&] { return done->left == 0; });
}

}  // namespace orvanta::capture
