// Which kind of desktop session the program runs in. Screen capture and
// global shortcuts take different paths under Wayland, where X11 clients see
// only the compatibility server's windows and keys.
#pragma once

namespace orvanta {

enum class DesktopSession { x11, wayland };

// XDG_SESSION_TYPE decides when it names "wayland" or "x11" (a Wayland
// compositor nested in an X session sets WAYLAND_DISPLAY for its own
// clients only); without it a WAYLAND_DISPLAY means Wayland. Either may be
// null.
DesktopSession desktop_session_from(const char* session_type, const char* wayland_display);

// This process's session, read from its environment once, at first use.
DesktopSession desktop_session();

}  // namespace orvanta
