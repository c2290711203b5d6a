#include "capture/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/worker_pool.hpp"

namespace orvanta::capture {

I420Frame I420Frame::black(std::uint32_t width, std::uint32_t height) {
  I420Frame f;
  f.width = width;
  f.height = height;
  std::size_t luma = std::size_t{width} * height;
  std::size_t chroma = std::size_t{width / 2} * (height / 2);
  f.data.assign(luma + 2 * chroma, 128);
  std::fill_n(f.data.begin(), luma, std::uint8_t{16});
  return f;
}

namespace {

std::uint32_t fit_side(std::uint32_t side, double s) {
  double half = std::round(static_cast<double>(side) * s / 2.0);  // halves away from zero
  half = std::clamp(half, 0.0, 4294967295.0);
  double out = 2.0 * half;
  if (out > 4294967295.0) out = 4294967294.0;
  auto v = static_cast<std::uint32_t>(out);
  return v < 2 ? 2 : v;
}

struct Rgb {
  std::uint32_t r, g, b;
};

// Averages of one output row over its source rows, for every output column.
void average_row(const MemoryFrame& f, std::pair<std::uint32_t, std::uint32_t> rows,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cols, Rgb* out) {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    auto [x0, x1] = cols[i];
    // 64-bit sums: a box may hold millions of pixels when a huge picture
    // shrinks to a tiny bound.
    std::uint64_t r = 0, g = 0, b = 0;
    for (std::uint32_t y = rows.first; y < rows.second; ++y) {
      const std::uint8_t* p = f.bytes + std::size_t{y} * f.stride + 4 * std::size_t{x0};
      for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
        b += p[0];
        g += p[1];
        r += p[2];
      }
    }
    const std::uint64_t n = std::uint64_t{rows.second - rows.first} * (x1 - x0);
    out[i] = Rgb{static_cast<std::uint32_t>((r + n / 2) / n), static_cast<std::uint32_t>((g + n / 2) / n),
                 static_cast<std::uint32_t>((b + n / 2) / n)};
  }
}

// Rows whose boxes are single pixels are copied without averaging.
void average_row_fast(const MemoryFrame& f, std::pair<std::uint32_t, std::uint32_t> rows,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cols, Rgb* out) {
  if (rows.second - rows.first == 1) {
    bool identity = true;
    for (std::size_t i = 0; i < cols.size() && identity; ++i) identity = cols[i].second - cols[i].first == 1;
    if (identity) {
      const std::uint8_t* line = f.bytes + std::size_t{rows.first} * f.stride;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::uint8_t* p = line + 4 * std::size_t{cols[i].first};
        out[i] = Rgb{p[2], p[1], p[0]};
      }
      return;
    }
  }
  average_row(f, rows, cols, out);
}

inline std::uint8_t luma(const Rgb& c) {
  return static_cast<std::uint8_t>(((47 * c.r + 157 * c.g + 16 * c.b + 128) >> 8) + 16);
}

inline std::uint8_t chroma(int v) { return static_cast<std::uint8_t>(std::clamp(v, -112, 112) + 128); }

// The same arithmetic for an unscaled pair of rows, without the box step.
// Pixels are read as whole 32-bit words so the loops vectorise without
// de-interleaving; the AVX2 clone runs where the processor has it.
inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian: blue in the low byte
}

__attribute__((target_clones("avx2", "default")))
void convert_unscaled_pair(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1,
                           std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                           std::uint8_t* __restrict u, std::uint8_t* __restrict v,
                           std::uint32_t width) {
  // Luma sums stay below 2^16, so 16-bit lanes hold them.
  auto luma_row = [width](const std::uint8_t* __restrict s, std::uint8_t* __restrict y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = load_pixel(s + 4 * x);
      const auto b = static_cast<std::uint16_t>(p & 0xFF);
      const auto g = static_cast<std::uint16_t>((p >> 8) & 0xFF);
      const auto r = static_cast<std::uint16_t>((p >> 16) & 0xFF);
      const auto sum = static_cast<std::uint16_t>(47 * r + 157 * g + 16 * b + 128);
      y[x] = static_cast<std::uint8_t>((sum >> 8) + 16);
    }
  };
  luma_row(s0, y0);
  luma_row(s1, y1);
  constexpr std::uint64_t kMask = 0x00FF00FF00FF00FFull;
  for (std::uint32_t c = 0; c < width / 2; ++c) {
    std::uint64_t q0, q1;
    std::memcpy(&q0, s0 + 8 * c, 8);
    std::memcpy(&q1, s1 + 8 * c, 8);
    // 16-bit lanes: blue, red of the left pixel, blue, red of the right one,
    // each summed over both rows; then green (and the ignored byte) likewise.
    const std::uint64_t br = (q0 & kMask) + (q1 & kMask);
    const std::uint64_t ga = ((q0 >> 8) & kMask) + ((q1 >> 8) & kMask);
    const int b4 = static_cast<int>(((br & 0xFFFF) + ((br >> 32) & 0xFFFF) + 2) >> 2);
    const int r4 = static_cast<int>((((br >> 16) & 0xFFFF) + ((br >> 48) & 0xFFFF) + 2) >> 2);
    const int g4 = static_cast<int>(((ga & 0xFFFF) + ((ga >> 32) & 0xFFFF) + 2) >> 2);
    const int uu = (-26 * r4 - 87 * g4 + 112 * b4 + 128) >> 8;
    const int vv = (112 * r4 - 102 * g4 - 10 * b4 + 128) >> 8;
    u[c] = static_cast<std::uint8_t>(std::clamp(uu, -112, 112) + 128);
    v[c] = static_cast<std::uint8_t>(std::clamp(vv, -112, 112) + 128);
  }
}

}  // namespace

Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound_width,
              std::uint32_t bound_height) {
  double s = std::min({static_cast<double>(bound_width) / std::max(width, 1u),
                       static_cast<double>(bound_height) / std::max(height, 1u), 1.0});
  return Size{fit_side(width, s), fit_side(height, s)};
}

