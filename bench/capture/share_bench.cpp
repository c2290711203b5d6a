// CPU of a 1080p30 screen share: every picture paced, converted and encoded
// by the share's frame sink, with synthetic content that changes in every
// frame and with real windows of text scrolling; and, when a display is at
// hand, the same share fed by the X11 monitor capture. The figure that
// matters is process CPU (all threads, the conversion's worker pool
// included) per second of video, reported as "cores".
//
// The README's row: the recorded windows (screens/, made by
// record_scrolling_text) scroll 300 rows a second, code and prose.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/annexb.hpp"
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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How far the decoded pictures are from what the encoder was given: the mean
// and the lowest PSNR of the luma over the access units, decoded by
// OpenH264's decoder. `input(n)` is the I420 picture of frame n.
template <class Input>
void report_quality(benchmark::State& state, const std::vector<std::pair<std::uint32_t, Bytes>>& units,
                    Input input) {
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || dec == nullptr) return;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  double sum = 0, lowest = 1e9;
  int count = 0;
  if (dec->Initialize(&param) == 0) {
    for (const auto& [n, unit] : units) {
      unsigned char* planes[3] = {};
      SBufferInfo info{};
      dec->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
      if (info.iBufferStatus != 1) continue;
      const I420Frame& in = input(n);
      const int stride = info.UsrData.sSystemBuffer.iStride[0];
      double se = 0;
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          const double d = double(planes[0][std::size_t(y) * stride + x]) - in.y()[std::size_t{y} * kW + x];
          se += d * d;
        }
      }
      const double psnr = se == 0 ? 100.0 : 10 * std::log10(255.0 * 255.0 * kW * kH / se);
      sum += psnr;
      lowest = std::min(lowest, psnr);
      ++count;
    }
    dec->Uninitialize();
  }
  WelsDestroyDecoder(dec);
  if (count == 0) return;
  state.counters["psnr_y"] = sum / count;
  state.counters["psnr_y_min"] = lowest;
}

// A share's frame sink at 1080p30 and 4 Mbit/s fed the kW x kH pictures
// `next` gives for frame n (the CPU `next` takes is not counted). With
// `quality`, the first `kQualityFrames` access units are kept and, after
// the measurement, compared with their pictures.
constexpr std::uint32_t kQualityFrames = 300;
template <class Next>
void run_share(benchmark::State& state, Next next, bool quality = false) {
  ShareCore core;
  core.pipeline.encoder = std::make_unique<ScreenEncoder>(kFps, 4'000'000);
  std::size_t bytes = 0;
  std::uint32_t n = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> units;
  core.pipeline.on_frame = [&](EncodedFrame&& f) {
    bytes += f.payload.size();
    if (quality && n < kQualityFrames) units.emplace_back(n, std::move(f.payload));
    return true;
  };
  core.pipeline.start = Clock::now();
  core.pipeline.target_width = kW;
  core.pipeline.target_height = kH;
  core.pipeline.fps = kFps;
  auto t = core.pipeline.start;
  double making = 0;
  double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const double m0 = thread_cpu_seconds();
    const std::uint8_t* px = next(n);
    making += thread_cpu_seconds() - m0;
    MemoryFrame frame{px, std::size_t{kW} * kH * 4, kW, kH, kW * 4};
    t += std::chrono::nanoseconds(1'000'000'000 / kFps);
    on_share_frame(core, frame, t);
    ++n;
  }
  double cpu = process_cpu_seconds() - cpu0 - making;
  state.counters["cores"] = cpu / static_cast<double>(n) * kFps;
  state.counters["kbit/s"] =
      static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(n) / kFps);
  if (!quality) return;
  std::optional<I420Frame> picture;
  report_quality(state, units, [&](std::uint32_t i) -> const I420Frame& {
    const std::uint8_t* px = next(i);
    convert_bgra_to_i420(picture, kW, kH, MemoryFrame{px, std::size_t{kW} * kH * 4, kW, kH, kW * 4});
    return *picture;
  });
}

