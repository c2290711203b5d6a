#include "capture/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace orvanta::capture {
namespace {

// Processors the calling thread may run on. Helpers beyond them add no
// parallelism: they take turns with the caller on the same processors, each
// turn a switch of context.
std::size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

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
  // A few chunks per thread, so that a thread slowed by other work leaves its
  // share to the others; more would only add claims and wake-ups, which on a
  // busy or single core cost as much as a part of the work.
  constexpr std::size_t kChunksPerThread = 4;
  const std::size_t threads = std::min(workers_.size() + 1, usable_cpus());  // the caller works too
  const std::size_t chunks = std::min(count / grain, threads * kChunksPerThread);
  if (chunks <= 1 || threads == 1) {
    body(0, count);
    return;
  }
  // Chunks are claimed from a counter, by the caller and by as many helpers
  // as there are chunks beyond the caller's first: no task or lock per chunk.
  // A helper that starts once every chunk is claimed returns at once; the
  // body is reached only through a claimed chunk, which the caller waits for.
  struct Job {
    const std::function<void(std::size_t, std::size_t)>* body;
    std::size_t count, chunks;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::size_t finished = 0;
  };
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = count;
  job->chunks = chunks;
  auto work = [](Job& j) {
    for (;;) {
      const std::size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= j.chunks) return;
      (*j.body)(i * j.count / j.chunks, (i + 1) * j.count / j.chunks);
      std::lock_guard l(j.m);
      if (++j.finished == j.chunks) j.cv.notify_all();
    }
  };
  const std::size_t helpers = std::min(threads - 1, chunks - 1);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t h = 0; h < helpers; ++h) tasks_.emplace_back([job, work] { work(*job); });
  }
  if (helpers == workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t h = 0; h < helpers; ++h) wake_.notify_one();
  }
  work(*job);
  std::unique_lock l(job->m);
  job->cv.wait(l, [&] { return job->finished == job->chunks; });
}

}  // namespace orvanta::capture
