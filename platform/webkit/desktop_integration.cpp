// The shell's desktop integration: the desktop facade of the main window
// (bring to front, attention, restart; the rest goes to the headless
// facilities), the page's "plugin:app" information and opening links with
// the desktop's default handler.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/webkit/shell_impl.hpp"

#include "platform/desktop/environment.hpp"

namespace orvanta::platform::webkit {

namespace {

// Handles what needs the real window itself and passes tray, autostart, shortcuts and
// notifications to the headless shell. GTK may only be used on the main thread, so window work
// goes through call_on_main, and the window pointer is also checked there.
class GtkDesktop final : public DesktopShell {
 public:
  GtkDesktop(WebShell::Impl* impl) : impl_(impl), fallback_(make_headless_shell()) {}

  bool has_main_window() const override { return true; }

  Result<void, std::string> show_main_window() override {
    return call_on_main([this]() -> Result<void, std::string> {
      if (!impl_->window) return unexpected(std::string("Hauptfenster fehlt"));
      // The window may be hidden, minimised or merely behind others; the three calls undo these in
      // turn, and each leaves a window alone that is not in that state.
      gtk_widget_show(impl_->window);
      gtk_window_deiconify(GTK_WINDOW(impl_->window));
      gtk_window_present(GTK_WINDOW(impl_->window));
      return {};
    });
  }
  Result<bool, std::string> main_window_in_foreground() override {
    return call_on_main([this]() -> Result<bool, std::string> {
      if (!impl_->window) return unexpected(std::string("Hauptfenster fehlt"));
      // Having the focus is not enough: the window must also be shown and not minimised to count
      // as in the foreground.
      return gtk_window_is_active(GTK_WINDOW(impl_->window)) &&
             gtk_widget_get_visible(impl_->window) && !impl_->iconified();
    });
  }
  Result<void, std::string> request_attention() override {
    return call_on_main([this]() -> Result<void, std::string> {
      if (!impl_->window) return unexpected(std::string("Hauptfenster fehlt"));
      gtk_window_set_urgency_hint(GTK_WINDOW(impl_->window), TRUE);
      return {};
    });
  }
  Result<void, std::string> set_tray_visible(bool v) override { return fallback_->set_tray_visible(v); }
  Result<void, std::string> set_tray_labels(const std::string& s, const std::string& q) override {
    return fallback_->set_tray_labels(s, q);
  }
  Result<bool, std::string> autostart_enabled() override { return fallback_->autostart_enabled(); }
  Result<void, std::string> set_autostart(bool e) override { return fallback_->set_autostart(e); }
  Result<void, std::string> register_shortcut(const std::string& c) override {
    return fallback_->register_shortcut(c);
  }
  Result<void, std::string> unregister_shortcut(const std::string& c) override {
    return fallback_->unregister_shortcut(c);
  }
  Result<void, std::string> notify(const std::string& t, const std::string& b) override {
    return fallback_->notify(t, b);
  }
  Result<void, std::string> restart() override {
    const auto& args = impl_->cfg.argv;
    if (args.empty()) return unexpected(std::string("Neustart nicht möglich: Programmpfad unbekannt"));
    // execv wants a list of pointers ended by null, so two arguments give three entries. The
    // pointers lead into cfg.argv, which must stay unchanged until the call; execv does not write
    // to the strings, which is why the const_cast is acceptable.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only on failure, as a successful execv replaces the running program and never
    // returns. No destructors run in that case. The link /proc/self/exe names the running binary,
    // so neither the working directory nor the first argument matters for finding it.
    return unexpected(std::string("Neustart fehlgeschlagen: ") + std::strerror(errno));
  }

 private:
  WebShell::Impl* impl_;
  std::unique_ptr<DesktopShell> fallback_;
};

}  // namespace

std::unique_ptr<DesktopShell> make_window_desktop(WebShell::Impl* impl) {
  return std::make_unique<GtkDesktop>(impl);
}

// Each known operation answers with a JSON string and returns true; false leaves the rejection to
// run_plugin().
bool WebShell::Impl::app_call(const std::string& op, CallReply& out) {
  auto ok = [&](const std::string& text) {
    out.resolve_json(compact_json(Json(text)));
    return true;
  };
  if (op == "version") return ok(cfg.app_version);
  if (op == "name") return ok(cfg.app_name);
  if (op == "identifier") return ok(cfg.app_identifier);
  if (op == "shell_version") {
    // These functions report the WebKit library loaded at run time, which may differ from the one
    // the program was built against.
    return ok(std::to_string(webkit_get_major_version()) + "." +
              std::to_string(webkit_get_minor_version()) + "." +
              std::to_string(webkit_get_micro_version()));
  }
  return false;
}

// Returns false only for an unknown operation. A refusal has already answered the page and so
// returns true, which keeps run_plugin() from rejecting a second time.
bool WebShell::Impl::opener_call(const std::string& op, const Json& a, CallReply& out) {
  if (op != "open_url") return false;
  auto refuse = [&](const std::string& why) {
    out.reject(Json(why));
    return true;
  };
  auto url = a.find("url");
  if (url == a.end() || !url->is_string()) return refuse("open_url expects a url");
  // An explicit null for "with" counts as not given; any other value is refused, not ignored.
  if (auto with = a.find("with"); with != a.end() && !with->is_null()) {
    return refuse("open_url opens links with the default handler only");
  }
  const std::string& u = url->get_ref<const std::string&>();
  // The address is checked before anything is launched, and the refusal names it for the page.
  if (!opener_url_allowed(u)) return refuse("not allowed to open url " + u);
  GError* err = nullptr;
  // The desktop's default handler, started directly (no shell involved),
  // without the variables meant for this program's own processes.
  GAppLaunchContext* launch = g_app_launch_context_new();
  // Removes the variables from the launched program's environment only; this process keeps its
  // own.
  for (const auto& name : own_process_variables()) g_app_launch_context_unsetenv(launch, name.c_str());
  bool launched = g_app_info_launch_default_for_uri(u.c_str(), launch, &err);
  g_object_unref(launch);
  if (!launched) {
    // The message is copied before the error that owns it is freed.
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return refuse(why);
  }
  // Success means the handler was started, not that it has opened the link.
  out.resolve_json("null");
  return true;
}

}  // namespace orvanta::platform::webkit
