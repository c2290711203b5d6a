// The process's resident memory as Linux reports it in /proc/self/status,
// for benchmarks that report what an operation holds at its peak.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/types.h>

namespace orvanta::bench {

// A line of /proc/PID/status ("VmRSS:", "VmHWM:") in MB, of another
// process (a program the benchmark runs) or of this one ("self").
inline double status_mb(const std::string& process, const char* key) {
  double mb = 0;
  if (std::FILE* f = std::fopen(("/proc/" + process + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, std::strlen(key)) == 0) mb = std::strtod(line + std::strlen(key), nullptr) / 1024.0;
    std::fclose(f);
  }
  return mb;
}

inline double status_mb(const char* key) { return status_mb("self", key); }

// The process's peak resident memory is measured from here on (Linux: the
// high-water mark is reset to what is resident now); returns that.
inline double reset_peak_memory(const std::string& process = "self") {
  if (std::FILE* f = std::fopen(("/proc/" + process + "/clear_refs").c_str(), "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return status_mb(process, "VmRSS:");
}

// The peak resident memory since the last reset, in MB.
inline double peak_memory_mb(const std::string& process = "self") { return status_mb(process, "VmHWM:"); }

// The same for another process.
inline double reset_process_peak(pid_t pid) { return reset_peak_memory(std::to_string(pid)); }
inline double process_peak_mb(pid_t pid) { return peak_memory_mb(std::to_string(pid)); }

}  // namespace orvanta::bench
