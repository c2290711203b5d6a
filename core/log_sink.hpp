// Where a subsystem below the client sends its log lines. Each subsystem
// keeps one `LogChannel`; the application connects it to its log once at
// start-up, tests connect it to read the lines. Without a sink lines are
// dropped. Lines may come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace orvanta {

enum class LogLevel { info, warning };
using LogSink = std::function<void(LogLevel, std::string_view)>;

class LogChannel {
 public:
  void set(LogSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  void line(LogLevel level, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (sink_) sink_(level, text);
  }

 private:
  std::mutex mutex_;
  LogSink sink_;
};

}  // namespace orvanta
