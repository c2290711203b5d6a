// The calls that tie the desktop integration into start-up: claim the single
// instance before anything else, wrap the window shell with the Linux
// facilities, and the setup step once the core's settings are loaded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/core.hpp"
#include "platform/system/linux_desktop.hpp"
#include "platform/system/single_instance.hpp"

namespace orvanta::client {

struct InstanceClaim {
  std::unique_ptr<platform::system::InstanceServer> server;  // we are the first
  bool handed_over = false;  // a running program took our arguments: exit 0
};

// Only without a profile. A claim that fails (no usable runtime folder) is
// logged and the program runs on its own.
InstanceClaim claim_single_instance(const AppConfig& config, bool profile_active,
                                    const std::vector<std::string>& argv);

// The shell facade of the program: window requests go to `window`, the rest
// to the Linux facilities.
std::unique_ptr<platform::system::LinuxDesktop> make_linux_desktop(
    platform::DesktopShell& window, const AppConfig& config, const std::vector<std::string>& argv);

// Builds the tray icon ("Orvanta" tooltip, entries "show" and "quit" with
// their default texts, visible per the `tray` setting) and hands it to the
// facade. Clicks and menu choices run on the calling thread's main context
// (call it on the GTK thread); "quit" calls `quit(0)`. Where no
// StatusNotifierWatcher runs, an XEmbed system-tray icon stands in; with
// neither kind of tray host, closing the window closes it.
Result<void, std::string> install_tray(App& app, platform::system::LinuxDesktop& desktop,
                                       const SystemSettings& settings,
                                       std::function<void(int exit_code)> quit);

// Where arriving links go; the default announces them with
// "deep-link://new-url" on the event bus.
using LinkIntake = std::function<void(App& app, const std::vector<std::string>& links)>;

// The setup steps after the core's: global shortcuts (with their event
// handler), URL-scheme registration (no profile), the links given at start,
// and the second-start listener.
void setup_system(App& app, const CoreStart& start, platform::system::LinuxDesktop& desktop,
                  platform::system::InstanceServer* server, LinkIntake intake = {});

// What install_tray and setup_system give the desktop facilities refers to
// the App: the tray's click and menu handlers, the shortcut handler and the
// second-start listener. This takes all of them back when it goes: the
// handler is cleared, the tray icon removed and the single-instance socket
// closed (a later start runs on its own), each waiting for a call in
// progress. Make one right after the App, so that it goes before it.
class DesktopHooks {
 public:
  DesktopHooks(platform::system::LinuxDesktop& desktop, platform::system::InstanceServer* server)
      : desktop_(desktop), server_(server) {}
  ~DesktopHooks();
  DesktopHooks(const DesktopHooks&) = delete;
  DesktopHooks& operator=(const DesktopHooks&) = delete;

 private:
  platform::system::LinuxDesktop& desktop_;
  platform::system::InstanceServer* server_;
};

}  // namespace orvanta::client
