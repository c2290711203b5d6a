// Start-up of the windowless core and the commands the core answers itself.
#pragma once

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/settings.hpp"

namespace orvanta::client {

struct CoreStart {
  SystemSettings system;  // the "system" section read at start
  bool autostart = false; // started by the operating system ("--autostart")
};

// The start-up steps that need no window, in order: load settings.json into
// the `Store`, read the "system" section, switch the debug log, look for
// "--autostart", register `SystemState`, the settings listener and
// `PendingLinks`.
CoreStart setup_core(App& app);

// Whether the updater configuration names an endpoint and a non-blank key.
bool updates_configured(const AppConfig& config);

// get_app_info, updates_configured, settings_get, settings_set,
// debug_log_status, debug_log_write, debug_log_open.
void register_core_commands(CommandTable& table);

}  // namespace orvanta::client
