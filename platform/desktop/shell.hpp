// The desktop side of the application shell: main window, tray icon,
// start with the system, global shortcuts, notifications and restart.
// The windowed shell implements it on the GTK thread; the headless shell
// answers every request with "unavailable".
//
// Every call may come from any thread; implementations marshal to their
// own thread as they need. Errors are display texts.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"

namespace orvanta::platform {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Whether a main window exists at all (false for the headless shell).
  virtual bool has_main_window() const = 0;

  // Main window.
  virtual Result<void, std::string> show_main_window() = 0;
  // Focused, visible and not minimised.
  virtual Result<bool, std::string> main_window_in_foreground() = 0;
  virtual Result<void, std::string> request_attention() = 0;

  // Tray icon and its two menu entries.
  virtual Result<void, std::string> set_tray_visible(bool visible) = 0;
  virtual Result<void, std::string> set_tray_labels(const std::string& show,
                                                    const std::string& quit) = 0;

  // Start with the operating system (the program gets "--autostart").
  virtual Result<bool, std::string> autostart_enabled() = 0;
  virtual Result<void, std::string> set_autostart(bool enabled) = 0;

  // Global shortcuts, by their key-combination text.
  virtual Result<void, std::string> register_shortcut(const std::string& combination) = 0;
  virtual Result<void, std::string> unregister_shortcut(const std::string& combination) = 0;

  // Desktop notification.
  virtual Result<void, std::string> notify(const std::string& title, const std::string& body) = 0;

  // Ends the process and starts the program again; returns only on failure.
  virtual Result<void, std::string> restart() = 0;
};

// The text of every refusal of the headless shell.
inline constexpr const char* kUnavailableWithoutWindow = "ohne Fenster nicht verfügbar";

// A shell without window, tray, shortcuts or notifications.
std::unique_ptr<DesktopShell> make_headless_shell();

}  // namespace orvanta::platform
