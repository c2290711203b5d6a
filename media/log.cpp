#include "media/log.hpp"

#include <mutex>

namespace orvanta::media {
namespace {
std::mutex sink_mutex;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void log_line(LogLevel level, std::string_view text) {
  std::lock_guard lock(sink_mutex);
  if (sink()) sink()(level, text);
}

}  // namespace orvanta::media
