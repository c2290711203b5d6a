#include "capture/i420_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "capture/frame.hpp"
#include "capture/tests/bgra.hpp"

namespace orvanta::capture {
namespace {

using test::Bgra;

// Gives the fastest kernel back however the test ends.
struct ForcedKernel {
  explicit ForcedKernel(RowKernel k) { force_row_kernel(k); }
  ~ForcedKernel() { force_row_kernel(std::nullopt); }
  ForcedKernel(const ForcedKernel&) = delete;
  ForcedKernel& operator=(const ForcedKernel&) = delete;
};

std::string kernel_name(RowKernel k) {
  switch (k) {
    case RowKernel::scalar:
      return "scalar";
    case RowKernel::ssse3:
      return "ssse3";
    case RowKernel::avx2:
      return "avx2";
  }
  return "?";
}

std::vector<std::uint8_t> convert_with(RowKernel k, const Bgra& src, Size bound) {
  ForcedKernel forced(k);
  std::optional<I420Frame> slot;
  EXPECT_TRUE(convert_bgra_to_i420(slot, bound.width, bound.height, src.frame()));
  return slot->data;
}

// Random bytes everywhere, the padding and the ignored fourth byte included.
Bgra noise(std::uint32_t w, std::uint32_t h, std::uint32_t pad, std::mt19937& rng) {
  Bgra src(w, h, pad);
  for (auto& b : src.bytes) b = static_cast<std::uint8_t>(rng());
  return src;
}

// Each 2x2 block one corner of the colour cube: the chroma clamp and the
// widest luma and chroma sums, which random bytes almost never reach.
Bgra corners(std::uint32_t w, std::uint32_t h, std::uint32_t pad, std::mt19937& rng) {
  Bgra src = noise(w, h, pad, rng);
  std::vector<std::uint32_t> block((w + 1) / 2 * ((h + 1) / 2));
  for (auto& c : block) c = rng() % 8;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = block[(y / 2) * ((w + 1) / 2) + x / 2];
      src.set(x, y, c & 1 ? 255 : 0, c & 2 ? 255 : 0, c & 4 ? 255 : 0);
    }
  }
  return src;
}

// The vector kernels against the scalar reference, byte for byte: every
// width across the vector steps and their leftover columns, strides past the
// row by amounts that misalign rows, unscaled and shrunk by the ratios with
// their own averaging kernels (2:1, 3:2) and by one without. Odd sides round
// up to a scaled picture, which must come out the same whichever kernel runs.
TEST(RowKernels, MatchTheScalarReference) {
  struct Shape {
    std::uint32_t w, h, pad;
  };
  std::vector<Shape> shapes;
  for (std::uint32_t w = 1; w <= 67; ++w) shapes.push_back({w, 2 + w % 5, (w * 7) % 13});
  for (Shape s : {Shape{1920, 1080, 0}, Shape{1366, 10, 12}, Shape{2560, 4, 4}, Shape{1026, 6, 1},
                  Shape{98, 2, 0}, Shape{1001, 7, 3}})
    shapes.push_back(s);

  std::mt19937 rng(11);
  for (RowKernel k : {RowKernel::ssse3, RowKernel::avx2}) {
    if (!row_kernel_supported(k)) {
      std::cout << "processor lacks " << kernel_name(k) << ", not compared\n";
      continue;
    }
    for (const Shape& s : shapes) {
      for (Size bound : {Size{8192, 8192}, Size{s.w / 2, s.h / 2}, Size{s.w * 2 / 3, s.h * 2 / 3},
                         Size{s.w * 2 / 5, s.h * 2 / 5}}) {
        for (auto make : {noise, corners}) {
          const Bgra src = make(s.w, s.h, s.pad, rng);
          EXPECT_EQ(convert_with(k, src, bound), convert_with(RowKernel::scalar, src, bound))
              << kernel_name(k) << " " << s.w << "x" << s.h << " stride " << src.stride << " in "
              << bound.width << "x" << bound.height;
        }
      }
    }
  }
}

