// Gives the C library's free heap pages back to the system once the program
// goes quiet after a spell of work (a tour of the screens, a burst of
// messages). glibc keeps what its arenas freed for reuse, and its arenas
// give back only the free space at their top, so an idle program would keep
// what a busy minute left behind.
#pragma once

#include <chrono>

namespace orvanta::platform::system {

// When to trim, apart from the clock: fed the process's processor time at
// each check, it trims once after enough work, at the first check that finds
// the process quiet. A program is trimmed at most once for each `work` of
// processor time it spends, and never while it is busy.
class HeapTrimPolicy {
 public:
  HeapTrimPolicy(std::chrono::nanoseconds quiet, std::chrono::nanoseconds work) : quiet_(quiet), work_(work) {}

  // `cpu`: the process's processor time so far. True when the interval since
  // the previous check used less than `quiet` and the work since the last
  // trim (this interval included) reached `work`.
  bool check(std::chrono::nanoseconds cpu);

 private:
  std::chrono::nanoseconds quiet_, work_;
  std::chrono::nanoseconds last_{-1};
  std::chrono::nanoseconds since_trim_{0};
};

// Checks every ten seconds on the main loop and trims once ten seconds of
// processor time have gone by since the last trim, at the first check whose
// interval used under half a second (an idle window that blinks its caret
// uses a tenth to a third of one).
void start_heap_trim();

// Blocks of a megabyte and more are mapped from the system on their own and
// given back when freed. glibc would otherwise raise that threshold to the
// largest block freed so far, and a burst of large gateway frames (up to
// 16 MiB each) would then stay in its heap. Call once at start.
void map_large_blocks();

}  // namespace orvanta::platform::system
