// Process-wide logging with two outputs.
//
//   console output: standard error; every target; WARN and ERROR only;
//                   ANSI colours unless NO_COLOR holds a non-empty text.
//   debug-log output: the open debug.log; targets that begin with "orvanta";
//                   DEBUG and above; only while the debug log is switched on.
//
// One line per record: "<UTC RFC 3339 time> <level, 5 wide> <target>: <message>
// [name=value ...]". The fate of a record is decided when it is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvanta::client {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string_view name;
  std::string value;
};

// Sets up the console output. `no_color` is the value of NO_COLOR (nullptr when
// unset); colours are off only for a non-empty, valid UTF-8 value.
void init_logging(const char* no_color);

// Replaces where console lines go (standard error by default); for tests.
void set_console_writer(std::function<void(std::string_view line)> writer);
bool console_colors_enabled();

// Emits one record.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

inline void log_error(std::string_view t, std::string_view m) { log(Level::Error, t, m); }
inline void log_warn(std::string_view t, std::string_view m) { log(Level::Warn, t, m); }
inline void log_info(std::string_view t, std::string_view m) { log(Level::Info, t, m); }
inline void log_debug(std::string_view t, std::string_view m) { log(Level::Debug, t, m); }

// The line layout without colours (line break included).
std::string format_log_line(std::int64_t unix_micros, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields);

// Debug-log output. The filter: switched on, target begins with "orvanta",
// level not TRACE. Reads the atomic switch first; allocates nothing.
bool debug_log_filter(Level level, std::string_view target) noexcept;
bool debug_log_switched_on() noexcept;
// Installs an open file descriptor (appending) and switches the output on;
// a descriptor that was still held is closed.
void debug_log_attach(int fd);
// Switches the output off and closes the file.
void debug_log_detach();
// Writes one chunk to the open file under its lock; without a file the chunk
// counts as written. A write interrupted by a signal is repeated.
Result<void, std::string> debug_log_write_chunk(std::string_view chunk);

}  // namespace orvanta::client
