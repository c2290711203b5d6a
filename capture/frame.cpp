#include "capture/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/i420_rows.hpp"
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

// The box filter of one picture: the source range of every output column and
// row, and the column ratio when it is one the vector kernels average.
struct Boxes {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cols, rows;
  bool unit_cols = false;  // every column box one pixel wide
  std::optional<BoxRatio> ratio;
};

Boxes boxes_for(const MemoryFrame& f, Size out) {
  Boxes b;
  b.cols = box_ranges(f.width, out.width);
  b.rows = box_ranges(f.height, out.height);
  b.unit_cols = std::all_of(b.cols.begin(), b.cols.end(), [](auto c) { return c.second - c.first == 1; });
  if (std::uint64_t{f.width} == 2 * std::uint64_t{out.width}) {
    b.ratio = BoxRatio::two_to_one;
  } else if (out.width % 2 == 0 && 2 * std::uint64_t{f.width} == 3 * std::uint64_t{out.width}) {
    b.ratio = BoxRatio::three_to_two;
  }
  return b;
}

// Averages of output row j over its source rows, for every output column, as
// blue, green, red and a fourth byte that no reader uses.
void average_row(const MemoryFrame& f, const Boxes& boxes, std::uint32_t j, RowKernel kernel,
                 std::uint8_t* out) {
  const auto [y0, y1] = boxes.rows[j];
  const std::uint8_t* first = f.bytes + std::size_t{y0} * f.stride;
  if (y1 - y0 == 1 && boxes.unit_cols) {  // single pixels: copied
    for (std::size_t i = 0; i < boxes.cols.size(); ++i) {
      std::memcpy(out + 4 * i, first + 4 * std::size_t{boxes.cols[i].first}, 4);
    }
    return;
  }
  if (y1 - y0 <= 2 && boxes.ratio) {
    const std::uint8_t* last = f.bytes + std::size_t{y1 - 1} * f.stride;
    average_box_row(kernel, *boxes.ratio, first, last, out, static_cast<std::uint32_t>(boxes.cols.size()));
    return;
  }
  for (std::size_t i = 0; i < boxes.cols.size(); ++i) {
    auto [x0, x1] = boxes.cols[i];
    // 64-bit sums: a box may hold millions of pixels when a huge picture
    // shrinks to a tiny bound.
    std::uint64_t r = 0, g = 0, b = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* p = f.bytes + std::size_t{y} * f.stride + 4 * std::size_t{x0};
      for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
        b += p[0];
        g += p[1];
        r += p[2];
      }
    }
    const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
    out[4 * i] = static_cast<std::uint8_t>((b + n / 2) / n);
    out[4 * i + 1] = static_cast<std::uint8_t>((g + n / 2) / n);
    out[4 * i + 2] = static_cast<std::uint8_t>((r + n / 2) / n);
    out[4 * i + 3] = 0;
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

  I420Frame& dst = *slot;
  const std::uint32_t ow = out.width;
  const std::uint32_t cw = ow / 2;

  // A scaled picture is averaged into rows of pixels that the same row
  // kernel then converts; an unscaled one needs no boxes.
  const bool unscaled = out.width == frame.width && out.height == frame.height;
  const Boxes boxes = unscaled ? Boxes{} : boxes_for(frame, out);
  const RowKernel kernel = row_kernel();
  auto unit = [&](std::size_t first, std::size_t last) {
    std::vector<std::uint8_t> top, bottom;
    if (!unscaled) {
      top.resize(4 * std::size_t{ow});
      bottom.resize(4 * std::size_t{ow});
    }
    for (std::size_t k = first; k < last; ++k) {
      const std::uint8_t* s0 = frame.bytes + (2 * k) * std::size_t{frame.stride};
      const std::uint8_t* s1 = s0 + frame.stride;
      if (!unscaled) {
        average_row(frame, boxes, static_cast<std::uint32_t>(2 * k), kernel, top.data());
        average_row(frame, boxes, static_cast<std::uint32_t>(2 * k + 1), kernel, bottom.data());
        s0 = top.data();
        s1 = bottom.data();
      }
      std::uint8_t* y0 = dst.y() + (2 * k) * std::size_t{ow};
      convert_row_pair(kernel, s0, s1, y0, y0 + ow, dst.u() + k * std::size_t{cw},
                       dst.v() + k * std::size_t{cw}, ow);
    }
  };
  WorkerPool& p = pool ? *pool : WorkerPool::shared();
  p.parallel_for(out.height / 2, 8, unit);
  return true;
}

namespace {

// Column sums of the source rows of one output row, four per pixel: the first
// row is widened into the sums, the others added. Boxes of up to 257 rows fit
// 16-bit sums (257 x 255 < 2^16), which the vector units add sixteen at a
// time; taller ones take 32-bit sums.
template <class Sum>
__attribute__((always_inline)) inline void sum_rows(const std::uint8_t* __restrict src,
                                                    std::size_t stride, std::uint32_t rows,
                                                    Sum* __restrict sums, std::size_t n) {
  // Rows go in pairs: half the passes over the sums.
  std::uint32_t y = rows % 2;
  if (y == 1) {
    for (std::size_t i = 0; i < n; ++i) sums[i] = src[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) sums[i] = static_cast<Sum>(src[i] + src[stride + i]);
    y = 2;
  }
  for (; y < rows; y += 2) {
    const std::uint8_t* __restrict a = src + y * stride;
    const std::uint8_t* __restrict b = a + stride;
    for (std::size_t i = 0; i < n; ++i) sums[i] = static_cast<Sum>(sums[i] + a[i] + b[i]);
  }
}

__attribute__((target_clones("avx2", "default")))
void sum_rows16(const std::uint8_t* src, std::size_t stride, std::uint32_t rows, std::uint16_t* sums,
                std::size_t n) {
  sum_rows(src, stride, rows, sums, n);
}

__attribute__((target_clones("avx2", "default")))
void sum_rows32(const std::uint8_t* src, std::size_t stride, std::uint32_t rows, std::uint32_t* sums,
                std::size_t n) {
  sum_rows(src, stride, rows, sums, n);
}

// Exact quotients by one divisor through a multiplication (Lemire, Kaser and
// Kurz, "Faster remainder by direct computation"): for d >= 2 and dividends
// below 2^32, ((2^64 - 1) / d + 1) * x / 2^64 is x / d. Other cases divide.
class Divider {
 public:
  explicit Divider(std::uint64_t d = 1)
      : d_(d), m_(d >= 2 && d <= 0xFFFFFFFFu ? ~std::uint64_t{0} / d + 1 : 0) {}
  std::uint64_t operator()(std::uint64_t x) const {
    if (m_ != 0 && x <= 0xFFFFFFFFu) {
      return static_cast<std::uint64_t>((static_cast<unsigned __int128>(m_) * x) >> 64);
    }
    return x / d_;
  }

