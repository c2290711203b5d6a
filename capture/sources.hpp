// What can be shared: the monitors and the top-level windows a user would
// recognise, for the source picker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.hpp"
#include "capture/capture_error.hpp"
#include "core/result.hpp"

namespace orvanta::capture {

struct ScreenSource {
  SourceId id;
  std::string name;
  std::optional<std::string> app;  // the executable's file name; windows only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// Monitors first, in the display's order, then windows front to back.
// A window is listed when it is shown, not a tool or panel window, has a
// title that is not blank, belongs to another process, is not hidden by the
// window manager, and its outer rectangle is at least 50 x 50 pixels.
Result<std::vector<ScreenSource>, CaptureError> list_screen_sources();

// Whether this system can capture with its own picker: an X display opens
// and offers what window capture needs.
bool native_capture_available();

// How this session's screens are shared: from the backend's own source list
// (an X display with Composite), through the desktop portal's dialog (a
// Wayland session whose portal offers ScreenCast), or not at all.
enum class NativeCapture { none, picker, portal };
NativeCapture native_capture();

// Empty, or only characters with the Unicode White_Space property.
bool is_blank(std::string_view utf8);

// A monitor's name: its product name unless that is blank, else its
// position in the list counted from 1.
std::string monitor_name(std::string_view product_name, std::size_t position);

}  // namespace orvanta::capture
