/*
 * Checks, as a table of two possibly null strings and the wanted session, how the session type and
 * the Wayland display are weighed.
 */
#include <gtest/gtest.h>

#include "core/desktop_session.hpp"

namespace orvanta {
namespace {

TEST(DesktopSession, SessionTypeDecidesAndWaylandDisplayOnlyWithoutIt) {
  constexpr auto X = DesktopSession::x11;
  constexpr auto W = DesktopSession::wayland;
  struct Case {
    const char* type;
    const char* wayland_display;
    DesktopSession want;
  };
  // "wayland" and "x11" decide alone; with null, "" or "tty" as the type, a display name gives
  // wayland, and its absence gives x11.
  const Case cases[] = {
      {nullptr, nullptr, X},        {"", "", X},
      {nullptr, "wayland-0", W},    {"", "wayland-0", W},
      {"wayland", nullptr, W},      {"wayland", "wayland-1", W},
      {"x11", "wayland-0", X},      // a compositor nested in an X session
      {"tty", nullptr, X},          {"tty", "wayland-0", W},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_session_from(c.type, c.wayland_display), c.want)
        << (c.type ? c.type : "(none)") << " / " << (c.wayland_display ? c.wayland_display : "(none)");
  }
}

}  // namespace
}  // namespace orvanta
