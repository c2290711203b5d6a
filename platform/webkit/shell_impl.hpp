// The windowed shell's state, shared by its parts: the page's call transport
// (call_transport.cpp), the window (window.cpp) and the desktop integration
// (desktop_integration.cpp). Only those include this header.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webkit/web_shell.hpp"

namespace orvanta::platform::webkit {

bool on_main_thread();

// Queues `fn` for the main thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result.
template <class F>
auto call_on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  using Task = std::shared_ptr<std::packaged_task<R()>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (**static_cast<Task*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Task(task), [](gpointer p) { delete static_cast<Task*>(p); });
  return fut.get();
}

// Whether the web view can draw with a graphics card: a render node exists
// and software rendering is not forced (window.cpp).
bool hardware_rendering_available();

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string compact_json(const Json& value);

// The desktop facade of the main window (desktop_integration.cpp).
std::unique_ptr<DesktopShell> make_window_desktop(WebShell::Impl* impl);

struct WebShell::Impl {
  Impl();
  ~Impl();

  ShellConfig cfg;
  std::string token;
  CallHandler on_call;
  CloseHandler on_close;
  EmitHandler on_emit;
  std::map<std::string, FacilityHandler, std::less<>> facilities;
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<PageEvents> sink;
  std::unique_ptr<DesktopShell> desktop;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GdkWindowState state = GdkWindowState(0);
  std::string title;
  std::atomic<int> exit_code{0};
  bool running = false;

  // ---- events to the page (call_transport.cpp) -------------------------
  // Waiting for the main thread, in emission order.
  std::mutex event_mu;
  std::vector<std::pair<std::string, std::string>> pending_events;
  bool flush_scheduled = false;
  void queue_event(std::string_view name, std::string_view payload);
  void flush_events();

  // ---- the page's calls (call_transport.cpp) ---------------------------
  struct PendingCall;
  static void on_scheme(WebKitURISchemeRequest* req, gpointer data);
  void handle(WebKitURISchemeRequest* req);
  void serve_asset(WebKitURISchemeRequest* req, std::string_view path);
  std::optional<std::string> refusal(WebKitURISchemeRequest* req);
  void handle_call(WebKitURISchemeRequest* req);
  void on_body(PendingCall* pc);
  // "plugin:<facility>|<op>": the program's facilities, then the shell's own.
  void run_plugin(const std::string& key, const std::string& body, const std::string& page,
                  const std::shared_ptr<CallReply>& reply);

  // ---- byte channels: batches handed to the page by script -------------
  // At most this many evaluations in flight; each carries up to about 1 MiB.
  static constexpr int kChannelWindow = 4;
  static constexpr std::size_t kChannelBatchBytes = 1u << 20;
  int channel_in_flight = 0;
  std::atomic<bool> pump_scheduled{false};
  void schedule_pump();
  void pump_channels();

  // ---- the window (window.cpp) ------------------------------------------
  // The start page's address, loaded again when the web process ends.
  std::string start_uri;
  // When the web process last ended unasked, to stop reloading a page that
  // keeps taking its process down.
  std::vector<gint64> crash_times;
  // A note for the debug log with the time since the process started (now,
  // or `ms` when given).
  void note_step(std::string_view step, std::optional<double> ms = std::nullopt);
  static double ms_since_start();
  // Whether the start-up trace has seen the page's first request for a file
  // and its first call, and when it last asked for a file before that call.
  bool first_request_noted = false;
  bool first_call_noted = false;
  double last_file_before_call_ms = 0;
  void note(std::string_view message, bool warning);
  bool maximized() const { return state & GDK_WINDOW_STATE_MAXIMIZED; }
  bool fullscreen() const { return state & GDK_WINDOW_STATE_FULLSCREEN; }
  bool iconified() const { return state & GDK_WINDOW_STATE_ICONIFIED; }
  void toggle_maximize();
  void start_dragging();
  Result<void, std::string> build_window(const WindowOptions& options);
  // "plugin:window|<op>"; false when the operation is not one of the window's.
  bool window_call(const std::string& op, const Json& args, CallReply& out);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data);
  static gboolean on_configure(GtkWidget* w, GdkEventConfigure* ev, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

  // ---- desktop integration (desktop_integration.cpp) --------------------
  // "plugin:app|<op>" and "plugin:opener|open_url"; false when not theirs.
  bool app_call(const std::string& op, CallReply& out);
  bool opener_call(const std::string& op, const Json& args, CallReply& out);
};

}  // namespace orvanta::platform::webkit
