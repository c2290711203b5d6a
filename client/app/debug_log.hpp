// The debug log: debug.log in the log folder, written while the "debugLog"
// setting has switched it on. At a switch-on a file larger than 5 MiB is first
// set aside as debug.old.log.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/app/json_util.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/reply_records.hpp"
#include "client/app/runtime.hpp"
#include "client/app/ui_error.hpp"

namespace orvanta::client {

class App;

inline constexpr std::string_view kDebugLogTarget = log_target::kDebugLog;
inline constexpr std::string_view kUiTarget = log_target::kUi;
// A file larger than this is rotated at switch-on.
inline constexpr std::uintmax_t kDebugLogRotateAbove = 0x500000;

// The operating system and processor names of this build ("linux", "x86_64").
std::string_view build_os_name();
std::string_view build_arch_name();

// Switches the debug log on or off; failures are logged, never returned.
void set_debug_log(App& app, bool on);

// Whether the log is on, and its file and whether that exists.
DebugLogStatus debug_log_status(const App& app);

// While the log is on, writes `message` as one record of the target
// "orvanta_ui": "error", "warn" and "info" give those levels, anything else
// gives debug.
void debug_log_write(std::string_view level, std::string_view message);

// Opens debug.log with its associated program, or shows it in the file
// manager when `reveal` is set; resumes once the program took it or failed.
Task<Result<void, UiError>> debug_log_open(App& app, bool reveal);

}  // namespace orvanta::client
