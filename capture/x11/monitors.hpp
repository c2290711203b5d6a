// The display's monitors as the capture names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11/connection.hpp"

namespace orvanta::capture::x11 {

struct Monitor {
  // The monitor's name atom, stable while the display runs; the root window
  // when the display describes no monitors.
  std::uint64_t handle = 0;
  Rect rect;
  // The product name its EDID announces, empty when there is none.
  std::string product_name;
};

// In the display's order.
std::vector<Monitor> list_monitors(Connection& connection);

// The monitor name from an EDID block's display product name descriptor
// (tag 0xFC): up to 13 characters ending at a line feed, trailing blanks cut.
std::string edid_product_name(const std::vector<std::uint8_t>& edid);

}  // namespace orvanta::capture::x11
