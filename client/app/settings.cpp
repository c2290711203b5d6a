/*
 * Loads the settings at start, holds them in memory and merges changes into them section by
 * section. A change runs in a fixed order: merge and file write under the store's lock, then the
 * page's event, then the registered listeners, which get a copy after the lock is released. The
 * "system" section is stored as plain JSON and turned into SystemSettings at each read, so a
 * member of the wrong type shows up on reading, not on saving. One listener carries that section
 * over to the tray and the debug log.
 */
#include "client/app/settings.hpp"

#include <cstdio>

#include "client/app/app.hpp"
#include "client/app/atomic_file.hpp"
#include "client/app/debug_log.hpp"
#include "client/app/log.hpp"
#include "client/app/page_payloads.hpp"

namespace orvanta::client {
namespace {

// The order matters: the index picks the member in read_field and is also the position in the
// array form. A new field needs a matching case there and a higher count in both loops' limits.
constexpr const char* kFieldNames[] = {"hardwareAcceleration", "tray",       "startHidden",
                                       "debugLog",             "autoUpdate", "shortcuts"};

Result<void, std::string> read_field(SystemSettings& s, int index, const Json& v) {
  if (index == 5) {
    if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> table;
    for (const auto& [id, combo] : v.items()) {
      if (!combo.is_string()) return unexpected(invalid_type(combo, "a string"));
      table.emplace(id, combo.get<std::string>());
    }
    s.shortcuts = std::move(table);
    return {};
  }
  if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
  bool b = v.get<bool>();
  switch (index) {
    case 0: s.hardware_acceleration = b; break;
    case 1: s.tray = b; break;
    case 2: s.start_hidden = b; break;
    case 3: s.debug_log = b; break;
    case 4: s.auto_update = b; break;
  }
  return {};
}

// A non-negative integer stays; anything else becomes 1.
void normalise_version(Json& data) {
  auto it = data.find("version");
  if (it != data.end()) {
    if (it->is_number_unsigned()) return;
    // A non-negative integer held as signed is stored again as unsigned. Values such as -3, 1.5 or
    // "2" fall through and become 1.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      *it = static_cast<std::uint64_t>(it->get<std::int64_t>());
      return;
    }
  }
  data["version"] = 1;
}

}  // namespace

Result<SystemSettings, std::string> deserialize_system_settings(const Json& value) {
  SystemSettings s;
  if (value.is_object()) {
    // Going through the known names means unknown members are ignored and missing ones keep their
    // defaults.
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kFieldNames[i]);
      if (it == value.end()) continue;
      if (auto r = read_field(s, i, *it); !r) return unexpected(std::move(r).error());
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > 6) {
      return unexpected("invalid length " + std::to_string(value.size()) +
                        ", expected 6 elements in sequence");
    }
    // A shorter array fills the first fields only: [false, true] turns hardware acceleration off
    // and the tray on, and the other four keep their defaults.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_field(s, static_cast<int>(i), value[i]); !r) {
        return unexpected(std::move(r).error());
      }
    }
    return s;
  }
  return unexpected(invalid_type(value, "struct SystemSettings"));
}

Json Store::snapshot() const {
  // The copy is made under the lock, so the caller can read it while other threads change the
  // store.
  std::lock_guard lock(mu_);
  return data_;
}

std::string serialize_settings(const Json& data) { return dump_pretty(data); }

LoadedSettings load_settings(const std::optional<std::filesystem::path>& data_dir) {
  LoadedSettings out;
  // These are the contents for every outcome but a readable JSON object.
  out.data = Json{{"version", 1}};
  if (!data_dir) return out;
  const std::filesystem::path path = *data_dir / "settings.json";
  out.path = path;
  ReadOutcome read = read_whole_file(path);
  // A missing file is no error. The path stays set, so the first change creates the file.
  if (read.missing) return out;
  if (!read.error.empty()) {
    // Never overwrite a file we could not read: keep changes in memory only.
    log_warn(kSettingsTarget,
             "settings.json ließ sich nicht lesen, Änderungen bleiben bis zum Beenden nur im "
             "Speicher: " + read.error);
    // Without a path, update_settings skips its write and still merges and announces the change.
    out.path.reset();
    return out;
  }
  auto parsed = parse_json(read.bytes);
  if (parsed && parsed->is_object()) {
    out.data = std::move(*parsed);
    normalise_version(out.data);
    return out;
  }
  std::filesystem::path broken = path;
  // Only the last extension is replaced, which turns settings.json into settings.json.broken. The
  // rename replaces an earlier file of that name.
  broken.replace_extension("json.broken");
  if (::rename(path.c_str(), broken.c_str()) == 0) {
    log_warn(kSettingsTarget, "settings.json war kaputt, liegt jetzt unter " + broken.string());
  } else {
    log_warn(kSettingsTarget,
             "Kaputte settings.json ließ sich nicht beiseitelegen: " + os_error_text(errno));
  }
  return out;
}

