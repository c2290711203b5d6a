// The tray icon where no StatusNotifierWatcher runs: an XEmbed system-tray
// icon (GtkStatusIcon). It counts as shown only while a system tray has
// embedded it. A left click reports Left; a right click reports Right and
// opens the two-entry menu.
#pragma once

#include <memory>
#include <vector>

#include "platform/system/tray.hpp"

namespace orvanta::platform::system {

class StatusIconTray final : public TrayIcon {
 public:
  // Call on the GTK main thread after the toolkit is initialised; handlers
  // run there.
  static Result<std::unique_ptr<StatusIconTray>, std::string> create(TrayOptions options,
                                                                     TrayHandlers handlers);
  ~StatusIconTray() override;

  // Any thread; the change is made on the main thread.
  Result<void, std::string> set_visible(bool visible) override;
  Result<void, std::string> set_labels(const std::string& show, const std::string& quit) override;
  bool shown() const override;

  struct Impl;

 private:
  explicit StatusIconTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Several icons for one tray entry (the StatusNotifierItem and the XEmbed
// icon where it is not known which kind of host the desktop has): every
// change goes to all; shown while any of them is.
class TrayGroup final : public TrayIcon {
 public:
  explicit TrayGroup(std::vector<std::unique_ptr<TrayIcon>> icons) : icons_(std::move(icons)) {}
  Result<void, std::string> set_visible(bool visible) override;
  Result<void, std::string> set_labels(const std::string& show, const std::string& quit) override;
  bool shown() const override;

 private:
  std::vector<std::unique_ptr<TrayIcon>> icons_;
};

// Whether a StatusNotifierWatcher owns its name on the session bus now.
bool status_notifier_watcher_present();

}  // namespace orvanta::platform::system
