/*
 * Tests the tray item over a real session bus, with the test in the role of the desktop. A Loop
 * thread runs the context on which the tray answers, so the test thread can block in its own calls
 * without holding up the replies. One test adds a mock watcher and follows the shown state; the
 * others call the item's and the menu's methods directly by bus name and check the handlers, the
 * labels and the pictures.
 */
#include "platform/system/tray.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mock_service.hpp"

using namespace orvanta::platform::system;
using namespace orvanta::platform::system::testing;

namespace {

// A main loop on its own thread for the tray's calls.
struct Loop {
  // The context and the loop must exist before the thread starts, as it uses both at once.
  Loop() {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      // Makes this context the thread's default, so that GLib work begun from its callbacks
      // reports back here and not to the global context.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  ~Loop() {
    g_main_loop_quit(loop);
    // The thread still uses the loop and the context until it has ended, so both are released only
    // after the join.
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  GMainContext* context;
  GMainLoop* loop;
  std::thread thread;
};

// Log of handler calls, filled on the loop thread and read by the test thread, hence the lock.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> what;
  void add(std::string s) {
    std::lock_guard l(mu);
    what.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return what.size() >= n; });
  }
};

// Calls a method and waits up to 5 s. An error is recorded as a test failure and null is returned,
// so the test goes on; the caller owns any reply.
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* params) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (e) {
    ADD_FAILURE() << method << ": " << e->message;
    g_error_free(e);
  }
  return r;
}

// Takes over the reference and frees it, so wrapping a call in print also disposes of a reply
// nobody needs. Null gives an empty text.
std::string print(GVariant* v) {
  if (!v) return {};
  gchar* t = g_variant_print(v, FALSE);
  std::string s = t;
  g_free(t);
  g_variant_unref(v);
  return s;
}

// A tray host stand-in: a watcher that takes items and says a host is there.
void configure_watcher(GDBusConnection* bus) {
  print(call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
             "AddMethod",
             g_variant_new("(sssss)", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s",
                           "", "")));
  print(call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
             "AddProperty",
             g_variant_new("(ssv)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                           g_variant_new_boolean(TRUE))));
}

}  // namespace

