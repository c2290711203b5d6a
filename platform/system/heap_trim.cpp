/*
 * Feeds the process's processor time to a policy object from a low-priority GLib timeout, which
 * owns the policy and trims the heap when the policy answers true.
 */
#include "platform/system/heap_trim.hpp"

#include <glib.h>
#include <malloc.h>
#include <time.h>

namespace orvanta::platform::system {

bool HeapTrimPolicy::check(std::chrono::nanoseconds cpu) {
  if (last_.count() < 0) {
    last_ = cpu;
    return false;
  }
  std::chrono::nanoseconds used = cpu - last_;
  last_ = cpu;
  since_trim_ += used;
  // With quiet 500 ms and work 10 s, intervals of 6 s, 5 s and 0.1 s give false, false, true: the
  // sum passes 10 s at the second, but the trim waits for the quiet third.
  if (used >= quiet_ || since_trim_ < work_) return false;
  since_trim_ = std::chrono::nanoseconds{0};
  return true;
}

namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void start_heap_trim() {
  using namespace std::chrono_literals;
  auto* policy = new HeapTrimPolicy(500ms, 10s);
  policy->check(process_cpu_time());
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, 10,
      +[](gpointer data) -> gboolean {
        if (static_cast<HeapTrimPolicy*>(data)->check(process_cpu_time())) malloc_trim(0);
        return G_SOURCE_CONTINUE;
      },
      policy, +[](gpointer data) { delete static_cast<HeapTrimPolicy*>(data); });
}

void map_large_blocks() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace orvanta::platform::system
