// Where the audio side's log lines go.
#pragma once

#include <string_view>

#include "core/log_sink.hpp"

namespace orvanta::media {

using orvanta::LogLevel;
using orvanta::LogSink;

// The application sets the sink once at start-up (tests set it to read the
// lines). Without a sink lines are dropped. Lines come from the audio thread
// and the device layer's stream threads, so the sink must be thread-safe.
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view text);

}  // namespace orvanta::media
