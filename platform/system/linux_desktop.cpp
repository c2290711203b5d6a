/*
 * Gathers the desktop services of the running program behind one object: autostart goes to the
 * entry functions with the configured paths, shortcuts to an X11 grabber opened on first use, tray
 * calls to an object handed in, notifications to the session bus. Two locks divide the state: `mu`
 * covers the grabber, the tray and the instance pointer, `handler_mu` the shortcut handler, which
 * the grab thread calls. A restart releases the instance socket and then replaces the process
 * image.
 */
#include "platform/system/linux_desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/system/notifications.hpp"
#include "core/desktop_session.hpp"
#include "platform/system/shortcut.hpp"

namespace orvanta::platform::system {

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("/proc/self/exe") : p;
}

struct LinuxDesktop::Impl {
  LinuxDesktopConfig config;
  std::mutex mu;
  std::mutex handler_mu;  // apart from `mu`: a key event may arrive during a grab
  ShortcutHandler handler;
  std::unique_ptr<X11Shortcuts> shortcuts;
  InstanceServer* instance = nullptr;
  std::unique_ptr<TrayIcon> tray;

  // Call with `mu` held. The connection is opened on first use and kept; a failed open leaves
  // `shortcuts` empty, so the next call tries again.
  Result<X11Shortcuts*, std::string> grabber() {
    // Under Wayland the X display is the compatibility server, which sees
    // keys only while one of its own windows has the focus.
    if (desktop_session() == DesktopSession::wayland)
      return unexpected(std::string(kNeedsX11Text));
    if (!shortcuts) {
      // The handler runs under its lock, so that replacing it waits for a
      // press in progress.
      auto opened = X11Shortcuts::open(config.x_display, [this](const Combination& c, bool pressed) {
        std::lock_guard lock(handler_mu);
        if (handler) handler(combination_text(c), pressed);
      });
      if (!opened) return unexpected(opened.error());
      shortcuts = std::move(*opened);
    }
    return shortcuts.get();
  }
};

LinuxDesktop::LinuxDesktop(DesktopShell& window, LinuxDesktopConfig config)
    : window_(window), impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

LinuxDesktop::~LinuxDesktop() {
  // The grab thread may call the handler; stop it before the rest goes.
  std::unique_ptr<X11Shortcuts> grabs;
  {
    std::lock_guard lock(impl_->mu);
    grabs = std::move(impl_->shortcuts);
  }
}

void LinuxDesktop::set_shortcut_handler(ShortcutHandler handler) {
  // Only handler_mu is taken, so replacing the handler does not wait for a grab in progress under
  // `mu`.
  std::lock_guard lock(impl_->handler_mu);
  impl_->handler = std::move(handler);
}

void LinuxDesktop::set_instance_server(InstanceServer* server) {
  std::lock_guard lock(impl_->mu);
  impl_->instance = server;
}

void LinuxDesktop::set_tray(std::unique_ptr<TrayIcon> tray) {
  std::lock_guard lock(impl_->mu);
  impl_->tray = std::move(tray);
}

bool LinuxDesktop::tray_shown() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tray && impl_->tray->shown();
}

Result<void, std::string> LinuxDesktop::set_tray_visible(bool visible) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->tray) return unexpected(std::string("kein Infobereich vorhanden"));
  return impl_->tray->set_visible(visible);
}

Result<void, std::string> LinuxDesktop::set_tray_labels(const std::string& show,
                                                        const std::string& quit) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->tray) return unexpected(std::string("kein Infobereich vorhanden"));
  return impl_->tray->set_labels(show, quit);
}

Result<bool, std::string> LinuxDesktop::autostart_enabled() {
  // The configuration is set in the constructor and not changed afterwards, so it is read without
  // a lock.
  const auto& c = impl_->config;
  if (!c.paths) return unexpected(std::string("kein Benutzerordner für den Autostart"));
  return system::autostart_enabled(*c.paths, c.desktop_file_id);
}

Result<void, std::string> LinuxDesktop::set_autostart(bool enabled) {
  const auto& c = impl_->config;
  if (!c.paths) return unexpected(std::string("kein Benutzerordner für den Autostart"));
  return system::set_autostart(*c.paths, c.desktop_file_id, c.app_name, c.executable, enabled);
}

Result<void, std::string> LinuxDesktop::register_shortcut(const std::string& text) {
  auto combo = parse_combination(text);
  if (!combo) return unexpected(combo.error());
  // Held until the grab thread has answered, so registrations run one at a time. The handler runs
  // on that same thread, which is why it must not come back here: the answer would never arrive.
  std::lock_guard lock(impl_->mu);
  auto g = impl_->grabber();
  if (!g) return unexpected(g.error());
  return (*g)->grab(*combo);
}

Result<void, std::string> LinuxDesktop::unregister_shortcut(const std::string& text) {
  auto combo = parse_combination(text);
  if (!combo) return unexpected(combo.error());
  std::lock_guard lock(impl_->mu);
  // Without a grabber nothing was ever registered, so none is opened just to report that.
  if (!impl_->shortcuts) return unexpected(std::string("Tastenkürzel ist nicht registriert"));
  return impl_->shortcuts->ungrab(*combo);
}

Result<void, std::string> LinuxDesktop::notify(const std::string& title, const std::string& body) {
  auto sent = send_notification(impl_->config.app_name, title, body);
  if (!sent) return unexpected(sent.error());
  return {};
}

Result<void, std::string> LinuxDesktop::restart() {
  const auto& c = impl_->config;
  if (c.argv.empty()) return unexpected(std::string("Neustart nicht möglich: Befehlszeile unbekannt"));
  {
    std::lock_guard lock(impl_->mu);
    // The new process must find the socket free, or it would hand its
    // arguments to this one and exit.
    if (impl_->instance) impl_->instance->release();
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in the configuration, which outlive the call; execv does not
  // write to them, and it needs the closing null pointer.
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto exe = c.executable.empty() ? current_executable() : c.executable;
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return.
  return unexpected(std::string("Neustart fehlgeschlagen: ") + std::strerror(errno));
}

}  // namespace orvanta::platform::system
