/*
 * Keeps one process-wide log channel, built on first use, and hands sink and lines to it.
 */
#include "media/log.hpp"

namespace orvanta::media {
namespace {
LogChannel& channel() {
  static LogChannel c;
  return c;
}
}  // namespace

void set_log_sink(LogSink s) { channel().set(std::move(s)); }

void log_line(LogLevel level, std::string_view text) { channel().line(level, text); }

}  // namespace orvanta::media
