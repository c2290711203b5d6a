// CPU of a 1080p30 screen share: every picture paced, converted and encoded
// by the share's frame sink, with content that changes in every frame; and,
// when a display is at hand, the same share fed by the X11 monitor capture.
// The figure that matters is process CPU (all threads, the conversion's
// worker pool included) per second of video, reported as "cores".
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/share.hpp"
#include "capture/sources.hpp"

namespace orvanta::capture {
namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kFps = 30;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A desktop with a text-like area that scrolls by one line a frame and a
// moving block, so that the encoder never sees a still picture.
void paint(std::vector<std::uint8_t>& px, std::uint32_t frame) {
  for (std::uint32_t y = 0; y < kH; ++y) {
    std::uint8_t* row = px.data() + std::size_t{y} * kW * 4;
    bool text_row = ((y + frame * 3) / 18) % 2 == 0;
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = row + std::size_t{x} * 4;
      bool glyph = text_row && x > 200 && x < 1500 && ((x * 7 + (y + frame * 3) * 13) % 11) < 4;
      bool block = x >= (frame * 16) % kW && x < (frame * 16) % kW + 200 && y >= 700 && y < 900;
      p[0] = glyph ? 30 : block ? 40 : static_cast<std::uint8_t>(240 - y / 8);
      p[1] = glyph ? 30 : block ? 160 : 240;
      p[2] = glyph ? 30 : block ? 220 : static_cast<std::uint8_t>(230 + x / 128);
      p[3] = 255;
    }
  }
}

void BM_Share1080p30_FrameSink(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 60;  // two seconds of pictures, painted up front
  std::vector<std::vector<std::uint8_t>> pictures(
      kFrames, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4));
  for (std::uint32_t i = 0; i < kFrames; ++i) paint(pictures[i], i);
  ShareCore core;
  core.pipeline.encoder = std::make_unique<ScreenEncoder>(kFps, 4'000'000);
  std::size_t bytes = 0;
  core.pipeline.on_frame = [&](EncodedFrame&& f) {
    bytes += f.payload.size();
    return true;
  };
  core.pipeline.start = Clock::now();
  core.pipeline.target_width = kW;
  core.pipeline.target_height = kH;
  core.pipeline.fps = kFps;
  auto t = core.pipeline.start;
  std::uint32_t n = 0;
  double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const auto& px = pictures[n % kFrames];
    MemoryFrame frame{px.data(), px.size(), kW, kH, kW * 4};
    t += std::chrono::nanoseconds(1'000'000'000 / kFps);
    on_share_frame(core, frame, t);
    ++n;
  }
  double cpu = process_cpu_seconds() - cpu0;
  state.counters["cores"] = cpu / static_cast<double>(n) * kFps;
  state.counters["kbit/s"] =
      static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(n) / kFps);
}
BENCHMARK(BM_Share1080p30_FrameSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

// The real capture of the display's first monitor feeding a share; skipped
// without a display. The encoder's set-up and first keyframe fall into a
// second of warm-up; the figures are those of the five seconds after it.
// Under load the capture may deliver fewer than 30 frames a second, so the
// CPU of one frame is also given scaled to 30 frames a second.
void BM_Share1080p30_X11Monitor(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  constexpr double kSeconds = 5.0;
  for (auto _ : state) {
    std::atomic<std::size_t> frames{0};
    SourceId monitor{SourceKind::monitor, 0};
    if (auto sources = list_screen_sources(); sources && !sources->empty()) {
      monitor = sources->front().id;  // monitors come first
    }
    auto share = start_share(
        monitor, {kW, kH, kFps, 4'000'000}, std::make_unique<ScreenEncoder>(kFps, 4'000'000),
        [&](EncodedFrame&&) {
          ++frames;
          return true;
        },
        [](const std::optional<CaptureError>&) {});
    if (!share) {
      state.SkipWithError(display_text(share.error()).c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = process_cpu_seconds();
    const std::size_t frames0 = frames.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu = process_cpu_seconds() - cpu0;
    const auto counted = static_cast<double>(frames.load() - frames0);
    share->stop();
    state.counters["cores"] = cpu / kSeconds;
    state.counters["fps"] = counted / kSeconds;
    state.counters["cores_at_30fps"] = counted > 0 ? cpu / counted * kFps : 0.0;
  }
}
BENCHMARK(BM_Share1080p30_X11Monitor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace orvanta::capture

BENCHMARK_MAIN();
