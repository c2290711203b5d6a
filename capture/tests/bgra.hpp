// Small BGRA pictures for the capture tests.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/frame.hpp"

namespace orvanta::capture::test {

struct Bgra {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  // Each row takes 4 * w + pad bytes, so an 8 by 4 picture with pad 8 has a stride of 40 and 160
  // bytes, the padding after the last row included.
  Bgra(std::uint32_t w, std::uint32_t h, std::uint32_t pad = 0)
      : bytes(std::size_t{h} * (4 * w + pad), 0), width(w), height(h), stride(4 * w + pad) {}
  // There is no bounds check, so x must stay below width and y below height.
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = bytes.data() + std::size_t{y} * stride + 4 * std::size_t{x};
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0x5A;  // ignored by every reader
  }
  void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) set(x, y, r, g, b);
  }
  MemoryFrame frame() const { return MemoryFrame{bytes.data(), bytes.size(), width, height, stride}; }
};

}  // namespace orvanta::capture::test
