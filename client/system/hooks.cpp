/*
 * Connects the application core to the Linux desktop: single instance, tray, global shortcuts and
 * URL schemes. Claiming the instance comes first, as its server is later handed to setup_system,
 * which starts it with a handler for the arguments of later starts. Tray and shortcut callbacks
 * hold the App by reference, so DesktopHooks removes them from the desktop on destruction.
 * Failures to claim the instance or register the schemes are logged and start-up goes on; a tray
 * failure is returned to the caller.
 */
#include "client/system/hooks.hpp"

#include "client/app/log.hpp"
#include "client/system/system.hpp"
#include "platform/system/desktop_files.hpp"
#include "platform/system/status_icon.hpp"
#include "platform/system/tray.hpp"

namespace orvanta::client {

namespace ps = platform::system;

namespace {

std::string desktop_file_id(const AppConfig& config) { return config.identifier + ".desktop"; }

}  // namespace

// The claim has three outcomes: a server when this process is the first instance, handed_over when
// a running one took argv, and neither when no claim was made. The caller must tell the last two
// apart, since only handed_over means another instance has the arguments.
InstanceClaim claim_single_instance(const AppConfig& config, bool profile_active,
                                    const std::vector<std::string>& argv) {
  InstanceClaim claim;
  // A run with a profile takes no part in the claim, so it can run beside the default instance and
  // receives no links from later starts.
  if (profile_active) return claim;
  auto got = ps::acquire_instance(ps::default_instance_dir(config.identifier), argv);
  if (!got) {
    log_warn(kSystemTarget, "Einzelinstanz nicht verfügbar: " + got.error());
    return claim;
  }
  if (auto* server = std::get_if<std::unique_ptr<ps::InstanceServer>>(&*got)) {
    claim.server = std::move(*server);
  } else {
    claim.handed_over = true;
  }
  return claim;
}

std::unique_ptr<ps::LinuxDesktop> make_linux_desktop(platform::DesktopShell& window,
                                                     const AppConfig& config,
                                                     const std::vector<std::string>& argv) {
  ps::LinuxDesktopConfig c;
  c.app_name = config.product_name;
  c.desktop_file_id = desktop_file_id(config);
  c.executable = ps::current_executable();
  c.argv = argv;
  c.paths = ps::desktop_paths_from_env();
  return std::make_unique<ps::LinuxDesktop>(window, std::move(c));
}

// Fails only if neither kind of tray icon can be created. On success the desktop owns the icon, or
// the group of both.
Result<void, std::string> install_tray(App& app, ps::LinuxDesktop& desktop,
                                       const SystemSettings& settings,
                                       std::function<void(int exit_code)> quit) {
  ps::TrayOptions options;
  options.id = app.config().identifier;
  options.title = app.config().product_name;
  options.tooltip = std::string(kTrayTooltip);
  options.icon_name = app.config().identifier;
  options.show_id = std::string(kShowItemId);
  options.show_text = std::string(kShowItemText);
  options.quit_id = std::string(kQuitItemId);
  options.quit_text = std::string(kQuitItemText);
  options.visible = settings.tray;
  ps::TrayHandlers handlers;
  handlers.click = [&app](ps::TrayButton button) {
    // Hosts report a finished primary click as activation; the menu is
    // theirs to open on the right button.
    on_tray_click(app, button == ps::TrayButton::Left ? TrayClick::LeftUp
                       : button == ps::TrayButton::Right ? TrayClick::RightUp
                                                         : TrayClick::Middle);
  };
  // quit is moved into the handler because it runs long after this function has returned. It is
  // called with exit code 0 only when on_tray_menu returns true, and an empty quit is tolerated.
  handlers.menu = [&app, quit = std::move(quit)](const std::string& id) {
    if (on_tray_menu(app, id) && quit) quit(0);
  };
  // A desktop with a StatusNotifierWatcher gets the StatusNotifierItem.
  // Elsewhere the XEmbed icon stands in; the item is kept beside it for a
  // watcher that starts later.
  const bool watcher = ps::status_notifier_watcher_present();
  // Options and handlers are passed as lvalues because the XEmbed icon below may need them too.
  auto sni = ps::SniTray::create(options, handlers);
  if (sni && watcher) {
    desktop.set_tray(std::move(*sni));
    return {};
  }
  auto xembed = ps::StatusIconTray::create(options, handlers);
  if (!xembed) {
    // With both attempts failed, the item's error is the one reported; the XEmbed error is
    // dropped.
    if (!sni) return unexpected(sni.error());
    desktop.set_tray(std::move(*sni));
    return {};
  }
  if (!sni) {
    desktop.set_tray(std::move(*xembed));
    return {};
  }
  // The icons are pushed one by one because a unique_ptr cannot be copied out of an initializer
  // list.
  std::vector<std::unique_ptr<ps::TrayIcon>> icons;
  icons.push_back(std::move(*sni));
  icons.push_back(std::move(*xembed));
  desktop.set_tray(std::make_unique<ps::TrayGroup>(std::move(icons)));
  return {};
}

void setup_system(App& app, const CoreStart& start, ps::LinuxDesktop& desktop,
                  ps::InstanceServer* server, LinkIntake intake) {
  if (!intake) intake = announce_links;
  // The handler is in place before the shortcuts are registered, so a key press right after
  // registration already has a receiver.
  desktop.set_shortcut_handler([&app](const std::string& combination, bool pressed) {
    on_global_shortcut(app, combination, pressed);
  });
  register_shortcuts(app, start.system);

  // Only the run without a profile registers the schemes, so the desktop entry for links is not
  // written by profile runs.
  if (!app.paths().profile()) {
    if (auto paths = ps::desktop_paths_from_env()) {
      auto registered = ps::register_url_schemes(*paths, desktop_file_id(app.config()),
                                                 app.config().product_name,
                                                 ps::current_executable(),
                                                 app.config().deep_link_schemes);
      if (!registered) {
        log_warn(kJoinTarget, "orvanta:// konnte nicht registriert werden: " + registered.error());
      }
    } else {
      log_warn(kJoinTarget, "orvanta:// konnte nicht registriert werden: kein Benutzerordner");
    }
  }

  auto links = start_links(app.args(), app.config().deep_link_schemes);
  // Links from this process's own command line are delivered before the server starts, ahead of
  // those a second start hands over.
  if (!links.empty()) intake(app, links);

  if (server) {
    desktop.set_instance_server(server);
    // intake is copied into the handler, since the parameter is gone once this function returns;
    // app is a reference and must outlive the server's use of it. A second start without a link
    // still brings up the main window.
    server->start([&app, intake](std::vector<std::string> argv) {
      if (auto link = second_start_link(argv, app.config().deep_link_schemes)) intake(app, {*link});
      show_main_window(app);
    });
  }
}

DesktopHooks::~DesktopHooks() {
  // Both calls drop callbacks that refer to the App, so the desktop cannot call into it
  // afterwards. The server is released last and may be null, as when no instance was claimed.
  desktop_.set_shortcut_handler({});
  desktop_.set_tray(nullptr);
  if (server_) server_->release();
}

}  // namespace orvanta::client
