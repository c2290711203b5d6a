/*
 * Runs saved window placements through the fitting function and compares the whole result,
 * including the maximised flag, which must pass through unchanged. The first test uses two
 * monitors side by side, the second the extremes: one tiny monitor, and none.
 */
#include <gtest/gtest.h>

#include "platform/webkit/placement.hpp"

namespace orvanta::platform::webkit {
namespace {

using Position = WindowPlacement::Position;

TEST(FitToMonitors, KeepsAVisibleWindowAndBringsBackOneThatIsOffEveryMonitor) {
  // A 1920×1080 primary monitor with a 32 px panel on top, a 1280×1024 one
  // to its right.
  const std::vector<Rect> areas{{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowPlacement saved;
    WindowPlacement fitted;
  };
  // Across the border, a window from x 1800 to 2600 has 120 px on the first monitor and 680 on the
  // second, so it moves to 1920. On the vanished monitor nothing overlaps, so the primary one is
  // used: x is 1920 - 1200 = 720, y is 32 + 1048 - 760 = 320.
  const Case cases[] = {
      {"inside the primary monitor", {1200, 760, Position{100, 200}, false}, {1200, 760, Position{100, 200}, false}},
      {"inside the second monitor", {800, 600, Position{2000, 100}, true}, {800, 600, Position{2000, 100}, true}},
      {"under the panel", {1200, 760, Position{100, 0}, false}, {1200, 760, Position{100, 32}, false}},
      {"half off the right edge of the second", {800, 600, Position{2900, 100}, false},
       {800, 600, Position{2400, 100}, false}},
      {"mostly on the second across the border", {800, 600, Position{1800, 100}, false},
       {800, 600, Position{1920, 100}, false}},
      {"on a monitor that is gone", {1200, 760, Position{5000, 3000}, false}, {1200, 760, Position{720, 320}, false}},
      {"at negative coordinates", {1200, 760, Position{-3000, -500}, false}, {1200, 760, Position{0, 32}, false}},
      {"larger than any monitor", {4000, 3000, Position{0, 0}, false}, {1920, 1048, Position{0, 32}, false}},
      {"smaller than the minimum", {100, 50, Position{10, 40}, false}, {640, 480, Position{10, 40}, false}},
      {"without a position (Wayland)", {4000, 700, std::nullopt, true}, {1920, 700, std::nullopt, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_to_monitors(c.saved, areas, 640, 480), c.fitted) << c.name;
}

TEST(FitToMonitors, AMonitorSmallerThanTheMinimumSizeWinsAndNoMonitorChangesNothing) {
  const std::vector<Rect> tiny{{0, 0, 600, 400}};
  // The area is below the 640 by 480 minimum, so the size becomes 600 by 400, which leaves 0,0 as
  // the one possible position.
  EXPECT_EQ(fit_to_monitors({1200, 760, Position{50, 50}, false}, tiny, 640, 480),
            (WindowPlacement{600, 400, Position{0, 0}, false}));
  const WindowPlacement saved{1200, 760, Position{-9000, 9000}, true};
  // Without areas there is nothing to fit to, so even a far-off position is kept.
  EXPECT_EQ(fit_to_monitors(saved, {}, 640, 480), saved);
}

}  // namespace
}  // namespace orvanta::platform::webkit
