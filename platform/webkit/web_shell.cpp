#include "platform/webkit/web_shell.hpp"

#include <atomic>
#include <map>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "client/app/json_util.hpp"
#include "platform/webkit/bridge_protocol.hpp"

namespace orvanta::platform::webkit {

extern const char* const kBridgeScript;

namespace {

using client::Json;

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main thread and waits for its result.
template <class F>
auto call_on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(p))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(p); });
  return fut.get();
}

void post_to_main(std::function<void()> fn) {
  auto* holder = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Answers a scheme request (main thread only).
void finish_request(WebKitURISchemeRequest* req, guint status, const char* content_type,
                    GBytes* body, const char* reply_kind) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (reply_kind) soup_message_headers_append(headers, "X-Orvanta-Reply", reply_kind);
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* req, guint status, const std::string& text) {
  GBytes* b = g_bytes_new(text.data(), text.size());
  finish_request(req, status, "text/plain; charset=utf-8", b, nullptr);
  g_bytes_unref(b);
}

const char* header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  return h ? soup_message_headers_get_one(h, name) : nullptr;
}

// The reply channel of one page call: answers once, on the main thread; a
// call dropped without an answer fails on the page instead of hanging.
class SchemeResponder final : public client::Responder {
 public:
  explicit SchemeResponder(WebKitURISchemeRequest* req)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~SchemeResponder() override {
    if (!done_.exchange(true)) {
      deliver(500, "text/plain; charset=utf-8", "the command ended without an answer", nullptr);
    } else {
      // the reference moved into the delivery
    }
  }
  void resolve(client::JsonText result) override {
    if (done_.exchange(true)) return;
    deliver(200, "application/json", std::move(result.text), "json");
  }
  void resolve_bytes(client::Bytes result) override {
    if (done_.exchange(true)) return;
    deliver(200, "application/octet-stream", std::string(result.begin(), result.end()), "bytes");
  }
  void reject(Json value) override {
    if (done_.exchange(true)) return;
    deliver(200, "application/json", client::dump_compact(value), "error");
  }

 private:
  void deliver(guint status, const char* type, std::string body, const char* kind) {
    WebKitURISchemeRequest* req = req_;
    req_ = nullptr;
    auto job = [req, status, type, kind, body = std::move(body)]() mutable {
      auto* s = new std::string(std::move(body));
      GBytes* b = g_bytes_new_with_free_func(s->data(), s->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, s);
      finish_request(req, status, type, b, kind);
      g_bytes_unref(b);
      g_object_unref(req);
    };
    if (on_main_thread()) job();
    else post_to_main(std::move(job));
  }

  WebKitURISchemeRequest* req_;
  std::atomic<bool> done_{false};
};

}  // namespace

struct WebShell::Impl {
  ShellConfig cfg;
  std::string token = random_hex(24);
  CallHandler on_call;
  CloseHandler on_close;
  EmitHandler on_emit;
  std::map<std::string, FacilityHandler, std::less<>> facilities;
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  Impl() {
    hub->set_wakeup([this] { schedule_pump(); });
  }
  std::shared_ptr<client::EventSink> sink;
  std::unique_ptr<DesktopShell> desktop;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GdkWindowState state = GdkWindowState(0);
  std::string title;
  std::atomic<int> exit_code{0};
  bool running = false;

  // Events waiting for the main thread, in emission order.
  std::mutex event_mu;
  std::vector<std::pair<std::string, std::string>> pending_events;
  bool flush_scheduled = false;

  void queue_event(std::string_view name, std::string_view payload) {
    std::lock_guard lock(event_mu);
    pending_events.emplace_back(std::string(name), std::string(payload));
    if (flush_scheduled) return;
    flush_scheduled = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->flush_events();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void flush_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(event_mu);
      batch.swap(pending_events);
      flush_scheduled = false;
    }
    if (!view || batch.empty()) return;
    std::string script = event_batch_script(batch);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- scheme requests -------------------------------------------------