 private:
  std::uint64_t d_;
  std::uint64_t m_;
};

// One output row from the column sums of its `rows` source rows. Column
// boxes come in at most two neighbouring widths, `narrow` and one more.
template <class Sum>
void finish_row(const Sum* sums, const Boxes& boxes, std::uint32_t rows, std::uint32_t narrow,
                std::uint8_t* out) {
  const std::uint64_t n0 = std::uint64_t{narrow} * rows;
  const auto* cols = boxes.cols.data();
  const std::size_t count = boxes.cols.size();
  if (sizeof(Sum) == 2 && (n0 + rows) * 255 <= 0xFFFF) {
    // Every box sum stays below 2^16: the four sums of a pixel add as the
    // 16-bit lanes of one 64-bit word, and for n <= 257 the quotient of such
    // a sum by n is (x * ceil(2^32 / n)) >> 32 exactly.
    const std::uint64_t m_narrow = ((std::uint64_t{1} << 32) + n0 - 1) / n0;
    const std::uint64_t m_wide = ((std::uint64_t{1} << 32) + n0 + rows - 1) / (n0 + rows);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [x0, x1] = cols[i];
      std::uint64_t all = 0;
      for (const Sum* s = sums + 4 * std::size_t{x0}; s != sums + 4 * std::size_t{x1}; s += 4) {
        std::uint64_t pixel;
        std::memcpy(&pixel, s, 8);
        all += pixel;
      }
      const bool wide = x1 - x0 != narrow;
      const std::uint64_t m = wide ? m_wide : m_narrow;
      const std::uint64_t half = (wide ? n0 + rows : n0) / 2;
      out[4 * i] = static_cast<std::uint8_t>((((all & 0xFFFF) + half) * m) >> 32);
      out[4 * i + 1] = static_cast<std::uint8_t>(((((all >> 16) & 0xFFFF) + half) * m) >> 32);
      out[4 * i + 2] = static_cast<std::uint8_t>(((((all >> 32) & 0xFFFF) + half) * m) >> 32);
      out[4 * i + 3] = 0xFF;
    }
    return;
  }
  const Divider narrow_div(n0), wide_div(n0 + rows);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [x0, x1] = cols[i];
    std::uint64_t b = 0, g = 0, r = 0;
    for (const Sum* s = sums + 4 * std::size_t{x0}; s != sums + 4 * std::size_t{x1}; s += 4) {
      b += s[0];
      g += s[1];
      r += s[2];
    }
    const std::uint32_t w = x1 - x0;
    const std::uint64_t n = std::uint64_t{w} * rows;
    auto avg = [&](std::uint64_t sum) {
      if (w == narrow) return narrow_div(sum + n / 2);
      if (w == narrow + 1) return wide_div(sum + n / 2);
      return (sum + n / 2) / n;
    };
    out[4 * i] = static_cast<std::uint8_t>(avg(b));
    out[4 * i + 1] = static_cast<std::uint8_t>(avg(g));
    out[4 * i + 2] = static_cast<std::uint8_t>(avg(r));
    out[4 * i + 3] = 0xFF;
  }
}

}  // namespace

std::vector<std::uint8_t> scale_bgra_box(const MemoryFrame& frame, Size out) {
  const Boxes boxes = boxes_for(frame, out);
  std::uint32_t narrow = ~0u;
  for (const auto& [x0, x1] : boxes.cols) narrow = std::min(narrow, x1 - x0);
  // Per output row: its source rows summed column by column, then the column
  // boxes summed from those sums.
  const std::size_t row_bytes = 4 * std::size_t{frame.width};
  std::vector<std::uint8_t> bgrx(std::size_t{out.width} * out.height * 4);
  std::vector<std::uint16_t> sums16;
  std::vector<std::uint32_t> sums32;
  for (std::uint32_t j = 0; j < out.height; ++j) {
    const auto [y0, y1] = boxes.rows[j];
    std::uint8_t* o = bgrx.data() + std::size_t{j} * out.width * 4;
    const std::uint8_t* src = frame.bytes + std::size_t{y0} * frame.stride;
    if (y1 - y0 <= 257) {
      sums16.resize(row_bytes);
      sum_rows16(src, frame.stride, y1 - y0, sums16.data(), row_bytes);
      finish_row(sums16.data(), boxes, y1 - y0, narrow, o);
    } else {
      sums32.resize(row_bytes);
      sum_rows32(src, frame.stride, y1 - y0, sums32.data(), row_bytes);
      finish_row(sums32.data(), boxes, y1 - y0, narrow, o);
    }
  }
  return bgrx;
}

}  // namespace orvanta::capture
