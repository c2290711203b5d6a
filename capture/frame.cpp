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

  const Boxes boxes = boxes_for(frame, out);
  I420Frame& dst = *slot;
  const std::uint32_t ow = out.width;
  const std::uint32_t cw = ow / 2;

  // A scaled picture is averaged into rows of pixels that the same row
  // kernel then converts.
  const bool unscaled = out.width == frame.width && out.height == frame.height;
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

std::vector<std::uint8_t> scale_bgra_to_rgb(const MemoryFrame& frame, Size out) {
  const Boxes boxes = boxes_for(frame, out);
  const RowKernel kernel = row_kernel();
  std::vector<std::uint8_t> rgb(std::size_t{out.width} * out.height * 3);
  std::vector<std::uint8_t> line(4 * std::size_t{out.width});
  for (std::uint32_t j = 0; j < out.height; ++j) {
    average_row(frame, boxes, j, kernel, line.data());
    std::uint8_t* o = rgb.data() + std::size_t{j} * out.width * 3;
    for (std::size_t i = 0; i < out.width; ++i) {
      *o++ = line[4 * i + 2];
      *o++ = line[4 * i + 1];
      *o++ = line[4 * i];
    }
  }
  return rgb;
}

}  // namespace orvanta::capture
