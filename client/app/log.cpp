/*
 * Formats log records and sends each to up to two outputs, chosen separately in `log`: the console
 * for warnings and errors, and an attached file descriptor for records that pass
 * `debug_log_filter`. Each output has its own mutex, held while a whole line is written, so lines
 * of different threads do not mix. An atomic switch lets the filter turn records away without
 * locking.
 */
#include "client/app/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "client/app/json_util.hpp"

namespace orvanta::client {
namespace {

std::atomic<bool> g_colors{true};
std::mutex g_console_mu;
std::function<void(std::string_view)> g_console_writer;  // guarded by g_console_mu

std::atomic<bool> g_debug_on{false};
std::mutex g_debug_mu;
int g_debug_fd = -1;  // guarded by g_debug_mu

// Indexed by the numeric value of `Level`, as is `kLevelColor`, so both must keep the enum's
// order.
constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                            "\x1b[31m"};

void write_all_stderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on with what is left.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no standard error stream: drop silently
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string timestamp(std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 gives 0
  // seconds and -1 microseconds, which becomes -1 seconds and 999999 microseconds.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

void append_body(std::string& out, std::string_view message,
                 std::initializer_list<LogField> fields) {
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

}  // namespace

void init_logging(const char* no_color) {
  bool off = no_color != nullptr && *no_color != '\0' && is_valid_utf8(no_color);
  g_colors.store(!off);
}

void set_console_writer(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(g_console_mu);
  g_console_writer = std::move(writer);
}

bool console_colors_enabled() { return g_colors.load(); }

std::string format_log_line(std::int64_t unix_micros, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields) {
  std::string out = timestamp(unix_micros);
  out += ' ';
  out += kLevelText[static_cast<int>(level)];
  out += ' ';
  out += target;
  out += ": ";
  append_body(out, message, fields);
  return out;
}

bool debug_log_filter(Level level, std::string_view target) noexcept {
  if (!g_debug_on.load(std::memory_order_acquire)) return false;
  // For a target shorter than seven characters `substr` returns what there is, which then compares
  // unequal.
  return level != Level::Trace && target.substr(0, 7) == "orvanta";
}

bool debug_log_switched_on() noexcept { return g_debug_on.load(std::memory_order_acquire); }

// Takes ownership of `fd`: the next attach or `debug_log_detach` closes it, so the caller must
// not.
void debug_log_attach(int fd) {
  {
    std::lock_guard lock(g_debug_mu);
    if (g_debug_fd >= 0) ::close(g_debug_fd);
    g_debug_fd = fd;
  }
  // Switched on only after the descriptor is in place, so the first records let through find an
  // open file.
  g_debug_on.store(true, std::memory_order_release);
}

void debug_log_detach() {
  // The switch goes off first to turn new records away. A record that passed the filter just
  // before either finishes its write before the close or finds -1 and is dropped, so it never
  // reaches a closed descriptor number that another file may have reused.
  g_debug_on.store(false, std::memory_order_release);
  std::lock_guard lock(g_debug_mu);
  if (g_debug_fd >= 0) ::close(g_debug_fd);
  g_debug_fd = -1;
}

Result<void, std::string> debug_log_write_chunk(std::string_view chunk) {
  std::lock_guard lock(g_debug_mu);
  if (g_debug_fd < 0) return {};
  const char* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    ssize_t n = ::write(g_debug_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(std::string(std::strerror(errno)));
    if (n == 0) return unexpected(std::string("failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
  const bool to_console = level >= Level::Warn;
  const bool to_file = debug_log_filter(level, target);
  if (!to_console && !to_file) return;
  // Read once, so that a record going to both outputs carries the same time in each.
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (to_file) {
    // A record that cannot be written is dropped; the log stays on.
    (void)debug_log_write_chunk(format_log_line(now, level, target, message, fields));
  }
  if (to_console) {
    std::string line;
    if (g_colors.load()) {
      line = "\x1b[2m" + timestamp(now) + "\x1b[0m ";
      line += kLevelColor[static_cast<int>(level)];
      line += kLevelText[static_cast<int>(level)];
      line += "\x1b[0m \x1b[2m";
      line += target;
      line += ":\x1b[0m ";
      append_body(line, message, fields);
    } else {
      line = format_log_line(now, level, target, message, fields);
    }
    // The writer runs with this mutex held, so it must not log a warning or error itself or call
    // `set_console_writer`; either would lock the mutex again.
    std::lock_guard lock(g_console_mu);
    if (g_console_writer) {
      g_console_writer(line);
    } else {
      write_all_stderr(line);
    }
  }
}

}  // namespace orvanta::client