SystemSettings system_settings(const Store& store) {
  std::lock_guard lock(store.mu_);
  auto it = store.data_.find("system");
  if (it == store.data_.end()) return {};
  auto s = deserialize_system_settings(*it);
  // One bad member costs the whole section: {"tray": true, "debugLog": 1} yields the defaults,
  // with the tray off.
  return s ? std::move(*s) : SystemSettings{};
}

Result<Json, UiError> update_settings(App& app, Store& store, std::string section, Json values) {
  Json copy;
  {
    std::lock_guard lock(store.mu_);
    // "version" is a number beside the sections; merging into it would replace it with an object.
    if (section.empty() || section == "version") {
      return unexpected(ui_error(UiErrorCode::InvalidInput, "Ungültiger Abschnitt „" + section + "“"));
    }
    if (!values.is_object()) {
      return unexpected(ui_error(UiErrorCode::InvalidInput, "Einstellungen müssen ein Objekt sein"));
    }
    Json& target = store.data_[section];
    // A new section starts as null, and one that is not an object is discarded, so the merge below
    // can rely on an object.
    if (!target.is_object()) target = Json::object();
    for (auto& [name, value] : values.items()) {
      // Null removes a member, and members not named stay: {"tray": true, "debugLog": true} merged
      // with {"tray": null, "startHidden": true} gives {"debugLog": true, "startHidden": true}.
      if (value.is_null()) {
        target.erase(name);
      } else {
        target[name] = std::move(value);
      }
    }
    // Taken while the lock is held, so the event, the listeners and the caller all see the section
    // as this change left it.
    copy = target;
    if (store.path_) {
      const std::filesystem::path& path = *store.path_;
      std::filesystem::path temp = path;
      temp.replace_extension("json.tmp");
      auto written = create_folders(path.parent_path(), 0700);
      if (written) written = replace_file(path, temp, serialize_settings(store.data_), 0644);
      if (!written) {
        log_warn(kSettingsTarget, "settings.json konnte nicht gespeichert werden: " + written.error());
        return unexpected(ui_error(UiErrorCode::Internal, "settings.json: " + written.error()));
      }
    }
  }
  app.events().send<PageEvent::SettingsChanged>(SettingsChangedPayload{section, AnyJson{copy}});
  std::vector<std::shared_ptr<const Store::ChangeListener>> listeners;
  {
    std::lock_guard lock(store.listeners_mu_);
    // Only the pointers are copied. The calls then run without the lock, so a listener may itself
    // register another, which is first called at the next change.
    listeners = store.listeners_;
  }
  for (const auto& listener : listeners) (*listener)(section, copy);
  return copy;
}

void Store::on_change(ChangeListener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::make_shared<const ChangeListener>(std::move(listener)));
}

void listen_settings_changed(App& app, Store& store) {
  // The app is captured by reference and must outlive the store's use of this listener.
  store.on_change([&app](std::string_view section, const Json& value) { on_settings_changed(app, section, value); });
}

void on_settings_changed(App& app, std::string_view section, const Json& value) {
  if (section != "system") return;
  auto read = deserialize_system_settings(value);
  // A section that cannot be read is applied as the defaults, which hides the tray and switches
  // the debug log off, in line with what system_settings returns.
  SystemSettings settings = read ? std::move(*read) : SystemSettings{};
  if (auto system = app.states().try_get<SystemState>()) system->tray.store(settings.tray);
  (void)app.shell().set_tray_visible(settings.tray);
  set_debug_log(app, settings.debug_log);
}

}  // namespace orvanta::client
