// The Linux desktop facilities behind the shell facade: XDG autostart entry,
// X11 global shortcuts, notifications over D-Bus, the tray icon (when a tray
// host shows it) and restart. Window requests go to the windowed shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/shell.hpp"
#include "platform/system/desktop_files.hpp"
#include "platform/system/single_instance.hpp"

namespace orvanta::platform::system {

struct LinuxDesktopConfig {
  std::string app_name = "Orvanta";
  std::string desktop_file_id = "net.orvanta.client.desktop";
  std::filesystem::path executable;        // the program to start (autostart, restart)
  std::vector<std::string> argv;           // the original command line, program first
  std::optional<DesktopPaths> paths;       // none: autostart unavailable
  std::string x_display;                   // empty: $DISPLAY
};

// The program's own executable (/proc/self/exe resolved).
std::filesystem::path current_executable();

// The tray icon as the facade sees it; the implementation lives elsewhere.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void, std::string> set_visible(bool visible) = 0;
  virtual Result<void, std::string> set_labels(const std::string& show, const std::string& quit) = 0;
  // Whether a tray host shows the icon right now.
  virtual bool shown() const = 0;
};

class LinuxDesktop final : public DesktopShell {
 public:
  using ShortcutHandler = std::function<void(const std::string& combination, bool pressed)>;

  LinuxDesktop(DesktopShell& window, LinuxDesktopConfig config);
  ~LinuxDesktop() override;

  // Called on the grab thread for every press and release of a registered
  // combination (its canonical text). It must not register or unregister,
  // nor set the handler. Once this returns, the previous handler is not
  // running and never runs again.
  void set_shortcut_handler(ShortcutHandler handler);
  // The single-instance socket, released before a restart.
  void set_instance_server(InstanceServer* server);
  void set_tray(std::unique_ptr<TrayIcon> tray);
  // Whether closing the window may hide it: an icon is on show to get it back.
  bool tray_shown() const;

  bool has_main_window() const override { return window_.has_main_window(); }
  Result<void, std::string> show_main_window() override { return window_.show_main_window(); }
  Result<bool, std::string> main_window_in_foreground() override {
    return window_.main_window_in_foreground();
  }
  Result<void, std::string> request_attention() override { return window_.request_attention(); }
  Result<void, std::string> set_tray_visible(bool visible) override;
  Result<void, std::string> set_tray_labels(const std::string& show, const std::string& quit) override;
  Result<bool, std::string> autostart_enabled() override;
  Result<void, std::string> set_autostart(bool enabled) override;
  Result<void, std::string> register_shortcut(const std::string& combination) override;
  Result<void, std::string> unregister_shortcut(const std::string& combination) override;
  Result<void, std::string> notify(const std::string& title, const std::string& body) override;
  Result<void, std::string> restart() override;

 private:
  struct Impl;
  DesktopShell& window_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::system