// Scaled pictures sample by sample: box averages rounding half up, then the
// luma and chroma formulas, whichever kernel runs.
TEST(RowKernels, ScaledPicturesFollowTheFormulas) {
  struct Case {
    std::uint32_t w, h, bw, bh;
  };
  const Case cases[] = {
      {64, 36, 32, 18},  // 2:1, boxes of 2x2
      {48, 30, 32, 20},  // 3:2, boxes of 1 and 2 each way
      {60, 40, 40, 26},  // 3:2 across, rows in boxes of 1 and 2 out of step
      {50, 30, 20, 12},  // 5:2, no averaging kernel
  };
  std::mt19937 rng(5);
  for (RowKernel k : {RowKernel::scalar, RowKernel::ssse3, RowKernel::avx2}) {
    if (!row_kernel_supported(k)) continue;
    for (const Case& c : cases) {
      for (auto make : {noise, corners}) {
        const Bgra src = make(c.w, c.h, 8, rng);
        ForcedKernel forced(k);
        std::optional<I420Frame> slot;
        ASSERT_TRUE(convert_bgra_to_i420(slot, c.bw, c.bh, src.frame()));
        ASSERT_EQ(slot->width, c.bw);
        ASSERT_EQ(slot->height, c.bh);
        const auto cols = box_ranges(c.w, c.bw);
        const auto rows = box_ranges(c.h, c.bh);
        // Averaged blue, green, red of output pixel (x, y).
        auto avg = [&](std::uint32_t x, std::uint32_t y, int ch) {
          int sum = 0, n = 0;
          for (std::uint32_t sy = rows[y].first; sy < rows[y].second; ++sy) {
            for (std::uint32_t sx = cols[x].first; sx < cols[x].second; ++sx, ++n) {
              sum += src.bytes[sy * src.stride + 4 * sx + ch];
            }
          }
          return (sum + n / 2) / n;
        };
        const std::string where = kernel_name(k) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        for (std::uint32_t y = 0; y < c.bh; ++y) {
          for (std::uint32_t x = 0; x < c.bw; ++x) {
            int want = ((47 * avg(x, y, 2) + 157 * avg(x, y, 1) + 16 * avg(x, y, 0) + 128) >> 8) + 16;
            ASSERT_EQ(slot->y()[y * c.bw + x], want) << where << " at " << x << "," << y;
          }
        }
        for (std::uint32_t y = 0; y < c.bh / 2; ++y) {
          for (std::uint32_t x = 0; x < c.bw / 2; ++x) {
            int s[3];
            for (int ch = 0; ch < 3; ++ch) {
              s[ch] = (avg(2 * x, 2 * y, ch) + avg(2 * x + 1, 2 * y, ch) + avg(2 * x, 2 * y + 1, ch) +
                       avg(2 * x + 1, 2 * y + 1, ch) + 2) >> 2;
            }
            int u = std::clamp((-26 * s[2] - 87 * s[1] + 112 * s[0] + 128) >> 8, -112, 112) + 128;
            int v = std::clamp((112 * s[2] - 102 * s[1] - 10 * s[0] + 128) >> 8, -112, 112) + 128;
            ASSERT_EQ(slot->u()[y * (c.bw / 2) + x], u) << where << " at " << x << "," << y;
            ASSERT_EQ(slot->v()[y * (c.bw / 2) + x], v) << where << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(RowKernels, FastestUnlessForced) {
  const RowKernel fastest = row_kernel();
  EXPECT_TRUE(row_kernel_supported(fastest));
  if (row_kernel_supported(RowKernel::avx2)) {
    EXPECT_EQ(fastest, RowKernel::avx2);
  }
  {
    ForcedKernel forced(RowKernel::scalar);
    EXPECT_EQ(row_kernel(), RowKernel::scalar);
  }
  EXPECT_EQ(row_kernel(), fastest);
}

}  // namespace
}  // namespace orvanta::capture
