/*
 * Lists the monitors and windows of an X display that can be shared, and decides by which route a
 * session captures. list_screen_sources opens its own connection, turns each monitor into an
 * entry, then sends the windows from windows_front_to_back one at a time through window_source,
 * which drops a window at the first test it fails. The small helpers above it read titles, types,
 * process and visibility from window properties. Connection errors are looked at once, after the
 * last query, because until then a lost reply only shows as an absent window.
 */
#include "capture/sources.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/x11/connection.hpp"
#include "capture/portal/portal.hpp"
#include "capture/x11/monitors.hpp"
#include "core/desktop_session.hpp"

namespace orvanta::capture {

namespace {

// xcb hands out replies as malloc blocks that the caller must free, so unique_ptr needs this
// deleter in place of delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes UTF-8; nothing for a malformed text.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes, read from the lead byte's top bits: 0xC3 >> 5 is 6,
    // so one follows. A stray continuation byte such as 0x80 matches no pattern and gives -1.
    int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end is refused
    // before it is read.
    if (n < 0 || i + n >= s.size()) return std::nullopt;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. C3 A9 thus gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t c = n == 0 ? b : b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 2) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
    // past 0x10FFFF are not characters.
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += n + 1;
  }
  return out;
}

std::string latin1_to_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes always suffice: 0xE9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The title as the window manager shows it; nothing when it cannot be read
// as text.
std::optional<std::string> window_title(x11::Connection& c, xcb_window_t w) {
  auto utf8 = c.property(w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (!utf8.empty()) {
    std::string s(utf8.begin(), utf8.end());
    // A malformed _NET_WM_NAME rules the window out instead of falling back to WM_NAME. With
    // neither property set the title is empty, and window_source drops it as blank.
    if (!decode_utf8(s)) return std::nullopt;
    return s;
  }
  auto legacy = c.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  if (legacy.empty()) return std::string();
  return latin1_to_utf8(legacy);
}

bool has_atom(const std::vector<std::uint32_t>& list, xcb_atom_t atom) {
  // NONE is zero and names no atom, so it must not match a zero that happens to be in the list.
  return atom != XCB_ATOM_NONE && std::find(list.begin(), list.end(), atom) != list.end();
}

// Panels, docks, menus, tooltips and windows kept out of the task bar.
bool tool_window(x11::Connection& c, xcb_window_t w) {
  auto types = c.property32(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
  for (const char* t :
       {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
        "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"}) {
    if (has_atom(types, c.atom(t))) return true;
  }
  auto state = c.property32(w, "_NET_WM_STATE", XCB_ATOM_ATOM);
  return has_atom(state, c.atom("_NET_WM_STATE_SKIP_TASKBAR"));
}

// Minimised, or on another virtual desktop.
bool hidden_by_manager(x11::Connection& c, xcb_window_t w) {
  auto state = c.property32(w, "_NET_WM_STATE", XCB_ATOM_ATOM);
  if (has_atom(state, c.atom("_NET_WM_STATE_HIDDEN"))) return true;
  auto desktop = c.property32(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
  auto current = c.property32(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
  // 0xFFFFFFFF marks a window shown on all desktops. If either property is absent, the window
  // counts as being on the current one.
  return !desktop.empty() && !current.empty() && desktop[0] != 0xFFFFFFFFu &&
         desktop[0] != current[0];
}

// The process that made the window, asked of the server (which knows it for
// local clients), else as the window announces it.
std::optional<std::uint32_t> window_pid(x11::Connection& c, xcb_window_t w) {
  xcb_connection_t* raw = c.raw();
  // The server takes any resource id of a client to identify it, so the window id is enough.
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> r(
      xcb_res_query_client_ids_reply(raw, xcb_res_query_client_ids(raw, 1, &spec), nullptr));
  if (r) {
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        return *xcb_res_client_id_value_value(it.data);
      }
    }
  }
  auto pid = c.property32(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  if (!pid.empty()) return pid[0];
  return std::nullopt;
}

std::optional<std::string> executable_name(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  // readlink writes no terminating null, so the string below is built from n. It fails for a
  // process that has ended or that this user may not inspect; the window is then listed without an
  // app name.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // A replaced executable reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || !decode_utf8(base)) return std::nullopt;
  return base;
}

std::vector<xcb_window_t> windows_front_to_back(x11::Connection& c) {
  auto stacking = c.property32(c.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
  std::vector<xcb_window_t> out(stacking.begin(), stacking.end());
  // Without a window manager that keeps the list, the root's direct children stand in for it.
  if (out.empty()) {
    xcb_connection_t* raw = c.raw();
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(raw, xcb_query_tree(raw, c.root()), nullptr));
    if (tree) {
      // The pointer leads into the reply, so the ids are copied out before tree frees it.
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      out.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::reverse(out.begin(), out.end());  // both lists run bottom to top
  return out;
}

std::optional<ScreenSource> window_source(x11::Connection& c, xcb_window_t w) {
  xcb_connection_t* raw = c.raw();
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(raw, xcb_get_window_attributes(raw, w), nullptr));
  // A null reply is what a window destroyed since the listing gives. Override-redirect windows
  // bypass the window manager, as popups do.
  if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->override_redirect) {
    return std::nullopt;
  }
  auto rect = c.root_geometry(w);
  if (!rect || tool_window(c, w)) return std::nullopt;
  auto title = window_title(c, w);
  if (!title || is_blank(*title)) return std::nullopt;
  auto pid = window_pid(c, w);
  // A window whose pid is unknown passes this test and stays without an app name.
  if (pid && *pid == static_cast<std::uint32_t>(getpid())) return std::nullopt;
  if (hidden_by_manager(c, w)) return std::nullopt;
  // The outer rectangle includes the frame the window manager draws.
  auto frame = c.property32(w, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  std::uint64_t width = rect->width, height = rect->height;
  if (frame.size() >= 4) {
    // The extents come as left, right, top, bottom. A window 40 wide with borders of 5 and 5
    // counts as 50 and is kept. The 64-bit sum cannot wrap, whatever 32-bit values the property
    // holds.
    width += std::uint64_t{frame[0]} + frame[1];
    height += std::uint64_t{frame[2]} + frame[3];
  }
  if (width < 50 || height < 50) return std::nullopt;
  ScreenSource s;
  s.id = SourceId{SourceKind::window, w};
  s.name = std::move(*title);
  if (pid) s.app = executable_name(*pid);
  // Capped, since a plain cast would turn a sum above UINT32_MAX into a small size.
  s.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, UINT32_MAX));
  s.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, UINT32_MAX));
  return s;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  auto text = decode_utf8(utf8);
  // Malformed text is not blank, so monitor_name passes it through unchanged. Empty text is blank
  // because all_of holds for no characters.
  if (!text) return false;
  return std::all_of(text->begin(), text->end(), white_space);
}

