/*
 * Shows a GtkStatusIcon with a two-entry menu on an X11 display and forwards its clicks and menu
 * choices to the handlers given at creation. Later changes go through on_main to the default main
 * context, with references held so that the GTK objects outlive a queued job. Two atomics let
 * shown answer on other threads without touching GTK: one holds the requested visibility, the
 * other whether a tray has embedded the icon. TrayGroup passes changes on to several icons, and a
 * separate query asks the session bus for a StatusNotifierWatcher.
 */
#include "platform/system/status_icon.hpp"

#include "platform/icon/app_icon.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <functional>

namespace orvanta::platform::system {

namespace {

// Runs `fn` on the main context: at once when this thread owns it.
void on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // The job lives on the heap because it may run after this function has returned; the destroy
  // callback deletes it. For the same reason fn must not capture references to the caller's
  // locals.
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Ends the source after one run; otherwise the main loop would call the job again and
        // again.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// GTK 3 marks GtkStatusIcon and its functions as deprecated; the warnings stay off until the
// matching END below.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct StatusIconTray::Impl {
  TrayOptions options;
  TrayHandlers handlers;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* show_item = nullptr;
  GtkWidget* quit_item = nullptr;
  // The visibility last asked for, which may run ahead of the icon while a change is queued.
  std::atomic<bool> visible{false};
  // Copied from the icon on the main thread by on_embedded, for readers on other threads.
  std::atomic<bool> embedded{false};

  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.click) self->handlers.click(TrayButton::Left);
  }
  // The handler hears of the right click before the menu opens. Button and time come from the
  // triggering event, and gtk_menu_popup needs them to tie the menu to it.
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.click) self->handlers.click(TrayButton::Right);
    gtk_menu_popup(GTK_MENU(self->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
  }
  static void on_embedded(GObject* icon, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
  }
  // Serves both entries and tells them apart by widget pointer; the handler receives the id from
  // the options.
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.menu) return;
    if (GTK_WIDGET(item) == self->show_item) self->handlers.menu(self->options.show_id);
    else if (GTK_WIDGET(item) == self->quit_item) self->handlers.menu(self->options.quit_id);
  }
};

StatusIconTray::StatusIconTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StatusIconTray>, std::string> StatusIconTray::create(TrayOptions options,
                                                                           TrayHandlers handlers) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return unexpected(std::string("keine Anzeige für den Infobereich"));
  // An XEmbed icon lives on an X display only; elsewhere GTK would make one
  // without a window and complain about it.
  if (!GDK_IS_X11_DISPLAY(display)) return unexpected(std::string("kein X11-Infobereich auf dieser Anzeige"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  // Used as the signal data. It stays valid after impl is moved into the tray, since moving a
  // unique_ptr does not move the object it owns.
  Impl* s = impl.get();
  // The themed icon when the theme has it, else the program's own picture.
  const std::string& icon_name = s->options.icon_name;
  GdkPixbuf* own = nullptr;
  if (icon_name.empty() || !gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str()))
    own = app_icon_pixbuf(48);
  if (own) {
    s->icon = gtk_status_icon_new_from_pixbuf(own);
    // The status icon holds its own reference to the picture, so this one is dropped.
    g_object_unref(own);
  } else {
    s->icon = gtk_status_icon_new_from_icon_name(icon_name.empty() ? "application-x-executable" : icon_name.c_str());
  }
  // A new GtkStatusIcon starts out visible, so it is hidden until its texts, menu and signals are
  // in place.
  gtk_status_icon_set_visible(s->icon, FALSE);
  gtk_status_icon_set_title(s->icon, s->options.title.c_str());
  gtk_status_icon_set_tooltip_text(s->icon, s->options.tooltip.c_str());
  gtk_status_icon_set_name(s->icon, s->options.id.c_str());
  s->menu = gtk_menu_new();
  // Turns the menu's floating reference into one owned here, which the destructor gives back.
  g_object_ref_sink(s->menu);
  s->show_item = gtk_menu_item_new_with_label(s->options.show_text.c_str());
  s->quit_item = gtk_menu_item_new_with_label(s->options.quit_text.c_str());
  for (GtkWidget* item : {s->show_item, s->quit_item}) {
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_item), s);
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), item);
    gtk_widget_show(item);
  }
  g_signal_connect(s->icon, "activate", G_CALLBACK(&Impl::on_activate), s);
  g_signal_connect(s->icon, "popup-menu", G_CALLBACK(&Impl::on_popup), s);
  // Connected before the icon is first shown, so that the first embedding is not missed.
  g_signal_connect(s->icon, "notify::embedded", G_CALLBACK(&Impl::on_embedded), s);
  auto tray = std::unique_ptr<StatusIconTray>(new StatusIconTray(std::move(impl)));
  if (tray->impl_->options.visible) (void)tray->set_visible(true);
  return tray;
}

