/*
 * Carries out the page's system commands and turns desktop events (shortcut presses, second
 * starts, tray choices) into page events and window calls. Commands reach the desktop through
 * `app.shell()`. What they share sits in SystemState, where `registered`, `failed` and
 * `unavailable` are touched under its mutex, which is let go before the shell is called.
 * register_shortcuts fills `registered` at start, set_shortcut_command changes it later, and
 * on_global_shortcut looks presses up in it.
 */
#include "client/system/system.hpp"

#include <cctype>
#include <cstdio>

#include "client/app/log.hpp"
#include "platform/system/shortcut.hpp"

namespace orvanta::client {

namespace {

using platform::system::Combination;
using platform::system::parse_combination;

// Cuts blanks at both ends and keeps those inside: for " Ctrl+M " b is 1 and e is 6, so six
// characters from index 1 remain. A text of blanks alone gives an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Turns an empty error text into no detail at all, so that the page does not get a blank
// explanation.
std::optional<std::string> nonempty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The ids of the `failed` set, sorted.
std::vector<std::string> failed_ids(SystemState& system) {
  // The copy is complete before the guard lets go, so the caller can use it without the lock.
  std::lock_guard lock(system.mu);
  return {system.failed.begin(), system.failed.end()};
}

// A refusal that no combination escapes: the session has no global
// shortcuts at all. Kept, so that the page can name the reason.
bool session_refuses(SystemState& system, const std::string& reason) {
  // The session's refusal is recognised by its exact text, so the shell has to pass that constant
  // on unchanged.
  if (reason != platform::system::kNeedsX11Text) return false;
  std::lock_guard lock(system.mu);
  system.unavailable = reason;
  return true;
}

// The reason the shortcuts in `failedShortcuts` do not work, when it is the
// session's; none when it is not known (another program may hold them).
std::optional<UiError> failed_reason(SystemState& system) {
  std::lock_guard lock(system.mu);
  if (system.unavailable.empty()) return std::nullopt;
  return ui_error(UiErrorCode::ShortcutsNeedX11, system.unavailable);
}

CommandResult set_autostart_command(Invocation& call) {
  App& app = call.app;
  // A profile is turned away before the shell is touched, so it neither adds nor removes an
  // autostart entry.
  if (app.paths().profile()) {
    return unexpected(ui_error(UiErrorCode::Internal, "kein Autostart im Entwicklungsbuild"));
  }
  if (auto set = app.shell().set_autostart(call.boolean("enabled")); !set) {
    return unexpected(UiError{UiErrorCode::Internal, nonempty(set.error())});
  }
  // The answer is read back from the system, not copied from the request: if `enabled` was true
  // but the system did not keep it, the page gets false.
  auto now = app.shell().autostart_enabled();
  if (!now) return unexpected(UiError{UiErrorCode::Internal, nonempty(now.error())});
  return json_result(Json(*now));
}

CommandResult status_command(Invocation& call) {
  App& app = call.app;
  SystemStatus status;
  if (!app.paths().profile()) {
    // A failed read leaves `autostart` empty and does not fail the whole status.
    if (auto enabled = app.shell().autostart_enabled()) status.autostart = *enabled;
  }
  if (auto system = app.states().try_get<SystemState>()) {
    status.hardwareAccelerationActive = system->hardware_acceleration;
    status.failedShortcuts = failed_ids(*system);
    status.failedShortcutsReason = failed_reason(*system);
  }
  return written_result(status);
}

CommandResult notify_command(Invocation& call) {
  auto& shell = call.app.shell();
  // Only a sure "in the foreground" suppresses the notification. If the question itself fails, the
  // window counts as hidden and the user is notified.
  if (shell.has_main_window()) {
    auto front = shell.main_window_in_foreground();
    if (front && *front) return json_result(Json(false));
    (void)shell.request_attention();
  }
  // A failure is only logged; true tells the page that a notification was attempted, not that it
  // was seen.
  if (auto shown = shell.notify(call.text("title"), call.text("body")); !shown) {
    std::fprintf(stderr, "Systembenachrichtigung fehlgeschlagen: %s\n", shown.error().c_str());
  }
  return json_result(Json(true));
}

CommandResult set_shortcut_command(Invocation& call) {
  App& app = call.app;
  const std::string id = call.text("id");
  std::optional<std::string> keys;
  std::optional<Combination> combo;
  // Absent `keys` means that the binding is removed. Given keys are parsed before anything
  // changes, so a bad text leaves both the old registration and the settings as they were.
  if (auto k = call.opt_text("keys")) {
    keys = trim(*k);
    auto parsed = parse_combination(*keys);
    if (!parsed) return unexpected(UiError{UiErrorCode::InvalidInput, nonempty(parsed.error())});
    combo = *parsed;
  }
  auto store = app.states().get<Store>();
  SystemSettings settings = system_settings(*store);

  // Parsed combinations are compared, so "Alt+Ctrl+KeyM" clashes with a saved "Ctrl+Alt+KeyM". The
  // action's own entry is skipped, which lets it be saved again, and the detail names the action
  // that holds the keys.
  if (combo) {
    for (const auto& [other, text] : settings.shortcuts) {
      if (other == id) continue;
      auto parsed = parse_combination(text);
      if (parsed && *parsed == *combo) {
        return unexpected(UiError{UiErrorCode::Conflict, nonempty(other)});
      }
    }
  }

  // The old registration goes first; otherwise saving an action with its present keys would run
  // into its own grab.
  auto system = app.states().get<SystemState>();
  std::optional<std::string> old;
  {
    std::lock_guard lock(system->mu);
    if (auto it = system->registered.find(id); it != system->registered.end()) {
      old = it->second;
      system->registered.erase(it);
    }
  }
  if (old) (void)app.shell().unregister_shortcut(*old);

  if (keys) {
    auto reg = app.shell().register_shortcut(*keys);
    if (!reg) {
      // Puts the old combination back after a refusal, and lists it again only if the shell
      // accepts it. The settings have not been written yet, so the saved binding stays.
      if (old && app.shell().register_shortcut(*old)) {
        std::lock_guard lock(system->mu);
        system->registered[id] = *old;
      }
      if (session_refuses(*system, reg.error())) {
        log_warn(kSystemTarget, "Globales Kürzel für „" + id + "“ ließ sich nicht registrieren: " + reg.error());
        return unexpected(ui_error(UiErrorCode::ShortcutsNeedX11, reg.error()));
      }
      // Here the holder is outside the program and unknown, so the conflict carries no detail,
      // unlike the clash with a saved action above.
      log_warn(kSystemTarget, "Globales Kürzel für „" + id + "“ ist belegt: " + reg.error());
      return unexpected(ui_error(UiErrorCode::Conflict));
    }
    std::lock_guard lock(system->mu);
    system->registered[id] = *keys;
  }
  {
    // Whether newly registered or removed, the action no longer counts as a saved shortcut that
    // failed.
    std::lock_guard lock(system->mu);
    system->failed.erase(id);
  }

  if (keys) settings.shortcuts[id] = *keys;
  else settings.shortcuts.erase(id);
  // The table holds every binding, not just the changed one. Starting from an object makes it {}
  // and not null when the last binding is removed.
  Json table = Json::object();
  for (const auto& [k, v] : settings.shortcuts) table[k] = v;
  auto saved = update_settings(app, *store, "system", Json{{"shortcuts", std::move(table)}});
  if (!saved) return unexpected(std::move(saved).error());
  return written_result(JsonObject{std::move(*saved)});
}

}  // namespace

void show_main_window(App& app) {
  if (!app.shell().has_main_window()) return;
  (void)app.shell().show_main_window();
}

void register_system_commands(CommandTable& table) {
  table.bind_sync("system_set_autostart", set_autostart_command);
  table.bind_sync("system_status", status_command);
  table.bind_sync("system_notify", notify_command);
  table.bind_sync("system_set_shortcut", set_shortcut_command);
  table.bind_sync("system_show", [](Invocation& call) -> CommandResult {
    show_main_window(call.app);
    return null_result();
  });
  table.bind_sync("system_set_labels", [](Invocation& call) -> CommandResult {
    (void)call.app.shell().set_tray_labels(call.text("show"), call.text("quit"));
    return null_result();
  });
  table.bind_sync("system_restart", [](Invocation& call) -> CommandResult {
    // A restart that works never comes back; one that fails is reported
    // instead of leaving the front end waiting for an answer forever.
    auto restarted = call.app.shell().restart();
    if (restarted) return Output(NoAnswer{});
    log_warn(kSystemTarget, "Neustart fehlgeschlagen: " + restarted.error());
    return unexpected(UiError{UiErrorCode::Internal, nonempty(restarted.error())});
  });
}

void register_shortcuts(App& app, const SystemSettings& settings) {
  auto system = app.states().try_get<SystemState>();
  if (!system) return;
  // Each binding stands alone: one that fails is noted and the loop goes on to the next.
  for (const auto& [id, text] : settings.shortcuts) {
    std::string refusal;
    // A text that does not parse never reaches the shell and leaves `refusal` empty.
    if (parse_combination(text)) {
      auto registered = app.shell().register_shortcut(text);
      if (registered) {
        std::lock_guard lock(system->mu);
        // The spelling given to the shell is kept, because set_shortcut_command passes it back to
        // unregister it.
        system->registered[id] = text;
        continue;
      }
      refusal = registered.error();
    }
    // The session's own refusal is the one reason worth a reader's time: no
    // other setting makes the shortcut work.
    const std::string why = session_refuses(*system, refusal) ? ": " + refusal : "";
    log_warn(kSystemTarget,
             "Globales Kürzel " + text + " für „" + id + "“ ließ sich nicht registrieren" + why);
    // Locked only now, since session_refuses takes the same mutex itself.
    std::lock_guard lock(system->mu);
    system->failed.insert(id);
  }
}

void on_global_shortcut(App& app, std::string_view combination, bool pressed) {
  auto system = app.states().try_get<SystemState>();
  if (!system) return;
  auto combo = parse_combination(combination);
  if (!combo) return;
  // Looks only at registrations that succeeded, and stops at the first match, so one press gives
  // one event.
  std::lock_guard lock(system->mu);
  for (const auto& [id, text] : system->registered) {
    auto parsed = parse_combination(text);
    if (!parsed || *parsed != *combo) continue;
    app.events().send<PageEvent::GlobalShortcut>(GlobalShortcutEvent{id, pressed});
    return;
  }
}

std::optional<std::string> scheme_url(std::string_view text,
                                      const std::vector<std::string>& schemes) {
  // "orvanta:" and ":x" are both refused, as a link needs text on each side of the colon.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  for (char c : text) {
    // Control characters and blanks have no place in a link.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  for (const auto& s : schemes) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == scheme) return scheme + std::string(text.substr(colon));
  }
  return std::nullopt;
}

