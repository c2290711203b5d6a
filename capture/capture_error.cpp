#include "capture/capture_error.hpp"

#include <mutex>

namespace orvanta::capture {

std::string display_text(const CaptureError& e) {
  switch (e.kind) {
    case CaptureError::Kind::unsupported:
      return "native Bildschirmaufnahme gibt es auf diesem System nicht";
    case CaptureError::Kind::source_not_found:
      return "Quelle nicht gefunden";
    case CaptureError::Kind::cancelled:
      return "Auswahl abgebrochen";
    case CaptureError::Kind::capture:
      return "Aufnahme: " + e.text;
    case CaptureError::Kind::encoder:
      return "Kodierer: " + e.text;
  }
  return e.text;
}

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

}  // namespace orvanta::capture
