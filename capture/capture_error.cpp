/*
 * Turns a CaptureError into the text the user sees, and passes log lines to one sink shared by the
 * whole process.
 */
#include "capture/capture_error.hpp"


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
    case CaptureError::Kind::depth:
      return "Farbtiefe " + e.text + " wird nicht unterstützt";
  }
  // Reached only when kind holds a value outside the enum's list.
  return e.text;
}

namespace {
LogChannel& channel() {
  // Built on first use, so logging also works while other statics are initialising.
  static LogChannel c;
  return c;
}
}  // namespace

void set_log_sink(LogSink s) { channel().set(std::move(s)); }

void log_line(LogLevel level, std::string_view text) { channel().line(level, text); }

}  // namespace orvanta::capture
