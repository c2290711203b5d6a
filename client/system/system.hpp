// The desktop integration of the running program: the system commands, the
// global shortcuts' registrations and events, the tray menu and close rule,
// second starts and the hand-off of deep links to the link intake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/events.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/reply_records.hpp"
#include "client/app/settings.hpp"

namespace orvanta::client {

inline constexpr std::string_view kSystemTarget = log_target::kSystem;
inline constexpr std::string_view kJoinTarget = log_target::kJoin;

// The tray menu's entries and their texts until the front end relabels them.
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kShowItemText = "Orvanta öffnen";
inline constexpr std::string_view kQuitItemText = "Beenden";
inline constexpr std::string_view kTrayTooltip = "Orvanta";

// What system_status answers: whether the program starts with the session
// (none where that cannot be known), the rendering's hardware acceleration,
// and the saved global shortcuts that did not register, with the session's
// reason when it refuses them all.
// "orvanta://global_shortcut": a system-wide shortcut of the page's bindings
// pressed or released.
struct GlobalShortcutEvent {
  std::string id;
  bool pressed = false;
};
template <>
struct PageEventPayload<PageEvent::GlobalShortcut> {
  using type = GlobalShortcutEvent;
};

struct SystemStatus {
  std::optional<bool> autostart;
  bool hardwareAccelerationSupported = true;
  bool hardwareAccelerationActive = true;
  std::vector<std::string> failedShortcuts;
  std::optional<UiError> failedShortcutsReason;
};

// system_set_autostart, system_status, system_show, system_set_labels,
// system_notify, system_restart, system_set_shortcut.
void register_system_commands(CommandTable& table);

// Registers the saved bindings at start, in ascending id order; failures are
// logged and listed in `SystemState::failed`.
void register_shortcuts(App& app, const SystemSettings& settings);

// A press or release of a registered combination (any spelling): emits
// "orvanta://global_shortcut" {id, pressed} for the first action bound to it.
void on_global_shortcut(App& app, std::string_view combination, bool pressed);

// Shows, un-minimises and focuses the main window; failures are dropped.
void show_main_window(App& app);

// A URL text with a scheme ("scheme:" and more) whose scheme, compared
// without regard to case, is one of `schemes`; returned with the scheme in
// lower case.
std::optional<std::string> scheme_url(std::string_view text, const std::vector<std::string>& schemes);

// The link a second start hands over: only when its argument list (program
// first) has exactly two entries and the second is a URL of our schemes.
std::optional<std::string> second_start_link(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes);

// The links the program was started with (arguments without the program):
// every argument that is a URL of our schemes, in order.
std::vector<std::string> start_links(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes);

// Announces arriving links with "deep-link://new-url" [texts...]; the link
// intake listens to it on the event bus. Nothing is sent for no links.
void announce_links(App& app, const std::vector<std::string>& links);

// A second start of the program: hands its link over and brings the main
// window forward.
void on_second_instance(App& app, const std::vector<std::string>& argv);

// Tray icon clicks and menu choices.
enum class TrayClick { LeftUp, LeftDown, RightUp, RightDown, Middle, Double, Hover };
void on_tray_click(App& app, TrayClick click);
// "quit" returns true: the caller ends the event loop with exit code 0.
bool on_tray_menu(App& app, std::string_view item_id);

// Whether a close request of the main window only hides it: the tray setting
// is on and a tray host shows the icon to bring the window back.
bool close_hides_window(App& app, bool tray_icon_shown);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::GlobalShortcutEvent> {
  static constexpr std::string_view name = "GlobalShortcutEvent";
  static constexpr auto fields = std::make_tuple(field("id", &client::GlobalShortcutEvent::id),
                                                 field("pressed", &client::GlobalShortcutEvent::pressed));
};

template <>
struct Record<client::SystemStatus> {
  using S = client::SystemStatus;
  static constexpr std::string_view name = "SystemStatus";
  static constexpr auto fields = std::make_tuple(
      field("autostart", &S::autostart, Mark::Optional),
      field("hardwareAccelerationSupported", &S::hardwareAccelerationSupported),
      field("hardwareAccelerationActive", &S::hardwareAccelerationActive),
      field("failedShortcuts", &S::failedShortcuts),
      field("failedShortcutsReason", &S::failedShortcutsReason, Mark::Optional));
};

}  // namespace orvanta::wire
