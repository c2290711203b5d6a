// Watching the X screen for a program's first frame with its real content:
// the root window is read through shared memory whenever the X server
// reports drawing on it, every frame that differs from the one before is kept (every second pixel of every
// second row is enough to compare), and once the picture shows content and
// has settled, the first frame that already shows (almost) all of the
// settled picture is the answer. Content: text and controls, which bring
// many colours (smoothed glyph edges), unlike an empty window's one or two.
// "Almost": a blinking caret or a cursor may differ, so a frame counts when
// it differs from the settled one in at most a small share of the pixels
// that changed from the empty screen to the settled one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::bench {

struct Frame {
  std::chrono::steady_clock::duration at{};  // since the watch began
  std::vector<std::uint32_t> pixels;         // sampled
};

// The share of the change from the first to the last frame that a frame may
// still lack and count as showing the settled content.
inline constexpr double kContentTolerance = 0.02;

// Distinct colours from which a frame counts as showing content.
inline constexpr std::size_t kContentColours = 48;

bool shows_content(const Frame& frame);

// The time of the first frame (of `frames`, oldest first, the first being the
// screen before the program drew anything) that shows the settled content,
// the last frame; nullopt when the last frame shows no content.
std::optional<std::chrono::steady_clock::duration> first_content_frame(const std::vector<Frame>& frames,
                                                                       double tolerance = kContentTolerance);

class ScreenWatch {
 public:
  // Opens the display of $DISPLAY; `ok()` says whether that worked.
  ScreenWatch();
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool ok() const;
  std::string error() const;

  // Reads the screen until it shows content and has shown no change beyond
  // a blinking caret for `quiet`, or until `limit` has passed; the clock
  // starts at `start`. Returns every distinct frame, oldest first.
  std::vector<Frame> record(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration quiet,
                            std::chrono::steady_clock::duration limit);

  // Writes `frames` as PPM pictures (at the sampled size) named
  // `<prefix>-<index>-<ms>.ppm`, to see what a run counted.
  void save(const std::vector<Frame>& frames, const std::string& prefix) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvanta::bench
