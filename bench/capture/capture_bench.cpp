// The 1080p picture path: BGRA to I420 against libyuv on the same buffers,
// JPEG thumbnails for the source picker, and software H.264 encoding of
// screen-like content. The pairs at the end (bench/paired.hpp) hold our
// conversion and thumbnails against libyuv and TurboJPEG in alternation:
//   taskset -c 5 build/bin/capture_bench --benchmark_filter='^(I420|Thumbnail)'
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <random>

#include "bench/paired.hpp"
#include "capture/frame.hpp"
#include "capture/i420_rows.hpp"
#include "capture/jpeg.hpp"
#include "capture/screen_encoder.hpp"
#include "capture/worker_pool.hpp"

namespace orvanta::capture {
namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

std::vector<std::uint8_t> screen_like_bgra(std::uint32_t w = kW, std::uint32_t h = kH) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      bool text = (y / 20) % 3 == 0 && rng() % 4 == 0;
      p[0] = text ? 20 : static_cast<std::uint8_t>(180 + x / 64);
      p[1] = text ? 20 : static_cast<std::uint8_t>(200 - y / 32);
      p[2] = text ? 20 : 230;
      p[3] = 255;
    }
  }
  return px;
}

// Arguments: worker threads, bound width, bound height (1080p unscaled, or
// scaled down to 720p, the common share bound), and the row kernel of the
// unscaled path: 0 scalar, 1 SSSE3, 2 AVX2, 3 the fastest the processor runs.
void BM_ConvertBgraToI420_1080p(benchmark::State& state) {
  auto px = screen_like_bgra();
  MemoryFrame frame{px.data(), px.size(), kW, kH, kW * 4};
  WorkerPool pool(static_cast<std::size_t>(state.range(0)));
  const auto bw = static_cast<std::uint32_t>(state.range(1));
  const auto bh = static_cast<std::uint32_t>(state.range(2));
  std::optional<RowKernel> kernel;
  if (state.range(3) < 3) kernel = static_cast<RowKernel>(state.range(3));
  if (kernel && !row_kernel_supported(*kernel)) {
    state.SkipWithError("the processor lacks this kernel");
    return;
  }
  force_row_kernel(kernel);
  std::optional<I420Frame> slot;
  for (auto _ : state) {
    convert_bgra_to_i420(slot, bw, bh, frame, &pool);
    benchmark::DoNotOptimize(slot->data.data());
  }
  force_row_kernel(std::nullopt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertBgraToI420_1080p)
    ->ArgNames({"threads", "bound_w", "bound_h", "kernel"})
    ->Args({1, kW, kH, 0})
    ->Args({1, kW, kH, 1})
    ->Args({1, kW, kH, 3})
    ->Args({2, kW, kH, 3})
    ->Args({4, kW, kH, 3})
    ->Args({1, 1280, 720, 3})
    ->Args({4, 1280, 720, 3})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// libyuv's single-threaded SIMD conversion (BT.601 coefficients) as the yardstick.
void BM_LibyuvARGBToI420_1080p(benchmark::State& state) {
  auto px = screen_like_bgra();
  I420Frame out = I420Frame::black(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, out.y(), kW, out.u(), kW / 2, out.v(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibyuvARGBToI420_1080p)->UseRealTime();

// Frames per second of OpenH264 on 1080p screen content, fed from one thread.
void BM_OpenH264Encode_1080p(benchmark::State& state) {
  auto px = screen_like_bgra();
  std::vector<I420Frame> frames;
  for (int t = 0; t < 8; ++t) {
    // Scroll the picture a little so every frame has changes to encode.
    std::rotate(px.begin(), px.begin() + std::size_t{kW} * 4 * 8, px.end());
    MemoryFrame f{px.data(), px.size(), kW, kH, kW * 4};
    std::optional<I420Frame> slot;
    convert_bgra_to_i420(slot, kW, kH, f);
    frames.push_back(std::move(*slot));
  }
  ScreenEncoder enc(30, 6'000'000);
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto r = enc.encode_cpu_frame(frames[n % frames.size()], false, {0, n * 33'000'000u % 1'000'000'000u});
    benchmark::DoNotOptimize(r);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenH264Encode_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our 1080p conversion on one worker against libyuv's ARGBToI420 on the same
// frame. libyuv has no BT.709 form of it; its BT.601 coefficients cost the same.
// Pinned to one core, the pool adds no helper there, so the conversion runs
// on the calling thread alone, as libyuv's does.
void i420_pair(bench::Pairs& pairs) {
  pairs.add(
      "I420 1080p (anchor: libyuv ARGBToI420)",
      [](benchmark::State& state) {
        auto px = screen_like_bgra();
        I420Frame out = I420Frame::black(kW, kH);
        for (auto _ : state) {
          libyuv::ARGBToI420(px.data(), kW * 4, out.y(), kW, out.u(), kW / 2, out.v(), kW / 2, kW, kH);
          benchmark::DoNotOptimize(out.data.data());
        }
      },
      [](benchmark::State& state) {
        auto px = screen_like_bgra();
        MemoryFrame frame{px.data(), px.size(), kW, kH, kW * 4};
        WorkerPool pool(1);
        std::optional<I420Frame> slot;
        for (auto _ : state) {
          convert_bgra_to_i420(slot, kW, kH, frame, &pool);
          benchmark::DoNotOptimize(slot->data.data());
        }
      });
}

// A picker thumbnail (400 x 225, quality 75, no chroma subsampling) of a
// 1080p and a 2160p screen against two anchors, each with one TurboJPEG
// handle kept and TurboJPEG reading the scaled BGRA directly:
// - libyuv's ARGBScale asked for a box filter: for ARGB it has none and
//   interpolates between two source rows and columns, so from 2160p it reads
//   about a fifth of the rows and text comes out aliased;
// - libyuv's box filter for one plane (ScalePlane), run over the same bytes
//   as a plane four times as wide: every source byte read once, as our box
//   filter does. The bytes it makes are no picture (channels mix); it gives
//   the cost of a true box filter.
void thumbnail_pair(bench::Pairs& pairs, std::uint32_t w, std::uint32_t h, bool plane_box) {
  constexpr std::uint32_t tw = 400, th = 225;
  const std::string name = "Thumbnail from " + std::to_string(h) + "p (anchor: libyuv " +
                           (plane_box ? "plane box filter" : "ARGBScale") + " + TurboJPEG)";
  pairs.add(
      name,
      [w, h, plane_box](benchmark::State& state) {
        auto px = screen_like_bgra(w, h);
        std::vector<std::uint8_t> scaled(std::size_t{tw} * th * 4);
        std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
        for (auto _ : state) {
          if (plane_box) {
            libyuv::ScalePlane(px.data(), static_cast<int>(w * 4), static_cast<int>(w * 4), static_cast<int>(h),
                               scaled.data(), tw * 4, tw * 4, th, libyuv::kFilterBox);
          } else {
            libyuv::ARGBScale(px.data(), static_cast<int>(w * 4), static_cast<int>(w), static_cast<int>(h),
                              scaled.data(), tw * 4, tw, th, libyuv::kFilterBox);
          }
          unsigned char* jpeg = nullptr;
          unsigned long size = 0;
          tjCompress2(tj.get(), scaled.data(), tw, 0, th, TJPF_BGRX, &jpeg, &size, TJSAMP_444, 75, 0);
          benchmark::DoNotOptimize(size);
          tjFree(jpeg);
        }
      },
      [w, h](benchmark::State& state) {
        auto px = screen_like_bgra(w, h);
        MemoryFrame frame{px.data(), px.size(), w, h, w * 4};
        for (auto _ : state) {
          auto jpeg = encode_jpeg_thumbnail(frame, tw, th);
          if (!jpeg) state.SkipWithError("no thumbnail");
          benchmark::DoNotOptimize(jpeg);
        }
      });
}

}  // namespace
}  // namespace orvanta::capture

int main(int argc, char** argv) {
  orvanta::bench::Pairs pairs;
  orvanta::capture::i420_pair(pairs);
  for (bool plane_box : {false, true}) {
    orvanta::capture::thumbnail_pair(pairs, 1920, 1080, plane_box);
    orvanta::capture::thumbnail_pair(pairs, 3840, 2160, plane_box);
  }
  return pairs.run(argc, argv);
}
