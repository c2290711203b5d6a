// Where the main window reopens: its last normal size and place, fitted to
// the monitors there are now.
#pragma once

#include <optional>
#include <vector>

namespace orvanta::platform::webkit {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowPlacement {
  struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
  };
  // The size and the place of the window while neither maximised nor
  // fullscreen; no position where the system places windows itself
  // (Wayland).
  int width = 0;
  int height = 0;
  std::optional<Position> position;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

// `saved` moved and shrunk to lie wholly on one of `work_areas` (the
// monitors' areas without panels, the primary one first): the one it overlaps
// most, else the primary one. Never smaller than the minimum size unless the
// area itself is; unchanged without any area.
WindowPlacement fit_to_monitors(WindowPlacement saved, const std::vector<Rect>& work_areas, int min_width,
                                int min_height);

}  // namespace orvanta::platform::webkit
