/*
 * Sets up the shared state the client works from and binds commands that read or change it.
 * setup_core has to run before settings_get or settings_set is called, because both fetch the
 * `Store` it registers in app.states(). Each command body takes its input from the Invocation,
 * calls a helper and wraps the outcome as a result or passes on its error.
 */
#include "client/app/core.hpp"

#include <algorithm>

#include "client/app/debug_log.hpp"
#include "client/app/reply_records.hpp"

namespace orvanta::client {

CoreStart setup_core(App& app) {
  LoadedSettings loaded = load_settings(app.paths().profile_data_dir());
  // Path and data are moved out of `loaded`, so later steps read the settings through the store.
  auto store = std::make_shared<Store>(std::move(loaded.path), std::move(loaded.data));
  app.states().manage(store);

  CoreStart start;
  start.system = system_settings(*store);
  // Follows the read of the system section, whose stored choice it applies, so the remaining
  // start-up steps already run with the log switched.
  set_debug_log(app, start.system.debug_log);
  const auto& args = app.args();
  start.autostart = std::find(args.begin(), args.end(), "--autostart") != args.end();

  auto system = std::make_shared<SystemState>();
  // The state is filled before it is registered, so whoever fetches it sees the stored choices and
  // not defaults.
  system->tray.store(start.system.tray);
  system->hardware_acceleration = start.system.hardware_acceleration;
  app.states().manage(system);
  listen_settings_changed(app, *store);
  app.states().manage(std::make_shared<PendingLinks>());
  return start;
}

// A missing or wrongly typed member counts as not configured instead of raising an error. An empty
// `endpoints` array fails, and so does a key of only spaces and line breaks; the entries of the
// array are not looked at.
bool updates_configured(const AppConfig& config) {
  const Json& updater = config.updater;
  if (!updater.is_object()) return false;
  std::string pubkey;
  if (auto it = updater.find("pubkey"); it != updater.end() && it->is_string()) {
    pubkey = it->get<std::string>();
  }
  auto endpoints = updater.find("endpoints");
  bool has_endpoint = endpoints != updater.end() && endpoints->is_array() && !endpoints->empty();
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool has_key = std::any_of(pubkey.begin(), pubkey.end(), [&](char c) { return !blank(c); });
  return has_endpoint && has_key;
}

void register_core_commands(CommandTable& table) {
  table.bind_sync("get_app_info", [](Invocation& call) -> CommandResult {
    return written_result(AppInfo{call.app.config().version, call.app.config().protocol_version});
  });
  table.bind_sync("updates_configured", [](Invocation& call) -> CommandResult {
    return json_result(Json(updates_configured(call.app.config())));
  });
  table.bind_sync("settings_get", [](Invocation& call) -> CommandResult {
    return written_result(JsonObject{call.app.states().get<Store>()->snapshot()});
  });
  table.bind_sync("settings_set", [](Invocation& call) -> CommandResult {
    auto store = call.app.states().get<Store>();
    // A copy, because value() returns a const reference into the call's arguments and
    // update_settings takes the values by move. An absent key gives JSON null here.
    Json values = call.value("values");
    auto section = update_settings(call.app, *store, call.text("section"), std::move(values));
    if (!section) return unexpected(std::move(section).error());
    return written_result(JsonObject{std::move(*section)});
  });
  table.bind_sync("debug_log_status", [](Invocation& call) -> CommandResult {
    return written_result(debug_log_status(call.app));
  });
  table.bind_sync("debug_log_write", [](Invocation& call) -> CommandResult {
    debug_log_write(call.text("level"), call.text("message"));
    return null_result();
  });
  // A task: the opening program is waited for without holding the thread
  // that delivered the call.
  table.bind_async("debug_log_open", [](Invocation& call) -> Task<CommandResult> {
    auto opened = co_await debug_log_open(call.app, call.boolean("reveal"));
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return null_result();
  });
}

}  // namespace orvanta::client
