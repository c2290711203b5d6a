/*
 * Asks the desktop portal over D-Bus for a screen or window to capture and ends up with a PipeWire
 * node number and a file descriptor for the PipeWire connection. Session::open makes a private bus
 * connection and main context, then runs CreateSession, SelectSources and Start through request,
 * which turns a call and its later Response signal into one blocking step, and last calls
 * OpenPipeWireRemote. Signals reach the code only while the session's context is iterated. Later
 * steps need the session handle from the first, so the order is fixed.
 */
#include "capture/portal/portal.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace orvanta::capture::portal {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// The portal's answers that need no user: a portal that takes longer is
// stuck. The system dialog waits for the user, who may take minutes.
constexpr std::chrono::milliseconds kQuick{10'000};
constexpr std::chrono::milliseconds kChoice{std::chrono::minutes(10)};

// The portal's source types and cursor modes (bit values).
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kWindow = 2;
constexpr std::uint32_t kCursorEmbedded = 2;

std::string take_error_text(GError* e) {
  std::string text = e ? e->message : "unbekannter Fehler";
  if (e) g_error_free(e);
  return text;
}

CaptureError portal_error(std::string text) { return CaptureError::capture("Desktop-Portal: " + text); }

// A connection of its own: its signals are delivered in the main context
// that is the thread's default while it subscribes, never in the toolkit's.
GDBusConnection* connect_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  // The connection has to introduce itself to the bus daemon to get a unique name; request builds
  // the path of its answers from that name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, error);
  g_free(address);
  return bus;
}

void close_bus(GDBusConnection* bus) {
  if (!bus) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// Handle tokens unique within this process, as the portal asks.
std::string next_token() {
  // The first open in process 4242 takes orvanta4242_0 for the CreateSession request and
  // orvanta4242_1 for the session; the atomic counter keeps tokens apart when several threads open
  // sessions.
  static std::atomic<unsigned> counter{0};
  return "orvanta" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

// The portal's answer to one request.
struct Pending {
  bool done = false;
  guint32 code = 2;
  GVariant* results = nullptr;
};

// Takes the first well-formed answer and ignores later ones, so results is set at most once and no
// reference is lost. The type is checked first because g_variant_get requires a matching format.
// The @ hands out a reference that request must release or pass on.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(params, "(u@a{sv})", &p->code, &p->results);
  p->done = true;
}

guint subscribe_response(GDBusConnection* bus, const std::string& path, Pending* pending) {
  return g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, pending, nullptr);
}

GVariant* get_property(GDBusConnection* bus, const char* name, std::chrono::milliseconds limit, GError** error) {
  GVariant* r = g_dbus_connection_call_sync(bus, kBusName, kObject, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, error);
  if (!r) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  g_variant_unref(r);
  return value;
}

// Runs the context until `done` holds or the time is up.
template <class Done>
void iterate_until(GMainContext* context, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // A blocking iteration sleeps until some source is ready, so without this timer a silent
    // portal would hold it past the deadline. With 2500 ms left the timers run at most 1000, 1000
    // and about 500 ms, and done is asked again after each wake-up.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), 1000)));
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}

class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* c) : c_(c) { g_main_context_push_thread_default(c_); }
  ~ThreadDefault() { g_main_context_pop_thread_default(c_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* c_;
};

}  // namespace

