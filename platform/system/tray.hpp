// The tray icon as a StatusNotifierItem on the session bus, with its
// two-entry menu as com.canonical.dbusmenu. Where no StatusNotifierWatcher
// (tray host) runs, the icon is not shown and `shown()` says so; it appears
// once a watcher starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/system/linux_desktop.hpp"

typedef struct _GMainContext GMainContext;

namespace orvanta::platform::system {

enum class TrayButton { Left, Middle, Right };

struct TrayOptions {
  std::string id = "orvanta";
  std::string title = "Orvanta";
  std::string tooltip = "Orvanta";
  std::string icon_name;  // a themed icon name; empty: none
  std::string show_id = "show";
  std::string show_text = "Orvanta öffnen";
  std::string quit_id = "quit";
  std::string quit_text = "Beenden";
  bool visible = false;
};

struct TrayHandlers {
  // A click released on the icon (hosts report the primary click as Left).
  std::function<void(TrayButton)> click;
  // A menu entry chosen, by its id.
  std::function<void(const std::string& id)> menu;
};

class SniTray final : public TrayIcon {
 public:
  // Handlers run on `context` (the thread-default context of the caller when
  // null), which must be iterated by a main loop: the GTK loop in the program.
  static Result<std::unique_ptr<SniTray>, std::string> create(TrayOptions options,
                                                             TrayHandlers handlers,
                                                             GMainContext* context = nullptr);
  ~SniTray() override;

  Result<void, std::string> set_visible(bool visible) override;
  Result<void, std::string> set_labels(const std::string& show, const std::string& quit) override;
  bool shown() const override;
  // The item's bus name while it is visible.
  std::string bus_name() const;

  struct Impl;

 private:
  explicit SniTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::system
