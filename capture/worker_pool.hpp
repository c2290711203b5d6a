// Worker threads for data-parallel loops over independent rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanta::capture {

class WorkerPool {
 public:
  // threads == 0: one per hardware thread.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs body(first, last) over [0, count) in chunks of at least `grain`
  // items (all of it in one when it is no more), a few chunks per thread;
  // the calling thread takes chunks too and returns once every chunk has run.
  void parallel_for(std::size_t count, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& body);

  std::size_t size() const { return workers_.size(); }

  // The process-wide pool that frame conversions share.
  static WorkerPool& shared();

 private:
  void run_worker();
  bool run_one(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace orvanta::capture
