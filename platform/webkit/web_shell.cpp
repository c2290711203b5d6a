// The shell's public face; its parts are the call transport
// (call_transport.cpp), the window (window.cpp) and the desktop integration
// (desktop_integration.cpp).
#include "platform/webkit/web_shell.hpp"

#include "platform/webkit/shell_impl.hpp"

#include "platform/desktop/environment.hpp"

#include <EGL/egl.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace orvanta::platform::webkit {

namespace {

// Whether GDK will open an X display: GDK_BACKEND's first choice when it
// names one, else X11 unless a Wayland display is there.
bool opens_x11_display() {
  const char* given = std::getenv("GDK_BACKEND");
  std::string_view backend = given ? given : "";
  backend = backend.substr(0, backend.find(','));
  if (!backend.empty() && backend != "*") return backend == "x11";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !wayland || !*wayland;
}

// Without a graphics card this process draws nothing with OpenGL: the web
// view's frames arrive as plain images and GTK draws the window with cairo.
// Yet GDK's look for GLX visuals and WebKit's EGL display would each load
// Mesa's software driver, and LLVM with it, into this process: some 25 MB
// of memory, and tens of milliseconds before the first frame.
// GDK_GL=disable ends GDK's look. libglvnd reads its list of EGL drivers
// once, at a process's first EGL call: made here with the list pointing at
// no driver, and the environment put back at once, it leaves this process
// without one, while the web process, started later with the environment
// as it was, loads Mesa's (it ends at once without an EGL display). Under
// X11 only: under Wayland GDK draws through EGL itself. A driver list the
// user set stays in force. Before any thread starts.
void leave_graphics_driver_to_web_process() {
  if (!opens_x11_display()) return;
  if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  set_for_own_processes("GDK_GL", "disable");
  g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent", TRUE);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

}  // namespace

WebShell::WebShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
}

WebShell::~WebShell() = default;

bool WebShell::init_toolkit(int* argc, char*** argv, const std::string& identity) {
  // The windows' app id and the first name of their X11 class come from
  // the program's name; the second name, which the toolkit would make from
  // it with a capital, is set once the toolkit has opened the display.
  g_set_prgname(identity.c_str());
  // The web process takes the script engine's options from the environment
  // it inherits. Sized by the machine's memory, the engine lets its heap
  // grow to two (four with 16 GB or more) times what is alive before a full
  // collection, so a page that renders a steady stream of messages sits on a
  // saw tooth some 100 MB high; in the small-heap mode it collects at a
  // fifth above and its allocator gives freed memory back at once. That
  // mode costs the page's first frame some 100-200 ms; the ordinary
  // collector held to a quarter above what is alive draws it that much
  // sooner but keeps 30-50 MB more after an hour of messages, and an idle
  // window does not reliably give them back.
  // The page's scripts run in the engine's interpreter only. Its compilers
  // (baseline, and the optimising DFG and FTL above it) gain a page of short
  // event handlers nothing measurable, as its time goes to layout and
  // drawing: an hour of messages costs the web process 1-4 per cent more
  // processor time without them, and its first frame comes no later, while
  // their threads and code leave it some 6 MB more at idle start and 9 MB
  // more through the messages.
  // Both are set before any thread starts; a value the user set stays.
  set_for_own_processes("JSC_forceMiniVMMode", "true");
  set_for_own_processes("JSC_useJIT", "false");
  // Without a graphics card the web process draws in software either way;
  // handing its frames to the window through the DMA-BUF path then makes
  // the window composite them on an emulated GPU (llvmpipe, a thread per
  // core in this process). Copied as plain images instead, the first frame is
  // on screen some 100-150 ms sooner and the window holds 3-4 MB less.
  if (!hardware_rendering_available()) {
    set_for_own_processes("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    leave_graphics_driver_to_web_process();
  }
  if (!gtk_init_check(argc, argv)) return false;
  gdk_set_program_class(identity.c_str());
  return true;
}

std::filesystem::path WebShell::default_data_dir() {
  const gchar* name = g_get_prgname();
  return std::filesystem::path(g_get_user_data_dir()) / (name ? name : "");
}

namespace {

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The desktop's own "gtk-application-prefer-dark-theme", as read before the
// program first sets it (main thread).
std::optional<bool> desktop_prefer_dark;

bool desktop_prefers_dark_variant(GtkSettings* settings) {
  if (!desktop_prefer_dark) {
    gboolean prefer_dark = FALSE;
    g_object_get(settings, kPreferDark, &prefer_dark, nullptr);
    desktop_prefer_dark = prefer_dark;
  }
  return *desktop_prefer_dark;
}

}  // namespace

bool WebShell::system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  // The web view's colour scheme follows the same two settings.
  bool dark = desktop_prefers_dark_variant(settings);
  if (theme) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(theme);
  }
  return dark;
}

void WebShell::set_theme(ThemeChoice choice) {
  post_to_main([choice] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    bool desktop_dark = desktop_prefers_dark_variant(settings);
    bool dark = choice == ThemeChoice::System ? desktop_dark : choice == ThemeChoice::Dark;
    g_object_set(settings, kPreferDark, static_cast<gboolean>(dark), nullptr);
  });
}

std::shared_ptr<PageEvents> WebShell::event_sink() { return impl_->sink; }
std::shared_ptr<ChannelHub> WebShell::channels() { return impl_->hub; }
DesktopShell& WebShell::desktop() { return *impl_->desktop; }

void WebShell::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }
void WebShell::set_close_handler(CloseHandler handler) { impl_->on_close = std::move(handler); }
void WebShell::set_emit_handler(EmitHandler handler) { impl_->on_emit = std::move(handler); }

void WebShell::set_facility_handler(const std::string& facility, FacilityHandler handler) {
  impl_->facilities[facility] = std::move(handler);
}

void WebShell::clear_handlers() {
  impl_->on_call = nullptr;
  impl_->on_close = nullptr;
  impl_->on_emit = nullptr;
  impl_->facilities.clear();
}

Result<void, std::string> WebShell::build_window(const WindowOptions& options) {
  return impl_->build_window(options);
}

void WebShell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

namespace {

// A request to end from outside (the desktop session logging out, Ctrl+C in
// a terminal, kill) ends the loop as quitting from the tray does, so the
// caller's orderly shutdown runs. Each watch goes with its first signal: the
// same signal again ends the program at once.
gboolean on_termination_signal(gpointer data) {
  static_cast<WebShell*>(data)->quit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int WebShell::run() {
  impl_->running = true;
  std::vector<guint> watches;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) watches.push_back(g_unix_signal_add(sig, on_termination_signal, this));
  gtk_main();
  // Once the loop has ended nothing would take the signals any more: their
  // default action comes back for the shutdown.
  for (guint id : watches) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  }
  impl_->running = false;
  return impl_->exit_code.load();
}

void WebShell::quit(int code) {
  impl_->exit_code = code;
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

GtkWidget* WebShell::window() const { return impl_->window; }
WebKitWebView* WebShell::view() const { return impl_->view; }

}  // namespace orvanta::platform::webkit