std::optional<std::string> second_start_link(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  return scheme_url(argv[1], schemes);
}

std::vector<std::string> start_links(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (auto url = scheme_url(a, schemes)) links.push_back(std::move(*url));
  return links;
}

void announce_links(App& app, const std::vector<std::string>& links) {
  if (links.empty()) return;
  Json payload = Json::array();
  for (const auto& l : links) payload.push_back(l);
  (void)app.events().raise(kNewUrlEvent, payload.dump());
}

void on_second_instance(App& app, const std::vector<std::string>& argv) {
  // The window comes forward even when the arguments hold no link.
  if (auto link = second_start_link(argv, app.config().deep_link_schemes)) announce_links(app, {*link});
  show_main_window(app);
}

void on_tray_click(App& app, TrayClick click) {
  // A click brings both a press and a release; acting on the release alone shows the window once.
  if (click == TrayClick::LeftUp) show_main_window(app);
}

bool on_tray_menu(App& app, std::string_view item_id) {
  if (item_id == kShowItemId) show_main_window(app);
  return item_id == kQuitItemId;
}

bool close_hides_window(App& app, bool tray_icon_shown) {
  auto system = app.states().try_get<SystemState>();
  // Without a SystemState the answer is no, so the window is not hidden when nothing is known
  // about the tray.
  return system && system->tray.load() && tray_icon_shown;
}

}  // namespace orvanta::client
