/*
 * Settles the session kind from two environment values. The decision is separate from the reading,
 * so it can run on given strings; the cached answer ignores later environment changes.
 */
#include "core/desktop_session.hpp"

#include <cstdlib>
#include <string_view>

namespace orvanta {

DesktopSession desktop_session_from(const char* session_type, const char* wayland_display) {
  std::string_view type = session_type ? session_type : "";
  if (type == "wayland") return DesktopSession::wayland;
  if (type == "x11") return DesktopSession::x11;
  // An empty WAYLAND_DISPLAY counts as unset.
  bool wayland = wayland_display != nullptr && *wayland_display != '\0';
  return wayland ? DesktopSession::wayland : DesktopSession::x11;
}

DesktopSession desktop_session() {
  static const DesktopSession session =
      desktop_session_from(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
  return session;
}

}  // namespace orvanta
