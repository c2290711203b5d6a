// Counts every heap allocation of the program: the C++ runtime's and the
// crypto library's alike go through malloc, replaced here and served by
// glibc. Include in one source of a benchmark program only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvanta::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
}  // namespace orvanta::bench

extern "C" void* __libc_malloc(std::size_t n) noexcept;
extern "C" void* malloc(std::size_t n) noexcept {
  orvanta::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
