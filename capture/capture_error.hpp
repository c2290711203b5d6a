// Failures of capturing and encoding, with the texts the user sees.
#pragma once

#include "core/log_sink.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orvanta::capture {

struct CaptureError {
  enum class Kind { unsupported, source_not_found, cancelled, capture, encoder, depth };
  Kind kind = Kind::encoder;
  std::string text;

  static CaptureError unsupported() { return {Kind::unsupported, {}}; }
  static CaptureError capture(std::string t) { return {Kind::capture, std::move(t)}; }
  static CaptureError encoder(std::string t) { return {Kind::encoder, std::move(t)}; }
  // A screen or window whose pixels are not four bytes each (16 or 30 bits).
  static CaptureError depth(unsigned bits) { return {Kind::depth, std::to_string(bits)}; }
};

// "Kodierer: {}", "Aufnahme: {}", "Farbtiefe {} wird nicht unterstützt", or
// the fixed text of the other kinds.
std::string display_text(const CaptureError& e);

using orvanta::LogLevel;
using orvanta::LogSink;

// Where the capture side's log lines go; the application sets it once at
// start-up (and tests to read the lines). Without a sink lines are dropped.
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view text);

}  // namespace orvanta::capture
