// The 1080p picture path: BGRA to I420 against libyuv on the same buffers,
// and software H.264 encoding of screen-like content.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <random>

#include "capture/frame.hpp"
#include "capture/i420_rows.hpp"
#include "capture/screen_encoder.hpp"
#include "capture/worker_pool.hpp"

namespace orvanta::capture {
namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

std::vector<std::uint8_t> screen_like_bgra() {
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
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

}  // namespace
}  // namespace orvanta::capture

BENCHMARK_MAIN();
