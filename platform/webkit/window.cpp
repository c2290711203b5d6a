// The main window: building it with its web view, the view's navigation
// policy, the window's signals and the page's "plugin:window" operations.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "platform/desktop/languages.hpp"
#include "platform/icon/app_icon.hpp"
#include "platform/webkit/bridge_protocol.hpp"
#include "platform/webkit/shell_impl.hpp"

namespace orvanta::platform::webkit {

extern const char* const kBridgeScript;

namespace {

// Tells the shell when the page has painted its first frame (the first
// animation frame of the document), when it has run all its scripts (the
// frame after "load") and when its first screen with content is drawn (the
// frame after the page's "orvanta-first-screen" event): each report follows
// its animation frame, so it comes after the frame is drawn.
constexpr const char* kStartupScript = R"JS(
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  var after = function (name) {
    requestAnimationFrame(function () {
      setTimeout(function () {
        try { handlers[name].postMessage(''); } catch (e) { /* not registered */ }
      }, 0);
    });
  };
  after('orvantaPainted');
  window.addEventListener('load', function () { after('orvantaInteractive'); }, { once: true });
  window.addEventListener('orvanta-first-screen', function () { after('orvantaFirstScreen'); }, { once: true });
})();
)JS";

// The page speaks the languages the desktop's locale settings ask for
// (LANGUAGE's list included); without any WebKit's own default stays.
void use_desktop_languages(WebKitWebContext* context) {
  auto languages = preferred_languages();
  if (languages.empty()) return;
  std::vector<const gchar*> list;
  for (const auto& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

// Milliseconds since the kernel started this process (10 ms steps).
double WebShell::Impl::ms_since_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The text after the command name begins with field 3 (state); field 22
  // (starttime) follows 19 fields later.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return -1;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double started = static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - started;
}

namespace {

// The web process's memory watch: a single page that should stay small.
// Every 30 s it compares its own memory with the shares of the limit: past
// the conservative one it drops caches, past the strict one it also
// collects garbage at once; it is never killed for its size. The page of a
// login left idle holds some 50 MB of its own. At about 38 and 58 MB the
// shares catch what a tour of the screens and a long stream of messages
// leave behind: once an idle page has let go of the rows it does not show,
// the collection brings it back close to its start. The watch's measure of
// the process runs well below its anonymous memory: with the strict share at
// 77 MB an idle window was collected in some runs and not in others and kept
// 30 to 45 MB more than at its start, at 115 MB some 60 MB. An idle window
// above the strict share is collected every 30 s, which costs the web
// process under one per cent of a core; through an hour's messages at 36
// times their pace it costs no measurable extra processor time.
constexpr guint kWebProcessMemoryLimitMb = 384;
constexpr double kConservativeShare = 0.1;
constexpr double kStrictShare = 0.15;

}  // namespace

bool hardware_rendering_available() {
  if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft && *soft && std::string(soft) != "0") {
    return false;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

void WebShell::Impl::note(std::string_view message, bool warning) {
  if (cfg.note) cfg.note(message, warning);
}

void WebShell::Impl::note_step(std::string_view step, std::optional<double> at) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.0f", at ? *at : ms_since_start());
  note("start-up: " + std::string(step) + " after " + ms + " ms", false);
}

void WebShell::Impl::toggle_maximize() {
  if (maximized()) gtk_window_unmaximize(GTK_WINDOW(window));
  else gtk_window_maximize(GTK_WINDOW(window));
}

void WebShell::Impl::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

bool WebShell::Impl::window_call(const std::string& op, const Json& a, CallReply& out) {
  auto ok = [&](const Json& v) {
    out.resolve_json(compact_json(v));
    return true;
  };
  GtkWindow* w = GTK_WINDOW(window);
  if (op == "minimize") { gtk_window_iconify(w); return ok(nullptr); }
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") { toggle_maximize(); return ok(nullptr); }
  if (op == "close") { gtk_window_close(w); return ok(nullptr); }
  if (op == "start_dragging") { start_dragging(); return ok(nullptr); }
  if (op == "set_fullscreen") {
    auto v = a.find("value");
    if (v == a.end() || !v->is_boolean()) {
      out.reject(Json("set_fullscreen expects a boolean value"));
      return true;
    }
    if (v->get<bool>()) gtk_window_fullscreen(w);
    else gtk_window_unfullscreen(w);
    return ok(nullptr);
  }
  if (op == "is_maximized") return ok(maximized());
  if (op == "is_fullscreen") return ok(fullscreen());
  if (op == "is_minimized") return ok(iconified());
  if (op == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(w)));
  if (op == "is_visible") return ok(static_cast<bool>(gtk_widget_get_visible(window)));
  if (op == "is_decorated") return ok(false);
  if (op == "is_resizable") return ok(static_cast<bool>(gtk_window_get_resizable(w)));
  if (op == "is_maximizable" || op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return ok(true);
  if (op == "is_always_on_top") return ok(false);
  if (op == "title") return ok(title);
  if (op == "scale_factor") return ok(gtk_widget_get_scale_factor(window));
  if (op == "inner_size" || op == "outer_size") {
    int wd = 0, ht = 0, s = gtk_widget_get_scale_factor(window);
    gtk_window_get_size(w, &wd, &ht);
    return ok(Json{{"width", wd * s}, {"height", ht * s}});
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0, s = gtk_widget_get_scale_factor(window);
    gtk_window_get_position(w, &x, &y);
    return ok(Json{{"x", x * s}, {"y", y * s}});
  }
  return false;
}

namespace {

// A script run in the top frame of the embedded origin before the page's own.
void add_page_script(WebKitUserContentManager* content, const char* source, const gchar* const* allow) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The program's icon for the task bar and the window switcher, which pick the
// size they need (on X11 the list becomes _NET_WM_ICON).
void set_app_icons(GtkWindow* w) {
  GList* icons = nullptr;
  for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u})
    if (GdkPixbuf* icon = app_icon_pixbuf(size)) icons = g_list_append(icons, icon);
  gtk_window_set_icon_list(w, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

Result<void, std::string> WebShell::Impl::build_window(const WindowOptions& options) {
  if (window) return unexpected(std::string("the main window exists already"));

  note_step("building the window");
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kStrictShare);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir) {
    std::string base = options.data_dir->string();
    std::string cache = (*options.data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", memory, nullptr));
  if (data) g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  // One document that lives as long as the program: no page cache and no
  // back-forward cache (see the settings below). The memory cache stays: the
  // document's preloaded scripts, styles and font wait there for the page to
  // ask for them, and without it each was served twice before the first
  // frame. Its share of dead resources is dropped under memory pressure.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  use_desktop_languages(context);
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &Impl::on_scheme,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = kBridgeScript;
  for (auto at = bridge.find("__TOKEN__"); at != std::string::npos; at = bridge.find("__TOKEN__", at)) {
    bridge.replace(at, 9, token);
  }
  std::string pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  add_page_script(content, bridge.c_str(), allow);
  add_page_script(content, kStartupScript, allow);
  webkit_user_content_manager_register_script_message_handler(content, "orvantaPainted");
  webkit_user_content_manager_register_script_message_handler(content, "orvantaInteractive");
  webkit_user_content_manager_register_script_message_handler(content, "orvantaFirstScreen");
  g_signal_connect(content, "script-message-received::orvantaPainted",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer d) {
                     static_cast<Impl*>(d)->note_step("page painted");
                   }),
                   this);
  g_signal_connect(content, "script-message-received::orvantaInteractive",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer d) {
                     static_cast<Impl*>(d)->note_step("page interactive");
                   }),
                   this);
  g_signal_connect(content, "script-message-received::orvantaFirstScreen",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer d) {
                     static_cast<Impl*>(d)->note_step("first screen drawn");
                   }),
                   this);
  for (const auto& extra : cfg.extra_scripts) add_page_script(content, extra.c_str(), allow);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, cfg.console_to_stdout);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The message field's own menu pastes through the clipboard interface;
  // without this WebKit holds every read back for a confirmation of its own,
  // and the menu's Paste does nothing. Only the program's page runs here.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Compositing in software costs the web process about half its memory
  // and gains nothing: without a graphics card (or when the setting says
  // so) the page is drawn without it.
  if (!options.hardware_acceleration || !hardware_rendering_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    note("start-up: accelerated compositing off", false);
  }

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
  GdkRGBA background{};
  bool has_background = !options.background.empty() && gdk_rgba_parse(&background, options.background.c_str());
  if (has_background) webkit_web_view_set_background_color(view, &background);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  title = options.title;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  set_app_icons(w);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(w, options.width, options.height);
  // No title bar of the system's; the page draws its own. With a compositor,
  // client-side decorations with an empty, never shown title bar keep the
  // window's shadow and resize borders. Without one there is no shadow to
  // keep, and the frame GTK would draw instead only takes room.
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_window_set_titlebar(w, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else {
    gtk_window_set_decorated(w, FALSE);
  }
  if (has_background) {
    // The window's own background, drawn before the web view has a frame.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + options.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The display paints a window's own background the moment it is mapped,
    // before GTK has drawn anything into it; left to GDK that is black. It
    // is the page's colour from the window's realisation on.
    g_signal_connect_data(
        window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer colour) {
          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
          gdk_window_set_background_rgba(gtk_widget_get_window(w), static_cast<const GdkRGBA*>(colour));
          G_GNUC_END_IGNORE_DEPRECATIONS
        }),
        gdk_rgba_copy(&background), +[](gpointer colour, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(colour)); },
        G_CONNECT_AFTER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(&Impl::on_map), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_state), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), this);

  // The start page is the site root, so the client-side router sees "/".
  std::string page = options.start_page;
  if (page == "index.html") page.clear();
  start_uri = std::string(kOrigin) + "/" + page;
  webkit_web_view_load_uri(view, start_uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (options.visible || options.minimised) {
    if (options.minimised) gtk_window_iconify(w);
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);
  }
  return {};
}