// Walks through the states in order: visible without a watcher, visible with watcher and host,
// then hidden. A real watcher on the bus would upset the first step, so the test skips then.
TEST(SniTray, NotShownWithoutAWatcherThenShownOnceOneAppears) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus or dbusmock";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool watcher_running = name_has_owner(bus, "org.kde.StatusNotifierWatcher");
  g_object_unref(bus);
  if (watcher_running) GTEST_SKIP() << "a tray watcher runs already";
  Loop loop;
  TrayOptions o;
  o.visible = true;
  // The tray is declared after the loop and so is destroyed before it, while the context is still
  // being served.
  auto tray = SniTray::create(o, {}, loop.context);
  ASSERT_TRUE(tray) << tray.error();
  // Creation succeeds without a watcher; the item merely counts as not shown.
  EXPECT_FALSE((*tray)->shown());

  MockService watcher("org.kde.StatusNotifierWatcher",
                      {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"});
  ASSERT_TRUE(watcher.ready());
  configure_watcher(watcher.bus());
  // The watcher may have appeared before its method existed: make the item
  // register again by hiding and showing it.
  ASSERT_TRUE((*tray)->set_visible(false));
  // set_visible returns at once when nothing changes, so only the step through hidden leads to a
  // new registration.
  ASSERT_TRUE((*tray)->set_visible(true));
  EXPECT_TRUE((*tray)->shown());
  std::string calls = watcher.calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
  // The watcher is told the bus name, so the name must appear among its recorded calls.
  EXPECT_NE(calls.find((*tray)->bus_name()), std::string::npos) << calls;
  ASSERT_TRUE((*tray)->set_visible(false));
  EXPECT_FALSE((*tray)->shown());
  EXPECT_EQ((*tray)->bus_name(), "");
}

// Plays the host: reads the menu, changes its labels, then sends clicks and menu events and
// expects them at the handlers in the order they were sent.
TEST(SniTray, ClicksAndMenuReachTheHandlers) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus or dbusmock";
  Loop loop;
  Seen seen;
  TrayHandlers h;
  h.click = [&](TrayButton b) {
    seen.add(b == TrayButton::Left ? "left" : b == TrayButton::Right ? "right" : "middle");
  };
  h.menu = [&](const std::string& id) { seen.add("menu " + id); };
  TrayOptions o;
  o.visible = true;
  auto tray = SniTray::create(o, h, loop.context);
  ASSERT_TRUE(tray) << tray.error();
  // The name exists only while the tray is visible, which the option above has asked for at
  // creation.
  const std::string name = (*tray)->bus_name();
  ASSERT_FALSE(name.empty());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  // Parent 0 with depth -1 asks for the whole menu from its root; the empty list names no
  // particular properties.
  std::string layout = print(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  EXPECT_NE(layout.find("'Orvanta öffnen'"), std::string::npos) << layout;
  // The first position being smaller shows that the open entry stands above the quit entry.
  EXPECT_LT(layout.find("'Orvanta öffnen'"), layout.find("'Beenden'")) << layout;
  ASSERT_TRUE((*tray)->set_labels("Open Orvanta", "Quit"));
  layout = print(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  EXPECT_NE(layout.find("'Open Orvanta'"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'Quit'"), std::string::npos) << layout;

  print(call(bus, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1, 1)));
  print(call(bus, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1, 1)));
  // Only "clicked" counts as a choice, so this event must leave no trace in the list checked
  // below.
  print(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u)));
  print(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u)));
  print(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u)));
  // The tray answers a call before it runs the handler, so a returned call doesn't prove that the
  // handler has run; wait for all four entries.
  ASSERT_TRUE(seen.wait_for(4));
  std::lock_guard l(seen.mu);
  // Five calls give four entries, because the hovered event is dropped.
  EXPECT_EQ(seen.what, (std::vector<std::string>{"left", "right", "menu show", "menu quit"}));
  std::string tooltip = print(call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip")));
  EXPECT_NE(tooltip.find("'Orvanta'"), std::string::npos) << tooltip;
  g_object_unref(bus);
}

// A host whose theme lacks the icon's name shows the item's own pictures:
// the program's icon at the panel sizes, as ARGB rows in network order.
TEST(SniTray, OffersTheProgramsIconAsPixmapsBesideItsName) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus or dbusmock";
  Loop loop;
  TrayOptions o;
  o.icon_name = "net.orvanta.client";
  o.visible = true;
  auto tray = SniTray::create(o, {}, loop.context);
  ASSERT_TRUE(tray) << tray.error();
  const std::string name = (*tray)->bus_name();
  ASSERT_FALSE(name.empty());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_TRUE(reply);
  GVariant* pixmaps = nullptr;
  // The property reply is a tuple around a variant; this unpacks the inner array and takes a
  // reference that is released at the end.
  g_variant_get(reply, "(v)", &pixmaps);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize length = 0;
    // The pointer leads into bytes, so the pixels must be read before bytes is released.
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
    EXPECT_EQ(w, h);
    EXPECT_EQ(length, std::size_t(w) * h * 4) << w;
    // A corner of the rounded tile is clear, its middle opaque.
    EXPECT_EQ(argb[0], 0) << w;
    // Alpha is the first byte of a pixel. For a 16 by 16 picture the index is (8 * 16 + 2) * 4 =
    // 520: middle row, an eighth of the width from the left.
    EXPECT_EQ(argb[(std::size_t(h / 2) * w + w / 8) * 4], 255) << w;
    sizes.push_back(w);
    g_variant_unref(bytes);
  }
  // Every size must be there, in rising order; a size that could not be drawn would be missing
  // from the list.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  // The comma before the closing bracket is how GVariant prints a tuple with one member.
  EXPECT_EQ(print(call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"))),
            "(<'net.orvanta.client'>,)");
  g_variant_unref(pixmaps);
  g_variant_unref(reply);
  g_object_unref(bus);
}