  static void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    static_cast<Impl*>(data)->handle(req);
  }

  void handle(WebKitURISchemeRequest* req) {
    if (webkit_uri_scheme_request_get_web_view(req) != view) {
      finish_text(req, 403, "refused: not the main window");
      return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(req);
    if (path == kIpcPath) return handle_call(req);
    serve_asset(req, path);
  }

  void serve_asset(WebKitURISchemeRequest* req, std::string_view path) {
    auto served = cfg.assets ? cfg.assets->serve(path) : std::nullopt;
    if (!served) {
      finish_text(req, 404, "not found");
      return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* b = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(b)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(b);
  }

  // Calls come only from the embedded origin, carrying the secret that only
  // the top frame's injected script knows.
  std::optional<std::string> refusal(WebKitURISchemeRequest* req) {
    // WebKit passes no Origin header to scheme handlers; the referrer names
    // the calling document (an Origin header, when present, must agree).
    const char* origin = header(req, "Origin");
    const char* referer = header(req, "Referer");
    if ((origin && !origin_allowed(origin)) || !referer || !is_embedded_uri(referer)) {
      return std::string("refused: foreign origin");
    }
    const char* token_header = header(req, "X-Orvanta-Token");
    if (!token_header || token != token_header) return "refused: not the main frame";
    return std::nullopt;
  }

  struct PendingCall {
    Impl* self;
    WebKitURISchemeRequest* req;
    std::string command;
    std::string page;
    bool raw;
    std::map<std::string, std::string> headers;
    GOutputStream* sink;
  };

  void handle_call(WebKitURISchemeRequest* req) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::strcmp(method, "POST") != 0) {
      finish_text(req, 405, "refused: calls use POST");
      return;
    }
    if (auto why = refusal(req)) {
      finish_text(req, 403, *why);
      return;
    }
    const char* cmd = header(req, "X-Orvanta-Command");
    auto command = cmd ? percent_decode(cmd) : std::nullopt;
    if (!command || command->empty()) {
      finish_text(req, 400, "refused: no command");
      return;
    }
    const char* hdrs = header(req, "X-Orvanta-Headers");
    auto call_headers = parse_call_headers(hdrs ? hdrs : "");
    if (!call_headers) {
      finish_text(req, 400, "refused: " + call_headers.error());
      return;
    }
    const char* type = header(req, "Content-Type");
    const char* page = header(req, "X-Orvanta-Page");
    auto* pending = new PendingCall{this,
                                    WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)),
                                    std::move(*command),
                                    page ? page : "",
                                    type && std::string_view(type).starts_with("application/octet-stream"),
                                    std::move(*call_headers),
                                    g_memory_output_stream_new_resizable()};
    GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
    if (!body) {
      on_body(pending, nullptr);
      return;
    }
    // Large bodies are read without blocking the main thread.
    g_output_stream_splice_async(
        pending->sink, body,
        GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                 G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* pc = static_cast<PendingCall*>(p);
          GError* err = nullptr;
          g_output_stream_splice_finish(G_OUTPUT_STREAM(src), res, &err);
          if (err) {
            finish_text(pc->req, 400, std::string("refused: unreadable body: ") + err->message);
            g_error_free(err);
            g_object_unref(pc->req);
            g_object_unref(pc->sink);
            delete pc;
            return;
          }
          pc->self->on_body(pc, nullptr);
        },
        pending);
    g_object_unref(body);
  }

  void on_body(PendingCall* pc, void*) {
    g_output_stream_close(pc->sink, nullptr, nullptr);
    GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(pc->sink));
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    auto responder = std::make_shared<SchemeResponder>(pc->req);
    g_object_unref(pc->req);
    g_object_unref(pc->sink);
    std::unique_ptr<PendingCall> owned(pc);

    if (owned->command.starts_with("plugin:")) {
      std::string text(reinterpret_cast<const char*>(data), size);
      g_bytes_unref(bytes);
      run_plugin(owned->command, owned->raw ? std::string("{}") : text, owned->page, responder);
      return;
    }

    client::Call call;
    call.command = owned->command;
    call.headers = std::move(owned->headers);
    call.responder = responder;
    if (owned->raw) {
      call.payload = client::Bytes(data, data + size);
    } else {
      auto parsed = client::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
      if (!parsed) {
        g_bytes_unref(bytes);
        responder->reject(Json("invalid arguments for command " + owned->command + ": " + parsed.error()));
        return;
      }
      Json args = std::move(parsed).value();
      std::string page = owned->page;
      rewrite_channel_refs(args, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
        return hub->bind(page, id);
      });
      call.payload = std::move(args);
    }
    g_bytes_unref(bytes);
    std::string name = call.command;
    if (!on_call || !on_call(std::move(call))) responder->reject(Json("Command " + name + " not found"));
  }

  // ---- byte channels: batches handed to the page by script ------------

  // At most this many evaluations in flight; each carries up to about 1 MiB.
  static constexpr int kChannelWindow = 4;
  static constexpr std::size_t kChannelBatchBytes = 1u << 20;
  int channel_in_flight = 0;
  std::atomic<bool> pump_scheduled{false};

  void schedule_pump() {
    if (pump_scheduled.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          self->pump_scheduled = false;
          self->pump_channels();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void pump_channels() {
    while (channel_in_flight < kChannelWindow) {
      std::vector<ChannelMessage> batch = hub->take(kChannelBatchBytes);
      if (batch.empty()) return;
      if (!view) continue;  // no page: the messages have nowhere to go
      std::string script = channel_batch_script(batch);
      ++channel_in_flight;
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer p) {
            auto* self = static_cast<Impl*>(p);
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
            if (v) g_object_unref(v);
            --self->channel_in_flight;
            self->pump_channels();
          },
          this);
    }
  }

  // ---- the shell's own facilities --------------------------------------

  bool maximized() const { return state & GDK_WINDOW_STATE_MAXIMIZED; }
  bool fullscreen() const { return state & GDK_WINDOW_STATE_FULLSCREEN; }
  bool iconified() const { return state & GDK_WINDOW_STATE_ICONIFIED; }

  void toggle_maximize() {
    if (maximized()) gtk_window_unmaximize(GTK_WINDOW(window));
    else gtk_window_maximize(GTK_WINDOW(window));
  }

  void start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }

  void run_plugin(const std::string& key, const std::string& body, const std::string& page,
                  const std::shared_ptr<client::Responder>& responder) {
    client::Responder& out = *responder;
    if (!cfg.access.admits(key, "main", true)) {
      out.reject(Json(key + " not allowed"));
      return;
    }
    auto args = client::parse_json(body);
    Json a = args && args->is_object() ? std::move(args).value() : Json::object();
    if (auto it = a.find("label"); it != a.end() && it->is_string() && *it != "main") {
      out.reject(Json("window not found"));
      return;
    }
    auto ok = [&](Json v) { out.resolve(client::json_result(v)); };
    std::string op = key.substr(key.find('|') + 1);
    std::string facility = key.substr(7, key.find('|') - 7);
    if (auto served = facilities.find(facility); served != facilities.end() && served->second) {
      rewrite_channel_refs(a, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
        return hub->bind(page, id);
      });
      served->second(op, std::move(a), responder);
      return;
    }
    if (facility == "window" && window) {
      GtkWindow* w = GTK_WINDOW(window);
      if (op == "minimize") { gtk_window_iconify(w); return ok(nullptr); }
      if (op == "toggle_maximize" || op == "internal_toggle_maximize") { toggle_maximize(); return ok(nullptr); }
      if (op == "close") { gtk_window_close(w); return ok(nullptr); }
      if (op == "start_dragging") { start_dragging(); return ok(nullptr); }
      if (op == "set_fullscreen") {
        auto v = a.find("value");
        if (v == a.end() || !v->is_boolean()) return out.reject(Json("set_fullscreen expects a boolean value"));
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
    } else if (facility == "app") {
      if (op == "version") return ok(cfg.app_version);
      if (op == "name") return ok(cfg.app_name);
      if (op == "identifier") return ok(cfg.app_identifier);
      if (op == "shell_version") {
        return ok(std::to_string(webkit_get_major_version()) + "." +
                  std::to_string(webkit_get_minor_version()) + "." +
                  std::to_string(webkit_get_micro_version()));
      }
    } else if (facility == "opener" && op == "open_url") {
      auto url = a.find("url");
      if (url == a.end() || !url->is_string()) return out.reject(Json("open_url expects a url"));
      if (auto with = a.find("with"); with != a.end() && !with->is_null()) {
        return out.reject(Json("open_url opens links with the default handler only"));
      }
      const std::string& u = url->get_ref<const std::string&>();
      if (!opener_url_allowed(u)) return out.reject(Json("not allowed to open url " + u));
      GError* err = nullptr;
      // The desktop's default handler, started directly (no shell involved).
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return out.reject(Json(why));
      }
      return ok(nullptr);
    } else if (facility == "resources" && op == "close") {
      return ok(nullptr);
    } else if (facility == "event") {
      if (op == "listen") return ok(0);
      if (op == "unlisten") return ok(nullptr);
      if (op == "emit" || op == "emit_to") {
        auto ev = a.find("event");
        if (ev == a.end() || !ev->is_string()) return out.reject(Json("emit expects an event name"));
        Json payload = a.contains("payload") ? a["payload"] : Json(nullptr);
        if (on_emit) on_emit(ev->get<std::string>(), client::dump_compact(payload));
        return ok(nullptr);
      }
    }
    out.reject(Json(key + " is not available in this shell"));
  }

  // ---- window and view signals -----------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new document: the old page's channels are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) self->hub->drop_all();
  }

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->on_close && self->on_close()) {
      gtk_widget_hide(w);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->running) gtk_main_quit();
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    static_cast<Impl*>(data)->state = ev->new_window_state;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* w, GdkEventConfigure* ev, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int s = gtk_widget_get_scale_factor(w);
    self->queue_event("window:resized", client::dump_compact(Json{{"width", ev->width * s},
                                                                  {"height", ev->height * s}}));
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->queue_event("window:focus", "null");
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->queue_event("window:blur", "null");
    return FALSE;
  }
};