void BM_Share1080p30_FrameSink(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 60;  // two seconds of pictures, painted up front
  std::vector<std::vector<std::uint8_t>> pictures(
      kFrames, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4));
  for (std::uint32_t i = 0; i < kFrames; ++i) paint(pictures[i], i);
  run_share(state, [&](std::uint32_t n) { return pictures[n % kFrames].data(); });
}
BENCHMARK(BM_Share1080p30_FrameSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

// A recording of record_scrolling_text: the whole screen, and its text area
// one page further down.
struct ScrollingText {
  std::vector<std::uint8_t> screen;  // BGRA, kW x kH
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // the text area
  std::vector<std::uint8_t> pages;  // BGRA rows of the text area, two pages
};

bool load_png(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
              std::size_t stride) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pb) return false;
  const bool fits = gdk_pixbuf_get_width(pb) == static_cast<int>(width) &&
                    gdk_pixbuf_get_height(pb) == static_cast<int>(height) && gdk_pixbuf_get_bits_per_sample(pb) == 8;
  if (fits) {
    const int channels = gdk_pixbuf_get_n_channels(pb);
    const int rowstride = gdk_pixbuf_get_rowstride(pb);
    const guchar* src = gdk_pixbuf_read_pixels(pb);
    for (std::uint32_t j = 0; j < height; ++j) {
      const guchar* s = src + std::size_t{j} * rowstride;
      std::uint8_t* d = bgra + j * stride;
      for (std::uint32_t i = 0; i < width; ++i, s += channels, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
  }
  g_object_unref(pb);
  return fits;
}

std::optional<ScrollingText> load_recording(const std::string& name) {
  const std::string dir = std::string(ORVANTA_SOURCE_DIR) + "/bench/capture/screens/" + name;
  ScrollingText r;
  if (!(std::ifstream(dir + "/area.txt") >> r.x >> r.y >> r.width >> r.height)) return std::nullopt;
  if (r.x + r.width > kW || r.y + r.height > kH) return std::nullopt;
  r.screen.resize(std::size_t{kW} * kH * 4);
  r.pages.resize(std::size_t{r.width} * r.height * 4 * 2);
  const std::size_t row = std::size_t{r.width} * 4;
  if (!load_png(dir + "/screen.png", kW, kH, r.screen.data(), std::size_t{kW} * 4) ||
      !load_png(dir + "/next.png", r.width, r.height, r.pages.data() + row * r.height, row)) {
    return std::nullopt;
  }
  for (std::uint32_t j = 0; j < r.height; ++j) {
    std::memcpy(r.pages.data() + j * row, r.screen.data() + (std::size_t{r.y} + j) * kW * 4 + std::size_t{r.x} * 4, row);
  }
  return r;
}

// The text area scrolled down `offset` rows (0 to one page).
void show_scrolled(const ScrollingText& r, std::uint32_t offset, std::vector<std::uint8_t>& px) {
  const std::size_t row = std::size_t{r.width} * 4;
  for (std::uint32_t j = 0; j < r.height; ++j) {
    std::memcpy(px.data() + (std::size_t{r.y} + j) * kW * 4 + std::size_t{r.x} * 4,
                r.pages.data() + (std::size_t{offset} + j) * row, row);
  }
}

// Real windows of text (recorded under Xvfb: source code in a monospace font,
// and prose), scrolled at a steady 10 rows a frame (300 a second) down one
// page and back up, as when reading along; argument 0 the code, 1 the prose.
// Besides the CPU, the luma PSNR of the decoded pictures (psnr_y, and the
// worst picture's psnr_y_min).
void BM_Share1080p30_ScrollingText(benchmark::State& state) {
  const char* name = state.range(0) == 0 ? "code" : "prose";
  auto rec = load_recording(name);
  if (!rec) {
    state.SkipWithError("recording missing or unreadable");
    return;
  }
  state.SetLabel(name);
  std::vector<std::uint8_t> px = rec->screen;
  const std::uint32_t turn = rec->height / 10;
  run_share(
      state,
      [&](std::uint32_t n) {
        const std::uint32_t step = n % (2 * turn);
        show_scrolled(*rec, 10 * (step < turn ? step : 2 * turn - step), px);
        return px.data();
      },
      true);
}
BENCHMARK(BM_Share1080p30_ScrollingText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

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
