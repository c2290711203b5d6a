/*
 * Switches a log file on and off at run time, reports on it, adds messages sent in by command and
 * opens it for the user. set_debug_log prepares the file and hands its descriptor to the logging
 * code; after that debug_log_switched_on() is the state that the status and write functions
 * consult. The path is asked from app.paths() on each use and may be absent.
 */
#include "client/app/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "client/app/app.hpp"
#include "client/app/atomic_file.hpp"
#include "client/app/log.hpp"

namespace orvanta::client {
namespace {
std::mutex g_switch_mu;  // one switch at a time
}  // namespace

// Chosen by the preprocessor, so it names the system the program was built for, not one detected
// at run time.
std::string_view build_os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

void set_debug_log(App& app, bool on) {
  std::lock_guard lock(g_switch_mu);
  // Tested under the lock, so two callers asking for the same state cannot both open the file. A
  // switch-on that failed leaves the state off, and a later call tries again.
  if (on == debug_log_switched_on()) return;
  if (!on) {
    // Logged before detaching, while the file can still receive the record.
    log_info(kDebugLogTarget, "Debug-Log ausgeschaltet");
    debug_log_detach();
    return;
  }
  auto path = app.paths().debug_log_path();
  if (!path) {
    log_warn(kDebugLogTarget, "Debug-Log: kein Log-Ordner");
    return;
  }
  auto not_writable = [&](const std::string& err) {
    log_warn(kDebugLogTarget, "Debug-Log " + path->string() + " nicht schreibbar: " + err);
  };
  // The folder comes first because O_CREAT creates only the file, not its parents.
  if (auto made = create_folders(path->parent_path(), 0700); !made) {
    not_writable(made.error());
    return;
  }
  struct stat st {};
  // A file of exactly 5242880 bytes stays; one byte more and it is renamed, replacing an earlier
  // debug.old.log. When stat fails, as on first use, there is nothing to set aside.
  if (::stat(path->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kDebugLogRotateAbove) {
    std::filesystem::path old = path->parent_path() / "debug.old.log";
    (void)::rename(path->c_str(), old.c_str());  // on failure the big file is appended to
  }
  // O_APPEND keeps earlier records, and O_CLOEXEC keeps the descriptor out of programs this
  // process executes. The mode given here applies only to a newly created file, so fchmod repeats
  // it for an existing one.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    not_writable(os_error_text(errno));
    return;
  }
  (void)::fchmod(fd, 0600);
  // Attached before the next record, so that the file receives the line naming product, version
  // and platform.
  debug_log_attach(fd);
  log_info(kDebugLogTarget, "Debug-Log eingeschaltet: " + app.config().product_name + " " +
                                app.config().version + " (" + std::string(build_os_name()) + " " +
                                std::string(build_arch_name()) + "), Protokoll " +
                                std::to_string(app.config().protocol_version));
}

DebugLogStatus debug_log_status(const App& app) {
  DebugLogStatus out;
  out.enabled = debug_log_switched_on();
  if (auto path = app.paths().debug_log_path()) {
    out.path = path->string();
    struct stat st {};
    out.exists = ::stat(path->c_str(), &st) == 0;
  }
  return out;
}

void debug_log_write(std::string_view level, std::string_view message) {
  if (!debug_log_switched_on()) return;
  // The comparison is exact: "warn" gives Warn, while "WARN" stays at Debug.
  Level l = Level::Debug;
  if (level == "error") {
    l = Level::Error;
  } else if (level == "warn") {
    l = Level::Warn;
  } else if (level == "info") {
    l = Level::Info;
  }
  log(l, kUiTarget, message);
}

Task<Result<void, UiError>> debug_log_open(App& app, bool reveal) {
  auto path = app.paths().debug_log_path();
  if (!path) co_return unexpected(ui_error(UiErrorCode::NotFound));
  struct stat st {};
  // Tested before the opener is asked, so a log that was never written is answered as NotFound and
  // not as Internal.
  if (::stat(path->c_str(), &st) != 0) co_return unexpected(ui_error(UiErrorCode::NotFound));
  std::filesystem::path file = *path;
  // No co_await under ?: (GCC 12 destroys temporaries made there twice).
  Result<void, std::string> opened;
  if (reveal) {
    opened = co_await app.opener().reveal_path(std::move(file));
  } else {
    opened = co_await app.opener().open_path(std::move(file));
  }
  if (!opened) {
    UiError error = ui_error(UiErrorCode::Internal);
    // The opener's text becomes the detail only when there is one; otherwise the error carries
    // just its code.
    if (!opened.error().empty()) error = ui_error(UiErrorCode::Internal, opened.error());
    co_return unexpected(std::move(error));
  }
  co_return Result<void, UiError>();
}

}  // namespace orvanta::client
