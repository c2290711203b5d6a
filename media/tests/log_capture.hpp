// Collects the audio side's log lines during one test, and waits for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media/log.hpp"

namespace orvanta::media::test {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](LogLevel level, std::string_view text) {
      std::lock_guard lock(mutex_);
      (level == LogLevel::warning ? warnings_ : infos_).emplace_back(text);
      cv_.notify_all();
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }

  std::vector<std::string> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::vector<std::string> infos() const {
    std::lock_guard lock(mutex_);
    return infos_;
  }
  // Waits until `count` info lines equal `text` (or warnings when
  // `warning`); false when the time runs out.
  bool wait_for(const std::string& text, std::size_t count = 1, bool warning = false,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      const auto& lines = warning ? warnings_ : infos_;
      std::size_t n = 0;
      for (const auto& l : lines) n += l == text;
      return n >= count;
    });
  }
  // Waits for a warning that starts with `prefix`.
  bool wait_for_warning_prefix(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : warnings_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> warnings_;
  std::vector<std::string> infos_;
};

}  // namespace orvanta::media::test