gboolean WebShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(decision);  // never download
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // No new windows; every frame stays on the embedded origin (empty
  // documents aside). Dropped files therefore never navigate either.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !navigation_allowed(uri ? uri : "", false)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void WebShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A new document: the old page's channels are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->hub->drop_all();
    self->note_step("web process ready (document committed)");
  }
}

gboolean WebShell::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                         WebKitHitTestResult*, gpointer) {
  // The browser's own menu (Back, Reload, …) has no place in the program; a
  // page menu prevents the event's default and never gets here.
  return TRUE;
}

gboolean WebShell::Impl::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The program's own page asks for a camera or a screen only when the user
  // pressed its camera or share button, so that press is the consent; left
  // to WebKit, every such request is refused and the buttons do nothing.
  // Microphones stay with the audio engine, and every other request (and
  // any page that is not the program's own) gets WebKit's refusal.
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!uri || !std::string_view(uri).starts_with(std::string(kOrigin) + "/")) return FALSE;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool video = webkit_user_media_permission_is_for_video_device(media) ||
                     webkit_user_media_permission_is_for_display_device(media);
  if (!video || webkit_user_media_permission_is_for_audio_device(media)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

void WebShell::Impl::on_web_process_terminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the program ends it
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                      : "crashed or was killed";
  // The backend and its sessions keep running; a new page picks up their
  // state as at a start. A page that takes its process down again and again
  // is left blank rather than restarted in a loop.
  constexpr gint64 kWindowUs = 60 * G_USEC_PER_SEC;
  constexpr std::size_t kMaxReloads = 3;
  gint64 now = g_get_monotonic_time();
  auto& times = self->crash_times;
  std::erase_if(times, [&](gint64 t) { return now - t > kWindowUs; });
  if (times.size() >= kMaxReloads) {
    self->note(std::string("the web process ") + why + "; it ended " + std::to_string(times.size() + 1) +
                   " times within a minute, the page is not loaded again",
               true);
    return;
  }
  times.push_back(now);
  self->note(std::string("the web process ") + why + "; loading the page again", true);
  webkit_web_view_load_uri(view, self->start_uri.c_str());
}

gboolean WebShell::Impl::on_map(GtkWidget* w, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->note_step("window mapped");
  g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(&Impl::on_map), data);
  return FALSE;
}

gboolean WebShell::Impl::on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->on_close && self->on_close()) {
    gtk_widget_hide(w);
    return TRUE;
  }
  return FALSE;
}

void WebShell::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->window = nullptr;
  self->view = nullptr;
  if (self->running) gtk_main_quit();
}

gboolean WebShell::Impl::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  static_cast<Impl*>(data)->state = ev->new_window_state;
  return FALSE;
}

gboolean WebShell::Impl::on_configure(GtkWidget* w, GdkEventConfigure* ev, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  int s = gtk_widget_get_scale_factor(w);
  self->queue_event("window:resized",
                    compact_json(Json{{"width", ev->width * s}, {"height", ev->height * s}}));
  return FALSE;
}

gboolean WebShell::Impl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->queue_event("window:focus", "null");
  return FALSE;
}
gboolean WebShell::Impl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->queue_event("window:blur", "null");
  return FALSE;
}

}  // namespace orvanta::platform::webkit