std::string monitor_name(std::string_view product_name, std::size_t position) {
  if (!is_blank(product_name)) return std::string(product_name);
  return std::to_string(position);
}

Result<std::vector<ScreenSource>, CaptureError> list_screen_sources() {
  auto opened = x11::Connection::open();
  if (!opened) return unexpected(std::move(opened.error()));
  x11::Connection& c = **opened;
  std::vector<ScreenSource> out;
  bool primary_taken = false;
  auto monitors = x11::list_monitors(c);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    ScreenSource s;
    s.id = SourceId{SourceKind::monitor, m.handle};
    s.name = monitor_name(m.product_name, i + 1);
    s.width = m.rect.width;
    s.height = m.rect.height;
    // At most one monitor is primary, the first that covers the origin; mirrored monitors can both
    // contain it. If none does, no entry is marked.
    s.primary = !primary_taken && m.rect.contains(0, 0);
    primary_taken = primary_taken || s.primary;
    out.push_back(std::move(s));
  }
  for (xcb_window_t w : windows_front_to_back(c)) {
    if (auto s = window_source(c, w)) out.push_back(std::move(*s));
  }
  // After a connection failure xcb returns null replies, so the list could be cut short without a
  // sign. It is given up as a whole instead.
  if (xcb_connection_has_error(c.raw()) != 0) {
    return unexpected(CaptureError::capture("Verbindung zur X-Anzeige verloren"));
  }
  return out;
}

bool native_capture_available() {
  auto opened = x11::Connection::open();
  // Each call opens a fresh connection just for this test, and a failed open counts as not
  // available.
  return opened && (*opened)->has_composite();
}

NativeCapture native_capture() {
  // Under Wayland an X display is the compatibility server, which sees
  // neither the other programs' windows nor the screen's picture.
  if (desktop_session() == DesktopSession::wayland)
    return portal::available() ? NativeCapture::portal : NativeCapture::none;
  return native_capture_available() ? NativeCapture::picker : NativeCapture::none;
}

}  // namespace orvanta::capture