namespace {

class Sink final : public client::EventSink {
 public:
  explicit Sink(WebShell::Impl* impl) : impl_(impl) {}
  void deliver(std::string_view name, std::string_view payload) override {
    impl_->queue_event(name, payload);
  }

 private:
  WebShell::Impl* impl_;
};

class GtkDesktop final : public DesktopShell {
 public:
  GtkDesktop(WebShell::Impl* impl) : impl_(impl), fallback_(make_headless_shell()) {}

  bool has_main_window() const override { return true; }

  Result<void, std::string> show_main_window() override {
    return call_on_main([this]() -> Result<void, std::string> {
      if (!impl_->window) return unexpected(std::string("Hauptfenster fehlt"));
      gtk_widget_show(impl_->window);
      gtk_window_deiconify(GTK_WINDOW(impl_->window));
      gtk_window_present(GTK_WINDOW(impl_->window));
      return {};
    });
  }
  Result<bool, std::string> main_window_in_foreground() override {
    return call_on_main([this]() -> Result<bool, std::string> {
      if (!impl_->window) return unexpected(std::string("Hauptfenster fehlt"));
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
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return unexpected(std::string("Neustart fehlgeschlagen: ") + std::strerror(errno));
  }

 private:
  WebShell::Impl* impl_;
  std::unique_ptr<DesktopShell> fallback_;
};

}  // namespace

WebShell::WebShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->sink = std::make_shared<Sink>(impl_.get());
  impl_->desktop = std::make_unique<GtkDesktop>(impl_.get());
}

WebShell::~WebShell() = default;

bool WebShell::init_toolkit(int* argc, char*** argv) {
  g_set_prgname("orvanta");
  return gtk_init_check(argc, argv);
}

std::shared_ptr<client::EventSink> WebShell::event_sink() { return impl_->sink; }
std::shared_ptr<ChannelHub> WebShell::channels() { return impl_->hub; }
DesktopShell& WebShell::desktop() { return *impl_->desktop; }

void WebShell::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }
void WebShell::set_close_handler(CloseHandler handler) { impl_->on_close = std::move(handler); }
void WebShell::set_emit_handler(EmitHandler handler) { impl_->on_emit = std::move(handler); }

