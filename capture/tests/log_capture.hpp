// Collects the capture side's log lines during one test.
#pragma once

#include <string>
#include <vector>

#include "capture/capture_error.hpp"

namespace orvanta::capture::test {

struct LogCapture {
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
  LogCapture() {
    set_log_sink([this](LogLevel level, std::string_view text) {
      (level == LogLevel::warning ? warnings : infos).emplace_back(text);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
};

}  // namespace orvanta::capture::test
