// Captured BGRA pictures: the size rule, the box filter and the conversion to
// I420 (BT.709, limited range) that the memory path of the encoder reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvanta::capture {

class WorkerPool;

// A picture in memory: pixel (x, y) starts at y * stride + 4 * x and holds
// blue, green, red and an ignored fourth byte.
struct MemoryFrame {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // When the source made the picture, where it says so (the steady clock's
  // time); none when the picture is as old as its arrival.
  std::optional<std::chrono::steady_clock::time_point> made;
};

// Three planes back to back: Y (width * height), U and V (width/2 * height/2).
// Width and height are even and at least 2.
struct I420Frame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // A black picture: Y 16, U and V 128.
  static I420Frame black(std::uint32_t width, std::uint32_t height);
  std::uint8_t* y() { return data.data(); }
  std::uint8_t* u() { return data.data() + std::size_t{width} * height; }
  std::uint8_t* v() { return u() + std::size_t{width / 2} * (height / 2); }
  const std::uint8_t* y() const { return data.data(); }
  const std::uint8_t* u() const { return data.data() + std::size_t{width} * height; }
  const std::uint8_t* v() const { return u() + std::size_t{width / 2} * (height / 2); }
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Scales (width, height) down to fit the bound, never up, to even sides of at
// least 2 (rounding halves away from zero, so a side may pass the bound by one).
Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound_width,
              std::uint32_t bound_height);

// Zero sides, a stride under four bytes a pixel or too few bytes.
bool frame_usable(const MemoryFrame& frame);

// The source range [first, last) of each output column (or row) of the box filter.
std::vector<std::pair<std::uint32_t, std::uint32_t>> box_ranges(std::uint32_t source,
                                                                  std::uint32_t output);

// Scales the frame to fit the bound and converts it into `slot`, which is
// replaced by a black picture first whenever its size differs. False when the
// frame is unusable. Rows run on `pool` (the shared pool when null); the bytes
// are the same for any pool size.
bool convert_bgra_to_i420(std::optional<I420Frame>& slot, std::uint32_t bound_width,
                          std::uint32_t bound_height, const MemoryFrame& frame,
                          WorkerPool* pool = nullptr);

// The frame box-filtered to `out`, rows top to bottom, four bytes a pixel: blue, green, red and 255. The frame must
// be usable.
std::vector<std::uint8_t> scale_bgra_box(const MemoryFrame& frame, Size out);

}  // namespace orvanta::capture
