/*
 * Puts an icon with a menu into the desktop's tray by exporting two session bus objects, a
 * StatusNotifierItem and its dbusmenu, and asking a watcher to list the item. SniTray::create
 * registers both on the caller's context, where calls from hosts and news of the watcher then
 * arrive and are passed to the handlers. Being visible means owning a bus name, which set_visible
 * requests or releases. One mutex guards the name, visible flag, labels and revision; no bus call
 * is made while it is held.
 */
#include "platform/system/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "platform/icon/app_icon.hpp"

namespace orvanta::platform::system {

namespace {

// The watcher is told a bus name but no path, so hosts look for the item at this path, fixed by
// convention.
constexpr const char* kItemPath = "/StatusNotifierItem";

// The program's own pictures of its icon, for a host whose icon theme lacks
// IconName (the icon is installed only into the user's theme, which a host
// may not read). Hosts pick the size nearest to their panel's.
GVariant* icon_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (unsigned size : {16u, 22u, 24u, 32u, 48u, 64u}) {
    auto image = app_icon_argb(size);
    // A size without a picture is left out, so the array may be shorter than the list of sizes, or
    // empty.
    if (!image) continue;
    // Copies the pixels, so the image may go at the end of this round. At four bytes a pixel, size
    // 16 makes 16 * 16 * 4 = 1024 bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->argb.data(), image->argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", image->width, image->height, bytes);
  }
  return g_variant_builder_end(&b);
}
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks calls and replies against this description, so the types here must agree with what
// on_item_call and on_item_property return. A property missing here is never asked of the
// callback.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The argument types must agree with the format strings in on_menu_call, which unpacks the
// parameters without checking them again.
constexpr const char* kMenuXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
  </interface>
</node>)XML";

// Menu entry ids on the bus: 1 "show", 2 "quit"; 0 is the root.
constexpr int kShowEntry = 1;
// Also the upper bound of the id check in GetGroupProperties. A further entry needs a higher bound
// there, a place in layout's list, a text in label and a case in menu_event.
constexpr int kQuitEntry = 2;

// Counts name requests over all trays of the process; atomic, since trays may be shown from
// different threads.
std::atomic<int> g_item_counter{0};

}  // namespace

// The bus callbacks get a plain pointer to this object, so it must keep its address and outlive
// the registrations. SniTray holds it by unique_ptr and drops the registrations before it goes.
struct SniTray::Impl {
  // After create only the two menu texts change, under mu; the other fields are therefore read
  // without the lock.
  TrayOptions options;
  TrayHandlers handlers;
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // Zero means not registered; the destructor tests each one, so a half-finished setup can be
  // undone.
  guint item_reg = 0, menu_reg = 0, watch = 0;
  // Not recursive: label takes it, so entry_props and layout must not be called while it is held.
  mutable std::mutex mu;
  std::string name;     // our bus name while visible
  bool visible = false;
  // Written by the watcher callbacks on the context's thread as well as by set_visible's caller,
  // and read in shown without the lock, hence atomic.
  std::atomic<bool> registered{false};  // a watcher took the item
  // Number of the menu's state. set_labels raises it, and hosts compare it to tell whether their
  // copy is old.
  guint revision = 1;

  std::string label(int id) const {
    std::lock_guard l(mu);
    return id == kShowEntry ? options.show_text : options.quit_text;
  }