// Calls GTK directly instead of through on_main, so the tray must be destroyed on the main thread.
// A queued set_visible job may keep the icon alive beyond this point; without the disconnect its
// signals would reach a freed Impl.
StatusIconTray::~StatusIconTray() {
  Impl* s = impl_.get();
  if (s->icon) {
    g_signal_handlers_disconnect_by_data(s->icon, s);
    gtk_status_icon_set_visible(s->icon, FALSE);
    g_object_unref(s->icon);
  }
  if (s->menu) {
    gtk_widget_destroy(s->menu);
    g_object_unref(s->menu);
  }
}

Result<void, std::string> StatusIconTray::set_visible(bool visible) {
  impl_->visible = visible;
  Impl* s = impl_.get();
  GtkStatusIcon* icon = s->icon;
  // This reference belongs to the job, which touches the icon but not Impl, so the tray may be
  // gone by the time it runs.
  g_object_ref(icon);
  on_main([icon, visible] {
    gtk_status_icon_set_visible(icon, visible);
    g_object_unref(icon);
  });
  return {};
}

Result<void, std::string> StatusIconTray::set_labels(const std::string& show, const std::string& quit) {
  Impl* s = impl_.get();
  GtkWidget* show_item = GTK_WIDGET(g_object_ref(s->show_item));
  GtkWidget* quit_item = GTK_WIDGET(g_object_ref(s->quit_item));
  // The texts are captured by value and the items carry their own references, since the job may
  // run after the caller's strings and the tray are gone.
  on_main([show_item, quit_item, show, quit] {
    gtk_menu_item_set_label(GTK_MENU_ITEM(show_item), show.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(quit_item), quit.c_str());
    g_object_unref(show_item);
    g_object_unref(quit_item);
  });
  return {};
}

bool StatusIconTray::shown() const {
  // After a hide request the answer is false at once, even while the icon is still embedded.
  if (!impl_->visible) return false;
  if (g_main_context_is_owner(g_main_context_default())) {
    return gtk_status_icon_is_embedded(impl_->icon);
  }
  return impl_->embedded;
}

G_GNUC_END_IGNORE_DEPRECATIONS

Result<void, std::string> TrayGroup::set_visible(bool visible) {
  Result<void, std::string> result;
  for (auto& icon : icons_) {
    // Every icon gets the change even after a failure, and the first error is the one returned: if
    // the first and third icons fail, the caller sees the first one's message.
    if (auto r = icon->set_visible(visible); !r && result) result = r;
  }
  return result;
}

Result<void, std::string> TrayGroup::set_labels(const std::string& show, const std::string& quit) {
  Result<void, std::string> result;
  for (auto& icon : icons_) {
    if (auto r = icon->set_labels(show, quit); !r && result) result = r;
  }
  return result;
}

// An empty group counts as not shown.
bool TrayGroup::shown() const {
  for (const auto& icon : icons_)
    if (icon->shown()) return true;
  return false;
}

bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000,
                                            nullptr, nullptr);
  // Stays false when the call fails or gets no reply within 3000 ms, so an error reads as no
  // watcher.
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

}  // namespace orvanta::platform::system
