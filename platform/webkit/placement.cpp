/*
 * Fits a remembered window placement to the monitors present now. The work area sharing the most
 * pixels with the window is chosen first, then the size is limited to it, and last the position,
 * whose range depends on the new size.
 */
#include "platform/webkit/placement.hpp"

#include <algorithm>
#include <cstdint>

namespace orvanta::platform::webkit {

namespace {

std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w =
      std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width) - std::max(a.x, b.x);
  const std::int64_t h =
      std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

WindowPlacement fit_to_monitors(WindowPlacement saved, const std::vector<Rect>& work_areas, int min_width,
                                int min_height) {
  if (work_areas.empty()) return saved;
  const Rect* area = &work_areas.front();
  if (saved.position) {
    const Rect window{saved.position->x, saved.position->y, saved.width, saved.height};
    // Starting at zero with a strict comparison leaves the first area chosen when nothing
    // overlaps, and the earlier one on a tie.
    std::int64_t most = 0;
    for (const Rect& candidate : work_areas) {
      if (const std::int64_t shared = overlap(window, candidate); shared > most) {
        most = shared;
        area = &candidate;
      }
    }
  }
  // std::clamp needs its low bound not above its high one, so an area narrower than the minimum
  // lowers the minimum.
  saved.width = std::clamp(saved.width, std::min(min_width, area->width), area->width);
  saved.height = std::clamp(saved.height, std::min(min_height, area->height), area->height);
  if (saved.position) {
    saved.position->x = std::clamp(saved.position->x, area->x, area->x + area->width - saved.width);
    saved.position->y = std::clamp(saved.position->y, area->y, area->y + area->height - saved.height);
  }
  return saved;
}

}  // namespace orvanta::platform::webkit
