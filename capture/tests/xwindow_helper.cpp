// A separate X client for the capture tests: it shows plain coloured windows
// on command, so the tests see windows of another process as a user would.
// Commands, one per line on stdin; each answers one line on stdout:
//   window <w> <h> <rrggbb> <title...>   -> "<id>" once the window is shown
//   tool <w> <h> <rrggbb> <title...>     -> as window, typed as a utility window
//   raw <w> <h> <rrggbb>                 -> as window, without any title
//   move <id> <x> <y> | resize <id> <w> <h> | color <id> <rrggbb>
//   raise <id> | unmap <id> | map <id> | destroy <id>   -> "ok"
//   extents <id> <left> <right> <top> <bottom>           -> "ok" (the toolkit's shadow border)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

xcb_connection_t* c;
xcb_screen_t* screen;
bool managed = false;  // a window manager runs

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

// Waits until the server reports the window's map state.
void wait_state(xcb_window_t w, bool viewable) {
  for (int i = 0; i < 400; ++i) {
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    bool is = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (is == viewable) return;
    struct timespec ts {
      0, 5'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

// Waits until the window manager lists the window among its clients.
bool wait_listed(xcb_window_t w, int tries) {
  xcb_atom_t list = atom("_NET_CLIENT_LIST_STACKING");
  for (int i = 0; i < tries; ++i) {
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    bool found = false;
    if (r) {
      auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(r));
      int n = xcb_get_property_value_length(r) / 4;
      for (int k = 0; k < n; ++k) found |= ids[k] == w;
    }
    std::free(r);
    if (found) return true;
    struct timespec ts {
      0, 5'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return false;
}

// Lets the server paint: one round trip after the last request.
void settle() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

xcb_window_t make_window(int w, int h, std::uint32_t color, const std::string& title, bool tool,
                         bool titled) {
  xcb_window_t win = xcb_generate_id(c);
  std::uint32_t values[] = {color, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  if (titled) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
  }
  if (tool) {
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, &type);
  }
  xcb_map_window(c, win);
  xcb_flush(c);
  wait_state(win, true);
  // A manager that was still starting may have let the map through
  // without taking the window on; a second map reaches it.
  if (managed && !wait_listed(win, 100)) {
    xcb_unmap_window(c, win);
    xcb_flush(c);
    wait_state(win, false);
    xcb_map_window(c, win);
    xcb_flush(c);
    wait_state(win, true);
    wait_listed(win, 400);
  }
  settle();
  return win;
}

}  // namespace

int main() {
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // A window manager that is still starting loses map requests; wait until
  // it announces itself (a display without one goes on after a while).
  xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  for (int i = 0; i < 1000; ++i) {
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    bool ready = r && xcb_get_property_value_length(r) == 4;
    std::free(r);
    if (ready) {
      managed = true;
      break;
    }
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "window" || cmd == "tool" || cmd == "raw") {
      int w = 0, h = 0;
      std::string hex, title;
      in >> w >> h >> hex;
      std::getline(in, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      auto id = make_window(w, h, std::stoul(hex, nullptr, 16), title, cmd == "tool", cmd != "raw");
      std::cout << id << std::endl;
      continue;
    }
    xcb_window_t id = 0;
    in >> id;
    if (cmd == "move") {
      std::int32_t xy[2] = {0, 0};
      in >> xy[0] >> xy[1];
      xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    } else if (cmd == "resize") {
      std::uint32_t wh[2] = {0, 0};
      in >> wh[0] >> wh[1];
      xcb_configure_window(c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, wh);
    } else if (cmd == "color") {
      std::string hex;
      in >> hex;
      std::uint32_t color = std::stoul(hex, nullptr, 16);
      xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXEL, &color);
      xcb_clear_area(c, 0, id, 0, 0, 0, 0);
    } else if (cmd == "extents") {
      std::uint32_t e[4] = {0, 0, 0, 0};
      in >> e[0] >> e[1] >> e[2] >> e[3];
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_GTK_FRAME_EXTENTS"),
                          XCB_ATOM_CARDINAL, 32, 4, e);
    } else if (cmd == "raise") {
      std::uint32_t mode = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    } else if (cmd == "unmap") {
      xcb_unmap_window(c, id);
      xcb_flush(c);
      wait_state(id, false);
    } else if (cmd == "map") {
      xcb_map_window(c, id);
      xcb_flush(c);
      wait_state(id, true);
    } else if (cmd == "destroy") {
      xcb_destroy_window(c, id);
    }
    xcb_flush(c);
    settle();
    std::cout << "ok" << std::endl;
  }
  xcb_disconnect(c);
  return 0;
}