bool frame_usable(const MemoryFrame& f) {
  if (f.width == 0 || f.height == 0 || f.bytes == nullptr) return false;
  std::uint64_t row = 4 * std::uint64_t{f.width};
  if (f.stride < row) return false;
  return f.length >= std::uint64_t{f.height - 1} * f.stride + row;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> box_ranges(std::uint32_t source,
                                                                  std::uint32_t output) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> r(output);
  for (std::uint32_t i = 0; i < output; ++i) {
    std::uint64_t lo = std::uint64_t{i} * source / output;
    std::uint64_t hi = std::uint64_t{i + 1} * source / output;
    std::uint64_t x0 = std::min<std::uint64_t>(lo, source - 1);
    std::uint64_t x1 = std::min<std::uint64_t>(std::max(hi, lo + 1), source);
    r[i] = {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1)};
  }
  return r;
}

bool convert_bgra_to_i420(std::optional<I420Frame>& slot, std::uint32_t bound_width,
                          std::uint32_t bound_height, const MemoryFrame& frame, WorkerPool* pool) {
  Size out = fit_size(frame.width, frame.height, bound_width, bound_height);
  if (!slot || slot->width != out.width || slot->height != out.height) {
    slot = I420Frame::black(out.width, out.height);
  }
  if (!frame_usable(frame)) return false;

  const auto cols = box_ranges(frame.width, out.width);
  const auto rows = box_ranges(frame.height, out.height);
  I420Frame& dst = *slot;
  const std::uint32_t ow = out.width;
  const std::uint32_t cw = ow / 2;

  const bool unscaled = out.width == frame.width && out.height == frame.height;
  auto unit = [&](std::size_t first, std::size_t last) {
    if (unscaled) {
      for (std::size_t k = first; k < last; ++k) {
        const std::uint8_t* s0 = frame.bytes + (2 * k) * std::size_t{frame.stride};
        std::uint8_t* y0 = dst.y() + (2 * k) * std::size_t{ow};
        convert_unscaled_pair(s0, s0 + frame.stride, y0, y0 + ow, dst.u() + k * std::size_t{cw},
                              dst.v() + k * std::size_t{cw}, ow);
      }
      return;
    }
    std::vector<Rgb> top(ow), bottom(ow);
    for (std::size_t k = first; k < last; ++k) {
      average_row_fast(frame, rows[2 * k], cols, top.data());
      average_row_fast(frame, rows[2 * k + 1], cols, bottom.data());
      std::uint8_t* y0 = dst.y() + (2 * k) * std::size_t{ow};
      std::uint8_t* y1 = y0 + ow;
      for (std::uint32_t x = 0; x < ow; ++x) {
        y0[x] = luma(top[x]);
        y1[x] = luma(bottom[x]);
      }
      std::uint8_t* u = dst.u() + k * std::size_t{cw};
      std::uint8_t* v = dst.v() + k * std::size_t{cw};
      for (std::uint32_t c = 0; c < cw; ++c) {
        const Rgb& a = top[2 * c];
        const Rgb& b = top[2 * c + 1];
        const Rgb& d = bottom[2 * c];
        const Rgb& e = bottom[2 * c + 1];
        int r4 = static_cast<int>((a.r + b.r + d.r + e.r + 2) >> 2);
        int g4 = static_cast<int>((a.g + b.g + d.g + e.g + 2) >> 2);
        int b4 = static_cast<int>((a.b + b.b + d.b + e.b + 2) >> 2);
        // >> on a negative int is an arithmetic shift in C++20.
        u[c] = chroma((-26 * r4 - 87 * g4 + 112 * b4 + 128) >> 8);
        v[c] = chroma((112 * r4 - 102 * g4 - 10 * b4 + 128) >> 8);
      }
    }
  };
  WorkerPool& p = pool ? *pool : WorkerPool::shared();
  p.parallel_for(out.height / 2, 8, unit);
  return true;
}

std::vector<std::uint8_t> scale_bgra_to_rgb(const MemoryFrame& frame, Size out) {
  const auto cols = box_ranges(frame.width, out.width);
  const auto rows = box_ranges(frame.height, out.height);
  std::vector<std::uint8_t> rgb(std::size_t{out.width} * out.height * 3);
  std::vector<Rgb> line(out.width);
  for (std::uint32_t j = 0; j < out.height; ++j) {
    average_row_fast(frame, rows[j], cols, line.data());
    std::uint8_t* o = rgb.data() + std::size_t{j} * out.width * 3;
    for (const Rgb& c : line) {
      *o++ = static_cast<std::uint8_t>(c.r);
      *o++ = static_cast<std::uint8_t>(c.g);
      *o++ = static_cast<std::uint8_t>(c.b);
    }
  }
  return rgb;
}

}  // namespace orvanta::capture