bool available(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = connect_bus(&error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* version = get_property(bus, "version", limit, &error);
  g_clear_error(&error);
  close_bus(bus);
  if (!version) return false;
  g_variant_unref(version);
  return true;
}

// Sends one portal call and waits for its Response. Two time limits apply: kQuick for the direct
// reply, which only names the request object, and limit for the answer itself. The token must be
// the handle_token inside args, and context_ must be the thread's default, or the signal would go
// to another context than the one iterated here. On success the caller owns the returned
// dictionary.
Result<GVariant*, CaptureError> Session::request(const char* method, GVariant* args, const std::string& token,
                                                 std::chrono::milliseconds limit) {
  // The portal answers on a request object whose path the caller can know
  // beforehand; subscribing before the call means no answer is missed.
  std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the leading ':'
  // With the unique name :1.42 and the token orvanta4242_0 the path ends in
  // /request/1_42/orvanta4242_0.
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = std::string(kObject) + "/request/" + sender + "/" + token;
  Pending pending;
  guint subscription = subscribe_response(bus_, path, &pending);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, kObject, kScreenCast, method, args,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(kQuick.count()), nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    return unexpected(portal_error(take_error_text(error)));
  }
  const gchar* answered = nullptr;
  g_variant_get(reply, "(&o)", &answered);
  if (path != answered) {
    // A portal that names its request objects differently.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    path = answered;
    subscription = subscribe_response(bus_, path, &pending);
  }
  g_variant_unref(reply);
  // An answer that came during the call above is waiting in context_ and is delivered here, on
  // this thread, so pending needs no lock.
  iterate_until(context_, limit, [&] { return pending.done; });
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  // Out of time: the portal is asked to close the request, so that its dialog does not stay open.
  // Nobody waits for the reply to Close.
  if (!pending.done) {
    g_dbus_connection_call(bus_, kBusName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return unexpected(portal_error("keine Antwort"));
  }
  // Code 0 is success, 1 means the user dismissed the dialog, and other codes count as a refusal.
  // The results of a failed request are freed here since no caller receives them.
  if (pending.code == 0 && pending.results) return pending.results;
  if (pending.results) g_variant_unref(pending.results);
  if (pending.code == 1) return unexpected(CaptureError{CaptureError::Kind::cancelled, {}});
  return unexpected(portal_error("Aufnahme abgelehnt"));
}

Result<std::unique_ptr<Session>, CaptureError> Session::open(SourceKind kind) {
  // From here on an early return runs the destructor, which releases what has been set up so far.
  // Since s is declared before scope, the context is popped as thread default before the session
  // is destroyed.
  std::unique_ptr<Session> s(new Session);
  s->context_ = g_main_context_new();
  ThreadDefault scope(s->context_);
  GError* error = nullptr;
  s->bus_ = connect_bus(&error);
  if (!s->bus_) return unexpected(portal_error(take_error_text(error)));

  std::string token = next_token();
  std::string session_token = next_token();
  // The builder is used up when g_variant_new takes it, so it is initialised again before each
  // call.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  auto created = s->request("CreateSession", g_variant_new("(a{sv})", &options), token, kQuick);
  if (!created) return unexpected(std::move(created).error());
  GVariant* handle = g_variant_lookup_value(*created, "session_handle", nullptr);
  if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                 g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
    s->handle_ = g_variant_get_string(handle, nullptr);
  if (handle) g_variant_unref(handle);
  g_variant_unref(*created);
  // The path goes into later messages as an object path argument, and GVariant accepts only valid
  // paths there.
  if (s->handle_.empty() || !g_variant_is_object_path(s->handle_.c_str()))
    return unexpected(portal_error("keine Sitzung"));
  // Subscribed while context_ is the thread's default, so the signal arrives when that context is
  // iterated. The raw pointer stays valid when the unique_ptr is returned, and the destructor
  // unsubscribes before the object goes.
  s->closed_signal_ = g_dbus_connection_signal_subscribe(
      s->bus_, nullptr, "org.freedesktop.portal.Session", "Closed", s->handle_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<Session*>(data)->closed_ = true;
      },
      s.get(), nullptr);

  // The pointer drawn into the picture, where the portal offers that.
  std::uint32_t cursor_modes = 0;
  // After a failed read the mask stays 0 and no cursor mode is requested. The error is cleared
  // below because a later call needs the same variable null.
  if (GVariant* modes = get_property(s->bus_, "AvailableCursorModes", kQuick, &error)) {
    if (g_variant_is_of_type(modes, G_VARIANT_TYPE_UINT32)) cursor_modes = g_variant_get_uint32(modes);
    g_variant_unref(modes);
  }
  g_clear_error(&error);
  token = next_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kind == SourceKind::monitor ? kMonitor : kWindow));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (cursor_modes & kCursorEmbedded)
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  auto selected =
      s->request("SelectSources", g_variant_new("(oa{sv})", s->handle_.c_str(), &options), token, kQuick);
  if (!selected) return unexpected(std::move(selected).error());
  g_variant_unref(*selected);

  token = next_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto started = s->request("Start", g_variant_new("(osa{sv})", s->handle_.c_str(), "", &options), token, kChoice);
  if (!started) return unexpected(std::move(started).error());
  // The lookup checks the type too and returns its own reference, so the surrounding results can
  // be released right away. Missing or empty streams count as no choice.
  GVariant* streams = g_variant_lookup_value(*started, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  g_variant_unref(*started);
  bool chosen = streams && g_variant_n_children(streams) > 0;
  if (chosen) {
    GVariant* properties = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &s->node_, &properties);
    g_variant_unref(properties);
  }
  if (streams) g_variant_unref(streams);
  if (!chosen) return unexpected(portal_error("keine Quelle gewählt"));

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
      s->bus_, kBusName, kObject, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", s->handle_.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(kQuick.count()), nullptr, &fds, nullptr, &error);
  if (!remote) return unexpected(portal_error(take_error_text(error)));
  gint32 index = -1;
  g_variant_get(remote, "(h)", &index);
  g_variant_unref(remote);
  if (fds) {
    // The reply carries only an index into the list of descriptors sent along with it.
    // g_unix_fd_list_get duplicates the descriptor, so it outlives the list.
    s->remote_ = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
  }
  if (s->remote_ < 0) return unexpected(portal_error(error ? take_error_text(error) : "keine PipeWire-Verbindung"));
  return s;
}

// Gives up ownership: the destructor no longer closes the descriptor, and a second call returns
// -1.
int Session::take_remote() {
  int fd = remote_;
  remote_ = -1;
  return fd;
}

bool Session::poll_closed() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  return closed_;
}

// The order matters: unsubscribe while the connection exists, close the portal's session unless
// the portal did so already, then close the connection, and drain the context last. Waiting for
// the Close reply may block for up to 1000 ms.
Session::~Session() {
  if (remote_ >= 0) close(remote_);
  if (bus_) {
    if (closed_signal_) g_dbus_connection_signal_unsubscribe(bus_, closed_signal_);
    if (!handle_.empty() && !closed_) {
      GVariant* r = g_dbus_connection_call_sync(bus_, kBusName, handle_.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                nullptr);
      if (r) g_variant_unref(r);
    }
    close_bus(bus_);
  }
  if (context_) {
    // Pending callbacks of the closed connection hold the context; running
    // them here frees them.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

}  // namespace orvanta::capture::portal
