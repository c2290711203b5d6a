/*
 * Sends one notification as a synchronous Notify call on the session bus and returns the id from
 * the reply. The texts are prepared first: the body is escaped, then all three are made valid
 * UTF-8. A missing bus or a failed call comes back as an error text.
 */
#include "platform/system/notifications.hpp"

#include <gio/gio.h>

namespace orvanta::platform::system {

std::string escape_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the & of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<unsigned, std::string> send_notification(const std::string& app_name,
                                                const std::string& summary,
                                                const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "keine D-Bus-Sitzung";
    if (error) g_error_free(error);
    return unexpected(text);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Texts that are not valid UTF-8 cannot travel over D-Bus; invalid bytes
  // become replacement characters.
  gchar* s = g_utf8_make_valid(summary.c_str(), static_cast<gssize>(summary.size()));
  std::string escaped = escape_markup(body);
  gchar* b = g_utf8_make_valid(escaped.c_str(), static_cast<gssize>(escaped.size()));
  gchar* a = g_utf8_make_valid(app_name.c_str(), static_cast<gssize>(app_name.size()));
  // Blocks the caller for up to five seconds. The 0 replaces no earlier notification.
  // g_variant_new copies the strings and consumes both builders, so only the strings are freed
  // below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", a, 0u, "", s, b, &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(s);
  g_free(b);
  g_free(a);
  // Gives back this call's reference only; the session connection is shared within the process.
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "Benachrichtigung abgelehnt";
    if (error) g_error_free(error);
    return unexpected(text);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return static_cast<unsigned>(id);
}

}  // namespace orvanta::platform::system