void WebShell::set_facility_handler(const std::string& facility, FacilityHandler handler) {
  impl_->facilities[facility] = std::move(handler);
}

Result<void, std::string> WebShell::build_window(const WindowOptions& options) {
  Impl& s = *impl_;
  if (s.window) return unexpected(std::string("the main window exists already"));

  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir) {
    std::string base = options.data_dir->string();
    std::string cache = (*options.data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    s.context = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(s.context, std::string(kScheme).c_str(), &Impl::on_scheme,
                                         &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = kBridgeScript;
  for (auto at = bridge.find("__TOKEN__"); at != std::string::npos; at = bridge.find("__TOKEN__", at)) {
    bridge.replace(at, 9, s.token);
  }
  std::string pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  for (const auto& extra : s.cfg.extra_scripts) {
    WebKitUserScript* x =
        webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, x);
    webkit_user_script_unref(x);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, s.cfg.console_to_stdout);
  if (!options.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.title = options.title;
  GtkWindow* w = GTK_WINDOW(s.window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_default_size(w, options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // No title bar of the system's; the page draws its own. With a compositor,
  // client-side decorations with an empty, never shown title bar keep the
  // window's shadow and resize borders. Without one there is no shadow to
  // keep, and the frame GTK would draw instead only takes room.
  if (gdk_screen_is_composited(gtk_widget_get_screen(s.window))) {
    gtk_window_set_titlebar(w, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else {
    gtk_window_set_decorated(w, FALSE);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(&Impl::on_delete), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(&Impl::on_destroy), &s);
  g_signal_connect(s.window, "window-state-event", G_CALLBACK(&Impl::on_state), &s);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(&Impl::on_configure), &s);
  g_signal_connect(s.window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), &s);
  g_signal_connect(s.window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), &s);

  // The start page is the site root, so the client-side router sees "/".
  std::string page = options.start_page;
  if (page == "index.html") page.clear();
  std::string uri = std::string(kOrigin) + "/" + page;
  webkit_web_view_load_uri(s.view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(s.view));
  if (options.visible || options.minimised) {
    if (options.minimised) gtk_window_iconify(w);
    gtk_widget_show(s.window);
  } else {
    gtk_widget_realize(s.window);
  }
  return {};
}

void WebShell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

int WebShell::run() {
  impl_->running = true;
  gtk_main();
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
