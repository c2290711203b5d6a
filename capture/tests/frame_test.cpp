#include "capture/frame.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "capture/tests/bgra.hpp"
#include "capture/worker_pool.hpp"

namespace orvanta::capture {
namespace {

using test::Bgra;

TEST(FitSize, Table) {
  struct Case {
    std::uint32_t w, h, bw, bh, ow, oh;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {1920, 1080, 1920, 1080, 1920, 1080},
      {1920, 1080, 4000, 4000, 1920, 1080},  // never scaled up
      {1366, 768, 1280, 720, 1280, 720},     // 359.8 rounds to 360
      {1001, 601, 5000, 5000, 1002, 602},    // halves round away from zero
      {1, 1, 100, 100, 2, 2},
      {3840, 2160, 400, 225, 400, 226},      // one row past the bound
      {1280, 1024, 400, 225, 282, 226},
      {1920, 1080, 0, 0, 2, 2},
      {0, 0, 1280, 720, 2, 2},
      {3, 5, 1280, 720, 4, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.bw, c.bh), (Size{c.ow, c.oh}))
        << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
  }
}

TEST(BoxFilter, RangesCoverEdges) {
  // Upscaling by one column: the first source column feeds two outputs.
  auto up = box_ranges(1001, 1002);
  EXPECT_EQ(up[0], (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_EQ(up[1], (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_EQ(up[1001], (std::pair<std::uint32_t, std::uint32_t>{1000, 1001}));
  // Downscaling 5 -> 2: boxes [0,2) and [2,5), every column used once.
  auto down = box_ranges(5, 2);
  EXPECT_EQ(down[0], (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
  EXPECT_EQ(down[1], (std::pair<std::uint32_t, std::uint32_t>{2, 5}));
}

// The thumbnail scaler against the box averages summed pixel by pixel:
// padded rows, boxes of two neighbouring widths, repeated edge columns and
// rows when a side grows by one, and boxes too tall for 16-bit column sums.
TEST(BoxFilter, ScaledPictureHoldsTheRoundedBoxAverages) {
  struct Case {
    std::uint32_t w, h, pad, ow, oh;
    bool white = false;  // every byte 255: the largest sums
  };
  const Case cases[] = {
      {1920, 1080, 0, 400, 226},       // boxes of 4 and 5 columns, 4 and 5 rows
      {77, 45, 12, 10, 6},             // padded rows
      {1001, 61, 4, 1002, 62},         // first column and row feed two outputs
      {1, 1, 0, 2, 2},
      {5, 700, 0, 2, 2},               // 350 rows a box: 32-bit column sums
      {9, 257, 8, 4, 1, true},         // the tallest box of 16-bit sums
      {9, 258, 8, 4, 1, true},         // one row past them
      {600, 3, 0, 2, 2},               // 300 columns a box
      {70000, 2, 0, 2, 2, true},       // a box of 70 000 pixels
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    Bgra src(c.w, c.h, c.pad);
    // Mostly extremes, so that wrong sums or rounding show in every sample.
    for (auto& b : src.bytes) {
      b = c.white ? 255 : rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : (rng() % 2 ? 255 : 0);
    }
    const auto out = scale_bgra_box(src.frame(), Size{c.ow, c.oh});
    ASSERT_EQ(out.size(), std::size_t{c.ow} * c.oh * 4);
    const auto cols = box_ranges(c.w, c.ow);
    const auto rows = box_ranges(c.h, c.oh);
    int wrong = 0;
    for (std::uint32_t y = 0; y < c.oh; ++y) {
      for (std::uint32_t x = 0; x < c.ow; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          std::uint64_t sum = 0, n = 0;
          for (std::uint32_t sy = rows[y].first; sy < rows[y].second; ++sy) {
            for (std::uint32_t sx = cols[x].first; sx < cols[x].second; ++sx, ++n) {
              sum += src.bytes[std::size_t{sy} * src.stride + 4 * sx + ch];
            }
          }
          const int got = out[(std::size_t{y} * c.ow + x) * 4 + ch];
          if (got != static_cast<int>((sum + n / 2) / n) && ++wrong <= 3) {
            ADD_FAILURE() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh << " at " << x << ","
                          << y << " channel " << ch << ": " << got << " instead of " << (sum + n / 2) / n;
          }
        }
        EXPECT_EQ(out[(std::size_t{y} * c.ow + x) * 4 + 3], 255);
      }
    }
  }
}

struct Yuv {
  int y, u, v;
};

Yuv convert_solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t w = 6,
                  std::uint32_t h = 4) {
  Bgra src(w, h);
  src.fill(r, g, b);
  std::optional<I420Frame> slot;
  EXPECT_TRUE(convert_bgra_to_i420(slot, 1920, 1080, src.frame()));
  const I420Frame& f = *slot;
  // Every sample of a plane must be the same for a solid picture.
  for (std::size_t i = 0; i < std::size_t{f.width} * f.height; ++i) EXPECT_EQ(f.y()[i], f.y()[0]);
  for (std::size_t i = 0; i < std::size_t{f.width / 2} * (f.height / 2); ++i) {
    EXPECT_EQ(f.u()[i], f.u()[0]);
    EXPECT_EQ(f.v()[i], f.v()[0]);
  }
  return Yuv{f.y()[0], f.u()[0], f.v()[0]};
}

TEST(ConvertI420, SolidColoursGiveExactSamples) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 127, 128},
      {0, 0, 0, 16, 128, 128},
      {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 172, 41, 26},  // a negative shift rounds towards minus infinity
      {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    Yuv got = convert_solid(c.r, c.g, c.b);
    EXPECT_EQ(got.y, c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(got.u, c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(got.v, c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(ConvertI420, OnePixelBecomesTwoByTwoOfItsColour) {
  Yuv got = convert_solid(255, 0, 0, 1, 1);
  EXPECT_EQ(got.y, 63);
  EXPECT_EQ(got.u, 102);
  EXPECT_EQ(got.v, 240);
}

TEST(ConvertI420, BoxAveragesRoundHalfUp) {
  // 4 x 2 into a 2 x 2 bound: each output pixel averages two source pixels.
  // Green 0 and 1 average to 1 ((1 + 1) / 2), not 0, so Y is 17 and not 16.
  Bgra src(4, 2);
  for (std::uint32_t y = 0; y < 2; ++y) {
    src.set(0, y, 0, 0, 0);
    src.set(1, y, 0, 1, 0);
    src.set(2, y, 0, 0, 0);
    src.set(3, y, 0, 0, 0);
  }
  std::optional<I420Frame> slot;
  ASSERT_TRUE(convert_bgra_to_i420(slot, 2, 2, src.frame()));
  ASSERT_EQ(slot->width, 2u);
  ASSERT_EQ(slot->height, 2u);
  EXPECT_EQ(slot->y()[0], 17);
  EXPECT_EQ(slot->y()[1], 16);
  EXPECT_EQ(slot->y()[2], 17);
  EXPECT_EQ(slot->y()[3], 16);
}

TEST(ConvertI420, EdgeColumnAndRowFeedTwoOutputs) {
  // 1001 x 601 grows to 1002 x 602: source column 0 and row 0 are repeated.
  Bgra src(1001, 601);
  src.fill(0, 0, 0);
  for (std::uint32_t x = 0; x < 1001; ++x) src.set(x, 0, 255, 255, 255);
  for (std::uint32_t y = 0; y < 601; ++y) src.set(0, y, 255, 255, 255);
  std::optional<I420Frame> slot;
  ASSERT_TRUE(convert_bgra_to_i420(slot, 5000, 5000, src.frame()));
  const I420Frame& f = *slot;
  ASSERT_EQ(f.width, 1002u);
  ASSERT_EQ(f.height, 602u);
  auto y_at = [&](std::uint32_t x, std::uint32_t y) { return int(f.y()[y * f.width + x]); };
  EXPECT_EQ(y_at(0, 1), 235);
  EXPECT_EQ(y_at(1, 1), 235);
  EXPECT_EQ(y_at(5, 0), 235);
  EXPECT_EQ(y_at(5, 1), 235);
  EXPECT_EQ(y_at(2, 2), 16);
  EXPECT_EQ(y_at(1001, 601), 16);
}

TEST(ConvertI420, UnusableFramesAreRefusedAfterTheSlotIsSized) {
  Bgra good(8, 4, 8);
  good.fill(255, 255, 255);
  struct Case {
    const char* name;
    MemoryFrame frame;
  };
  MemoryFrame short_stride = good.frame();
  short_stride.stride = 4 * 8 - 1;
  MemoryFrame one_byte_short = good.frame();
  one_byte_short.length = 3 * good.stride + 4 * 8 - 1;
  MemoryFrame zero_width = good.frame();
  zero_width.width = 0;
  const Case cases[] = {{"stride", short_stride}, {"length", one_byte_short}, {"width", zero_width}};
  for (const auto& c : cases) {
    std::optional<I420Frame> slot;
    EXPECT_FALSE(convert_bgra_to_i420(slot, 1920, 1080, c.frame)) << c.name;
    ASSERT_TRUE(slot.has_value()) << c.name;
    EXPECT_EQ(slot->y()[0], 16) << c.name;
    EXPECT_EQ(slot->u()[0], 128) << c.name;
  }
  // The exact length (no padding after the last row) is enough.
  MemoryFrame exact = good.frame();
  exact.length = 3 * good.stride + 4 * 8;
  std::optional<I420Frame> slot;
  EXPECT_TRUE(convert_bgra_to_i420(slot, 1920, 1080, exact));
  EXPECT_EQ(slot->y()[0], 235);
  // A refused frame of the same size leaves the previous picture in place.
  EXPECT_FALSE(convert_bgra_to_i420(slot, 1920, 1080, short_stride));
  EXPECT_EQ(slot->y()[0], 235);
}

TEST(ConvertI420, SlotIsReusedWhileTheSizeStays) {
  Bgra src(64, 32);
  src.fill(10, 20, 30);
  std::optional<I420Frame> slot;
  ASSERT_TRUE(convert_bgra_to_i420(slot, 1920, 1080, src.frame()));
  const std::uint8_t* before = slot->data.data();
  ASSERT_TRUE(convert_bgra_to_i420(slot, 1920, 1080, src.frame()));
  EXPECT_EQ(slot->data.data(), before);
  ASSERT_TRUE(convert_bgra_to_i420(slot, 32, 32, src.frame()));
  EXPECT_EQ(slot->width, 32u);
  EXPECT_EQ(slot->height, 16u);
}

// The formulas sample by sample, for an unscaled picture of random pixels.
TEST(ConvertI420, UnscaledPicturesFollowTheFormulas) {
  std::mt19937 rng(3);
  Bgra src(18, 6, 4);
  for (auto& b : src.bytes) b = static_cast<std::uint8_t>(rng());
  std::optional<I420Frame> slot;
  ASSERT_TRUE(convert_bgra_to_i420(slot, 1920, 1080, src.frame()));
  ASSERT_EQ(slot->width, 18u);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return int(src.bytes[y * src.stride + 4 * x + c]);  // 0 blue, 1 green, 2 red
  };
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 18; ++x) {
      int want = ((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16;
      EXPECT_EQ(slot->y()[y * 18 + x], want) << x << "," << y;
    }
  }
  for (std::uint32_t k = 0; k < 3; ++k) {
    for (std::uint32_t c = 0; c < 9; ++c) {
      int s[3] = {};
      for (int ch = 0; ch < 3; ++ch) {
        s[ch] = (px(2 * c, 2 * k, ch) + px(2 * c + 1, 2 * k, ch) + px(2 * c, 2 * k + 1, ch) +
                 px(2 * c + 1, 2 * k + 1, ch) + 2) >> 2;
      }
      int u = std::clamp((-26 * s[2] - 87 * s[1] + 112 * s[0] + 128) >> 8, -112, 112) + 128;
      int v = std::clamp((112 * s[2] - 102 * s[1] - 10 * s[0] + 128) >> 8, -112, 112) + 128;
      EXPECT_EQ(slot->u()[k * 9 + c], u) << c << "," << k;
      EXPECT_EQ(slot->v()[k * 9 + c], v) << c << "," << k;
    }
  }
}

TEST(ConvertI420, ParallelRowsMatchOneWorker) {
  std::mt19937 rng(7);
  Bgra src(1366, 772, 12);
  for (auto& b : src.bytes) b = static_cast<std::uint8_t>(rng());
  WorkerPool one(1);
  WorkerPool many(7);
  for (auto [bw, bh] : {std::pair{1280u, 720u}, std::pair{4000u, 4000u}, std::pair{300u, 200u},
                          std::pair{1366u, 771u}}) {
    std::optional<I420Frame> a, b;
    ASSERT_TRUE(convert_bgra_to_i420(a, bw, bh, src.frame(), &one));
    ASSERT_TRUE(convert_bgra_to_i420(b, bw, bh, src.frame(), &many));
    EXPECT_EQ(a->data, b->data) << bw << "x" << bh;
  }
}

// Every index runs exactly once, in chunks no smaller than the grain unless
// the whole range is, with the caller alone or helped; and a loop started
// from inside a chunk finishes too.
TEST(WorkerPool, ParallelForCoversEveryIndexOnceInChunksOfTheGrain) {
  struct Case {
    std::size_t count, grain;
  };
  const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 8}, {17, 1}, {540, 8}, {1000, 3}, {64, 1000}, {5, 0}};
  for (std::size_t threads : {1u, 3u, 8u}) {
    WorkerPool pool(threads);
    for (const Case& c : cases) {
      std::vector<std::atomic<int>> runs(c.count);
      std::atomic<std::size_t> smallest{c.count}, chunks{0};
      pool.parallel_for(c.count, c.grain, [&](std::size_t first, std::size_t last) {
        ASSERT_LT(first, last);
        ASSERT_LE(last, c.count);
        for (std::size_t i = first; i < last; ++i) runs[i].fetch_add(1);
        ++chunks;
        std::size_t seen = smallest.load();
        while (last - first < seen && !smallest.compare_exchange_weak(seen, last - first)) {
        }
      });
      const std::string at = std::to_string(threads) + " threads, " + std::to_string(c.count) + " by " +
                             std::to_string(c.grain);
      for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i << ", " << at;
      if (c.count == 0) continue;
      EXPECT_GE(smallest.load(), std::min(std::max<std::size_t>(c.grain, 1), c.count)) << at;
      EXPECT_LE(chunks.load(), 4 * (threads + 1)) << at;
    }
    std::atomic<std::size_t> inner{0};
    pool.parallel_for(16, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i)
        pool.parallel_for(10, 1, [&](std::size_t a, std::size_t b) { inner += b - a; });
    });
    EXPECT_EQ(inner.load(), 160u) << threads << " threads, loops within loops";
  }
}

// A thread allowed on one processor runs the whole loop itself: a helper
// could only take turns with it there.
TEST(WorkerPool, OneUsableProcessorRunsTheLoopOnTheCaller) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  WorkerPool pool(4);
  std::mutex m;
  std::set<std::thread::id> ran_on;
  std::size_t rows = 0;
  pool.parallel_for(540, 8, [&](std::size_t first, std::size_t last) {
    std::lock_guard l(m);
    ran_on.insert(std::this_thread::get_id());
    rows += last - first;
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(rows, 540u);
  EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace orvanta::capture
