// The settings store: settings.json held in memory behind one lock, one JSON
// object per section plus "version". The backend reads only "system".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/json_util.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/ui_error.hpp"

namespace orvanta::client {

class App;

inline constexpr std::string_view kSettingsTarget = log_target::kSettings;

// The "system" section.
struct SystemSettings {
  bool hardware_acceleration = true;
  bool tray = false;
  bool start_hidden = false;
  bool debug_log = false;
  bool auto_update = true;
  std::map<std::string, std::string> shortcuts;  // action id -> key combination

  bool operator==(const SystemSettings&) const = default;
};

// Reads the section from an object (by member name) or an array (by position,
// at most six elements). One member of the wrong type fails the whole read.
Result<SystemSettings, std::string> deserialize_system_settings(const Json& value);

class Store {
 public:
  Store(std::optional<std::filesystem::path> path, Json data)
      : path_(std::move(path)), data_(std::move(data)) {}

  // Full path of settings.json; absent when nothing is ever written.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // A copy of the whole settings object.
  Json snapshot() const;

  // The backend's own listeners of a change: the section's name and its
  // content after the change. They run on the changing thread after the
  // page was told, without the store's lock.
  using ChangeListener = std::function<void(std::string_view section, const Json& value)>;
  void on_change(ChangeListener listener);

 private:
  friend Result<Json, UiError> update_settings(App& app, Store& store, std::string section,
                                               Json values);
  friend SystemSettings system_settings(const Store& store);

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  Json data_;
  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<const ChangeListener>> listeners_;
};

struct LoadedSettings {
  std::optional<std::filesystem::path> path;
  Json data;
};

// Loads settings.json from the data folder at start. A file that is not a JSON
// object is moved to settings.json.broken; a file that exists but cannot be
// read is left alone and the settings then live in memory only (no path).
LoadedSettings load_settings(const std::optional<std::filesystem::path>& data_dir);

// The "system" section as `SystemSettings`, defaults when missing or unreadable.
SystemSettings system_settings(const Store& store);

// Merges `values` into one section, writes the file and announces the change
// with "orvanta://settings_changed". Returns the section after the change.
Result<Json, UiError> update_settings(App& app, Store& store, std::string section, Json values);

// settings.json's text: pretty, two blanks, members sorted, no final line break.
std::string serialize_settings(const Json& data);

// Applies changes of the "system" section (tray, debug log) from then on.
void listen_settings_changed(App& app, Store& store);
void on_settings_changed(App& app, std::string_view section, const Json& value);

}  // namespace orvanta::client
