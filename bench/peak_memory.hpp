// The process's resident memory as Linux reports it in /proc/self/status,
// for benchmarks that report what an operation holds at its peak.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvanta::bench {

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
inline double status_mb(const char* key) {
  double mb = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, std::strlen(key)) == 0) mb = std::strtod(line + std::strlen(key), nullptr) / 1024.0;
    std::fclose(f);
  }
  return mb;
}

// The process's peak resident memory is measured from here on (Linux: the
// high-water mark is reset to what is resident now); returns that.
inline double reset_peak_memory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return status_mb("VmRSS:");
}

// The peak resident memory since the last reset, in MB.
inline double peak_memory_mb() { return status_mb("VmHWM:"); }

}  // namespace orvanta::bench