  // Returns a floating reference, which the container it is put into takes over; a caller that
  // doesn't pass it on must sink and free it.
  GVariant* entry_props(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label(id).c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds one menu node, again as a floating reference. The root calls this once more for each
  // entry, without children, so the recursion ends after two levels.
  GVariant* layout(int id, bool with_children) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == 0 && with_children) {
      for (int child : {kShowEntry, kQuitEntry})
        g_variant_builder_add(&kids, "v", layout(child, false));
    }
    // The format takes the builder itself and closes it, so it must not be ended separately. An
    // entry gets an empty child list, as the type demands.
    return g_variant_new("(i@a{sv}av)", id, entry_props(id), &kids);
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Copied first, because the reply below gives up the invocation, and the method's name may go
    // with it.
    std::string m = method;
    // Answered before the handler runs, so a slow handler doesn't keep the host waiting and one
    // that hides or ends the program still leaves a reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (!self->handlers.click) return;
    // Methods outside this chain, such as Scroll, are answered but reach no handler.
    if (m == "Activate") self->handlers.click(TrayButton::Left);
    else if (m == "SecondaryActivate") self->handlers.click(TrayButton::Middle);
    else if (m == "ContextMenu") self->handlers.click(TrayButton::Right);
  }

  // Serves each property read from the options; GDBus takes over the floating value that is
  // returned.
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* prop, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string p = prop;
    const auto& o = self->options;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(o.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(o.icon_name.c_str());
    if (p == "IconPixmap") return icon_pixmaps();
    if (p == "ToolTip") {
      // Icon name, no pictures, heading and an empty body: the tooltip text goes into the heading.
      return g_variant_new("(s@a(iiay)ss)", o.icon_name.c_str(),
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           o.tooltip.c_str(), "");
    }
    // Tells hosts that a left click is to be sent as Activate and not used to open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The list of wanted properties is skipped, so the reply carries all of them, whatever the
      // host asked for.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      guint rev;
      {
        // The lock ends before layout runs, since label takes it again. The revision is read
        // first: if the texts change in between, the host gets new texts under an old number, and
        // the signal with the higher one makes it ask again.
        std::lock_guard l(self->mu);
        rev = self->revision;
      }
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@(ia{sv}av))", rev, self->layout(parent, depth != 0)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are passed over without an error: a request for 1 and 7 is answered for 1
        // alone.
        if (id >= 0 && id <= kQuitEntry) g_variant_builder_add(&b, "(i@a{sv})", id, self->entry_props(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = self->entry_props(id);
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      // Sinking turns the floating reference into ours, and the release then frees the dictionary.
      // The value found has its own reference and stays valid.
      g_variant_unref(g_variant_ref_sink(props));
      if (!v) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      // The reply holds a reference of its own, so the one from the lookup is given back here.
      g_variant_unref(v);
    } else if (m == "Event") {
      gint32 id;
      const gchar* event;
      g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
      // The text lies inside the parameters, which belong to the invocation; it must be copied
      // before the reply gives that up.
      std::string ev = event;
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->menu_event(id, ev);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // The events are copied out first, so the reply can go before any handler runs, as for a
      // single event.
      std::vector<std::pair<int, std::string>> list;
      gint32 id;
      const gchar* event;
      while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
        list.emplace_back(id, event);
      }
      g_variant_iter_free(events);
      // The empty list says that no id was in error, also for ids that menu_event then ignores.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (auto& [i, e] : list) self->menu_event(i, e);
    } else if (m == "AboutToShow") {
      // Nothing has to be fetched anew before opening, because set_labels already announces every
      // change of the texts by signal.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* prop, GError**, gpointer) {
    std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Turns a bus id into the id chosen in the options, so handlers never see the numbers used on
  // the bus. Other events and unknown ids do nothing.
  void menu_event(int id, const std::string& event) {
    if (event != "clicked" || !handlers.menu) return;
    if (id == kShowEntry) handlers.menu(options.show_id);
    else if (id == kQuitEntry) handlers.menu(options.quit_id);
  }

  // Asks the watcher to show our item; false when there is none.
  bool register_with_watcher() {
    std::string n;
    {
      std::lock_guard l(mu);
      if (!visible) return false;
      n = name;
    }
    // Doesn't start a watcher that isn't running, and blocks for at most 3 s. Any failure just
    // counts as not registered.
    GVariant* r = g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, kWatcherName,
                                              "RegisterStatusNotifierItem",
                                              g_variant_new("(s)", n.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
    registered = r != nullptr;
    if (r) g_variant_unref(r);
    return registered;
  }

  // Also covers a watcher that starts late or restarts: the item is offered again without the
  // caller's help. A hidden tray is left alone by the check of visible.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->register_with_watcher();
  }
  // The item stays visible on our side and keeps its name, ready for the next watcher.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->registered = false;
  }

  Result<void, std::string> request_name() {
    // Process id and counter keep names apart between programs and trays. Process 4242 asks for a
    // name ending in 4242-1 first and, after hiding and showing again, for 4242-2.
    std::string n = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++g_item_counter);
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", n.c_str(), 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                              nullptr, &error);
    if (!r) {
      std::string t = error->message;
      g_error_free(error);
      return unexpected(t);
    }
    g_variant_unref(r);
    // The name is stored only after the bus has answered, so a failed call leaves it empty.
    std::lock_guard l(mu);
    name = n;
    return {};
  }

  void release_name() {
    std::string n;
    {
      std::lock_guard l(mu);
      // Takes the name out under the lock and leaves it empty, so a second call, as from the
      // destructor after hiding, finds nothing to release.
      n.swap(name);
    }
    registered = false;
    if (n.empty()) return;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", n.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
};

