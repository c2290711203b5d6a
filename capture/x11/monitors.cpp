/*
 * Asks the X server for its active monitors through RandR and gives each one its geometry and,
 * where an EDID can be read, a product name. Without RandR, without a reply or with an empty list,
 * the whole root window is returned as one monitor, so callers never get an empty list. Each xcb
 * reply is memory from malloc that the caller owns, and Free releases it when its unique_ptr goes
 * out of scope.
 */
#include "capture/x11/monitors.hpp"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

namespace orvanta::capture::x11 {

namespace {
struct Free {
  void operator()(void* p) const { std::free(p); }
};
}  // namespace

std::string edid_product_name(const std::vector<std::uint8_t>& edid) {
  // The offsets tried are 54, 72, 90 and 108, so the last descriptor ends at byte 125 and this one
  // check keeps each read below in range.
  if (edid.size() < 128) return {};
  // Four 18-byte descriptors from offset 54; a display descriptor starts with
  // three zero bytes, its tag and a zero.
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    if (edid[d] != 0 || edid[d + 1] != 0 || edid[d + 2] != 0 || edid[d + 3] != 0xFC) continue;
    std::string name;
    // The text takes the 13 bytes from d + 5 to d + 17; a name that fills them has no line feed
    // and ends with the descriptor.
    for (std::size_t i = d + 5; i < d + 18 && edid[i] != 0x0A; ++i) {
      name.push_back(static_cast<char>(edid[i]));
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return name;
  }
  return {};
}

std::vector<Monitor> list_monitors(Connection& connection) {
  std::vector<Monitor> out;
  xcb_connection_t* c = connection.raw();
  if (connection.has_randr()) {
    // The 1 asks for active monitors only. As no error pointer is passed, a failure shows only as
    // a null reply, which leads to the root window below.
    std::unique_ptr<xcb_randr_get_monitors_reply_t, Free> r(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
    if (r) {
      xcb_atom_t edid_atom = connection.atom("EDID");
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Monitor monitor;
        monitor.handle = m->name;
        monitor.rect = Rect{m->x, m->y, m->width, m->height};
        int outputs = xcb_randr_monitor_info_outputs_length(m);
        if (outputs > 0 && edid_atom != XCB_ATOM_NONE) {
          // Only the first output is asked, so a monitor made of several outputs is named after
          // that one.
          xcb_randr_output_t output = xcb_randr_monitor_info_outputs(m)[0];
          // The length 256 counts 4-byte units, so up to 1024 bytes are read.
          std::unique_ptr<xcb_randr_get_output_property_reply_t, Free> p(
              xcb_randr_get_output_property_reply(
                  c,
                  xcb_randr_get_output_property(c, output, edid_atom, XCB_ATOM_ANY, 0, 256, 0, 0),
                  nullptr));
          if (p) {
            const auto* data = xcb_randr_get_output_property_data(p.get());
            int len = xcb_randr_get_output_property_data_length(p.get());
            if (len > 0) monitor.product_name = edid_product_name({data, data + len});
          }
        }
        out.push_back(std::move(monitor));
      }
    }
  }
  if (out.empty()) {
    const xcb_screen_t& s = connection.screen();
    out.push_back(
        Monitor{connection.root(), Rect{0, 0, s.width_in_pixels, s.height_in_pixels}, {}});
  }
  return out;
}

}  // namespace orvanta::capture::x11