SniTray::SniTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SniTray>, std::string> SniTray::create(TrayOptions options,
                                                             TrayHandlers handlers,
                                                             GMainContext* context) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  impl->context = context;
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    std::string t = error ? error->message : "keine D-Bus-Sitzung";
    if (error) g_error_free(error);
    return unexpected(t);
  }
  impl->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  impl->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable item_vt = {&Impl::on_item_call, &Impl::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vt = {&Impl::on_menu_call, &Impl::on_menu_property, nullptr, {}};
  // Calls are delivered on the context that is thread-default while the
  // objects are registered: register on that context's own thread.
  Impl* raw = impl.get();
  // Captures error by reference, a local of create; this holds because create doesn't go on until
  // the job has run.
  auto do_register = [raw, &error] {
    raw->item_reg = g_dbus_connection_register_object(raw->bus, kItemPath, raw->item_info->interfaces[0],
                                                      &item_vt, raw, nullptr, &error);
    // The second object is tried only after the first succeeded, as a GError that is already set
    // must not be passed on to another call.
    if (raw->item_reg) {
      raw->menu_reg = g_dbus_connection_register_object(raw->bus, kMenuPath, raw->menu_info->interfaces[0],
                                                        &menu_vt, raw, nullptr, &error);
    }
    if (raw->item_reg && raw->menu_reg) {
      // The watch starts last, so that both objects already answer when a watcher is told of the
      // item.
      raw->watch = g_bus_watch_name_on_connection(raw->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::on_watcher_appeared, &Impl::on_watcher_vanished,
                                                  raw, nullptr);
    }
  };
  // On the context's own thread the work is done directly; queueing it and waiting would block the
  // very thread that has to run it.
  if (!context || g_main_context_is_owner(context)) {
    do_register();
  } else {
    // Lives on this stack frame while the other thread uses it, which the wait below makes
    // possible.
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    } job{do_register, {}};
    auto fut = job.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->fn();
          j->done.set_value();
          // The source is removed after one run, since the job must not be touched again once
          // create has returned.
          return G_SOURCE_REMOVE;
        },
        &job);
    // Unless GLib could run the job at once, another thread has to be running the context, or this
    // never returns.
    fut.wait();
  }
  // Wrapped before the check, so that on failure the destructor undoes whatever was registered and
  // releases the bus.
  auto tray = std::unique_ptr<SniTray>(new SniTray(std::move(impl)));
  // One test is enough, since the menu is registered only after the item.
  if (!tray->impl_->menu_reg) {
    std::string t = error ? error->message : "Infobereich nicht verfügbar";
    if (error) g_error_free(error);
    return unexpected(t);
  }
  if (tray->impl_->options.visible) {
    if (auto v = tray->set_visible(true); !v) return unexpected(v.error());
  }
  return tray;
}

// Takes things down in the reverse sense of create: first no more news of watchers, then the name,
// which makes hosts drop the item, then the objects. The descriptions and the bus go last, as the
// steps before need them.
SniTray::~SniTray() {
  if (!impl_->bus) return;
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  impl_->release_name();
  if (impl_->item_reg) g_dbus_connection_unregister_object(impl_->bus, impl_->item_reg);
  if (impl_->menu_reg) g_dbus_connection_unregister_object(impl_->bus, impl_->menu_reg);
  // Sends what is still queued, such as a signal from set_labels, before our reference goes.
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
  if (impl_->item_info) g_dbus_node_info_unref(impl_->item_info);
  if (impl_->menu_info) g_dbus_node_info_unref(impl_->menu_info);
  g_object_unref(impl_->bus);
}

// Shows or hides the item by taking or giving up its bus name; asking for the present state does
// nothing and succeeds. Having no watcher is not an error, so success doesn't mean that an icon
// can be seen; shown tells that.
Result<void, std::string> SniTray::set_visible(bool visible) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->visible == visible) return {};
    // Set before the registration, because register_with_watcher refuses while this is false.
    impl_->visible = visible;
  }
  if (!visible) {
    // Hosts drop an item whose bus name goes away.
    impl_->release_name();
    return {};
  }
  if (auto n = impl_->request_name(); !n) {
    std::lock_guard l(impl_->mu);
    // Taken back, or the next attempt to show the item would return early as if it were already
    // visible.
    impl_->visible = false;
    return n;
  }
  impl_->register_with_watcher();  // without a watcher the item waits for one
  return {};
}

// Changes both texts and the revision in one locked step, then tells hosts to fetch the menu again
// from the root. The first change sends revision 2. The texts stay changed even when the signal
// fails.
Result<void, std::string> SniTray::set_labels(const std::string& show, const std::string& quit) {
  guint rev;
  {
    std::lock_guard l(impl_->mu);
    impl_->options.show_text = show;
    impl_->options.quit_text = quit;
    rev = ++impl_->revision;
  }
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(impl_->bus, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                     "LayoutUpdated", g_variant_new("(ui)", rev, 0), &error)) {
    std::string t = error->message;
    g_error_free(error);
    return unexpected(t);
  }
  return {};
}

// True only if the tray is visible, a watcher took the item and a host is registered there. The
// last is asked anew each time, so a call may block for up to 2 s; no answer counts as not shown.
bool SniTray::shown() const {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->visible) return false;
  }
  if (!impl_->registered) return false;
  // A watcher without a host shows nothing.
  GVariant* r = g_dbus_connection_call_sync(
      impl_->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // The reply may hold a value of any type, so the type is tested before it is read as a boolean.
  bool host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return host;
}

// Returns a copy made under the lock; it is empty while the tray is hidden, and differs after each
// new showing.
std::string SniTray::bus_name() const {
  std::lock_guard l(impl_->mu);
  return impl_->name;
}

}  // namespace orvanta::platform::system
