#include "capture/i420_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace orvanta::capture {

namespace {

// The reference: Y = ((47 R + 157 G + 16 B + 128) >> 8) + 16 per pixel; U and V
// from the rounded averages of each 2x2 block, (c . (R, G, B) + 128) >> 8 with
// an arithmetic shift, clamped to [-112, 112] and offset by 128. It also
// finishes the columns the vector kernels leave over.
//
// Pixels are read as whole 32-bit words so the loops vectorise without
// de-interleaving; the AVX2 clone runs where the processor has it.
inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian: blue in the low byte
}

__attribute__((target_clones("avx2", "default")))
void pair_scalar(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1,
                 std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                 std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::uint32_t width) {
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

// The vector kernels multiply bytes by signed byte coefficients
// (maddubs: pairs of unsigned x signed products, summed into 16 bits).
//
// Luma: 157 does not fit a signed byte, so the sum is taken as
//   (B + 256 G) + (15 B - 99 G) + 47 R,
// the first term being the low 16-bit word of the pixel itself. Each pair
// product stays inside int16, and the whole sum (under 2^16) is exact in
// wrapping 16-bit arithmetic, read back unsigned.
//
// Chroma: the four pixels of a block are summed per channel in 16 bits,
// rounded and packed back to bytes, then weighted with the U and V
// coefficients, which all fit a signed byte; every partial sum fits int16.
// The vector kernels are compiled for their instruction sets while the rest
// of the program is not; which kernel runs is chosen at run time. GCC takes a
// target for a stretch of functions as a pragma; clang's target pragma does
// not reach the functions, so it attaches the attribute to each of them,
// lambdas included.
#define ORVANTA_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define ORVANTA_TARGET_BEGIN(isa) ORVANTA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ORVANTA_TARGET_END ORVANTA_PRAGMA(clang attribute pop)
#else
#define ORVANTA_TARGET_BEGIN(isa) ORVANTA_PRAGMA(GCC push_options) ORVANTA_PRAGMA(GCC target(isa))
#define ORVANTA_TARGET_END ORVANTA_PRAGMA(GCC pop_options)
#endif

#define ORVANTA_Y_COEF 15, -99, 47, 0, 15, -99, 47, 0, 15, -99, 47, 0, 15, -99, 47, 0
#define ORVANTA_U_COEF 112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0
#define ORVANTA_V_COEF -10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0
// Within each pair of pixels: the two blues, the two greens, the two reds,
// the two ignored bytes.
#define ORVANTA_PAIR_ORDER 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15

ORVANTA_TARGET_BEGIN("ssse3")
void pair_ssse3(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m128i y_coef = _mm_setr_epi8(ORVANTA_Y_COEF);
  const __m128i u_coef = _mm_setr_epi8(ORVANTA_U_COEF);
  const __m128i v_coef = _mm_setr_epi8(ORVANTA_V_COEF);
  const __m128i pair_order = _mm_setr_epi8(ORVANTA_PAIR_ORDER);
  const __m128i low_word = _mm_set1_epi32(0xFFFF);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i half = _mm_set1_epi16(128);
  const __m128i luma_floor = _mm_set1_epi8(16);
  const __m128i chroma_offset = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i lo = _mm_set1_epi16(-112);
  const __m128i hi = _mm_set1_epi16(112);

  // 16 pixels to 16 luma bytes.
  auto luma = [&](const __m128i* p) {
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_add_epi16(_mm_maddubs_epi16(p[i], y_coef), _mm_and_si128(p[i], low_word));
    }
    __m128i a = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(w[0], w[1]), half), 8);
    __m128i b = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(w[2], w[3]), half), 8);
    return _mm_add_epi8(_mm_packus_epi16(a, b), luma_floor);
  };
  // Weighted block averages (16-bit) to shifted, clamped chroma.
  auto chroma = [&](__m128i sum) {
    return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_add_epi16(sum, half), 8), lo), hi);
  };

  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i a[4], b[4], block[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x + 16 * i));
      b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x + 16 * i));
      // Two blocks: B, G, R, X sums of four pixels, rounded.
      const __m128i sa = _mm_maddubs_epi16(_mm_shuffle_epi8(a[i], pair_order), ones);
      const __m128i sb = _mm_maddubs_epi16(_mm_shuffle_epi8(b[i], pair_order), ones);
      block[i] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sa, sb), two), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma(b));
    const __m128i avg0 = _mm_packus_epi16(block[0], block[1]);  // blocks 0-3 as pixels
    const __m128i avg1 = _mm_packus_epi16(block[2], block[3]);  // blocks 4-7
    const __m128i uu =
        chroma(_mm_hadd_epi16(_mm_maddubs_epi16(avg0, u_coef), _mm_maddubs_epi16(avg1, u_coef)));
    const __m128i vv =
        chroma(_mm_hadd_epi16(_mm_maddubs_epi16(avg0, v_coef), _mm_maddubs_epi16(avg1, v_coef)));
    const __m128i uv = _mm_add_epi8(_mm_packs_epi16(uu, vv), chroma_offset);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
  }
  if (x < width) pair_scalar(s0 + 4 * x, s1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x);
}

ORVANTA_TARGET_END

// The SSSE3 steps on 32 pixels at once. Packing and horizontal adds work
// within each 128-bit half, so results come out with groups of four swapped
// between the halves; one permutation puts them back in order. Every step is
// written out on named values: loops over small arrays of vectors left the
// arrays in memory, which cost as much as the arithmetic.
ORVANTA_TARGET_BEGIN("avx2")
namespace avx2 {

#define ORVANTA_INLINE __attribute__((always_inline)) inline

// Filled in pair_avx2 (see there for what each holds).
struct Consts {
  __m256i y_coef, x80, y_offset, u_coef, v_coef, ones, half, lo, in_order;
};

// (s + 128) >> 8, arithmetic, in one step: mulhrs gives
// ((s * 128 >> 14) + 1) >> 1, which is the same for every 16-bit s.
ORVANTA_INLINE __m256i round_shift8(const Consts& k, __m256i s) { return _mm256_mulhrs_epi16(s, k.half); }

// 32 pixels to 32 luma bytes. Here the coefficients are the unsigned operand
// of maddubs and the pixels, offset by -128, the signed one: 16 B' + 157 G'
// and 47 R' each fit int16, and so does their sum s (|s| <= 220 * 128). The
// offset, 220 * 128, and the luma floor, 16 * 256, are whole multiples of 256,
// so they come back after the rounding shift as 110 + 16 added to its result
// in [-110, 110], which packs into signed bytes unchanged.
ORVANTA_INLINE __m256i luma(const Consts& k, __m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  auto words = [&k](__m256i p) { return _mm256_maddubs_epi16(k.y_coef, _mm256_xor_si256(p, k.x80)); };
  const __m256i a = round_shift8(k, _mm256_hadd_epi16(words(p0), words(p1)));
  const __m256i b = round_shift8(k, _mm256_hadd_epi16(words(p2), words(p3)));
  return _mm256_permutevar8x32_epi32(_mm256_add_epi8(_mm256_packs_epi16(a, b), k.y_offset), k.in_order);
}

// Per lane: pixels 0 and 2 (even) or 1 and 3 (odd) of `a`, then of `b`.
ORVANTA_INLINE __m256i even(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}
ORVANTA_INLINE __m256i odd(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD));
}

// Eight 2x2 blocks (sixteen pixels of each row) averaged, as bytes B, G, R,
// X per block, in the order 0 1 4 5 | 2 3 6 7. With x and y the rounded-up
// means of a block's two columns (top a, c; bottom b, d), the rounded-up mean
// of x and y is one above (a + b + c + d + 2) >> 2 exactly when the last bit
// of ((a ^ b) | (c ^ d)) & (x ^ y) is set. Byte means and logic run on more
// of the processor's ports than the multiply-adds of a widening sum.
ORVANTA_INLINE __m256i block_average(const Consts& k, __m256i t0, __m256i t1, __m256i b0, __m256i b1) {
  const __m256i m0 = _mm256_avg_epu8(t0, b0), m1 = _mm256_avg_epu8(t1, b1);
  const __m256i d0 = _mm256_xor_si256(t0, b0), d1 = _mm256_xor_si256(t1, b1);
  const __m256i x = even(m0, m1), y = odd(m0, m1);
  const __m256i over =
      _mm256_and_si256(_mm256_and_si256(_mm256_or_si256(even(d0, d1), odd(d0, d1)), _mm256_xor_si256(x, y)), k.ones);
  return _mm256_sub_epi8(_mm256_avg_epu8(x, y), over);
}

// Weighted block averages (16-bit), shifted. Over averages in [0, 255] only
// U's lower end leaves [-112, 112] (down to -113), so that is the one clamp.
ORVANTA_INLINE __m256i chroma_sum(const Consts& k, __m256i avg0, __m256i avg1, __m256i coef) {
  return round_shift8(k, _mm256_hadd_epi16(_mm256_maddubs_epi16(avg0, coef), _mm256_maddubs_epi16(avg1, coef)));
}

ORVANTA_INLINE __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace avx2

void pair_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
               std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const avx2::Consts k{
      _mm256_setr_epi8(16, static_cast<char>(157), 47, 0, 16, static_cast<char>(157), 47, 0, 16,
                       static_cast<char>(157), 47, 0, 16, static_cast<char>(157), 47, 0, 16,
                       static_cast<char>(157), 47, 0, 16, static_cast<char>(157), 47, 0, 16,
                       static_cast<char>(157), 47, 0, 16, static_cast<char>(157), 47, 0),
      _mm256_set1_epi8(static_cast<char>(0x80)),  // pixel offset, chroma offset
      _mm256_set1_epi8(110 + 16),
      _mm256_setr_epi8(ORVANTA_U_COEF, ORVANTA_U_COEF),
      _mm256_setr_epi8(ORVANTA_V_COEF, ORVANTA_V_COEF),
      _mm256_set1_epi8(1),
      _mm256_set1_epi16(128),  // the multiplier of round_shift8
      _mm256_set1_epi16(-112),
      // Dword j of a lane-wise pack of (hadd(p0, p1), hadd(p2, p3)) holds
      // group 0, 2, 4, 6, 1, 3, 5, 7 of four samples.
      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
  };
  // One index runs through all six rows, each addressed from its own base:
  // no pointer to advance per row and step.
  const std::size_t blocks = width / 32;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* p = s0 + 128 * i;
    const std::uint8_t* q = s1 + 128 * i;
    const __m256i a0 = avx2::load(p), a1 = avx2::load(p + 32), a2 = avx2::load(p + 64), a3 = avx2::load(p + 96);
    const __m256i b0 = avx2::load(q), b1 = avx2::load(q + 32), b2 = avx2::load(q + 64), b3 = avx2::load(q + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + 32 * i), avx2::luma(k, a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + 32 * i), avx2::luma(k, b0, b1, b2, b3));
    // Blocks come as 0 1 4 5 | 2 3 6 7: swap the middle quarters.
    const __m256i avg0 = _mm256_permute4x64_epi64(avx2::block_average(k, a0, a1, b0, b1), 0xD8);
    const __m256i avg1 = _mm256_permute4x64_epi64(avx2::block_average(k, a2, a3, b2, b3), 0xD8);
    const __m256i uu = _mm256_max_epi16(avx2::chroma_sum(k, avg0, avg1, k.u_coef), k.lo);
    const __m256i vv = avx2::chroma_sum(k, avg0, avg1, k.v_coef);
    const __m256i uv =
        _mm256_permutevar8x32_epi32(_mm256_add_epi8(_mm256_packs_epi16(uu, vv), k.x80), k.in_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * i), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16 * i), _mm256_extracti128_si256(uv, 1));
  }
  const std::uint32_t x = static_cast<std::uint32_t>(32 * blocks);
  if (x < width) pair_ssse3(s0 + 4 * x, s1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x);
}

#undef ORVANTA_INLINE
ORVANTA_TARGET_END

// A box of one or two pixels each way is averaged as the 2x2 block of its
// corner pixels, the pixels of a one-wide side counted twice: the block sum is
// 4 / n times the box sum, so (block + 2) >> 2 is the box's rounded average.
std::pair<std::uint32_t, std::uint32_t> box_ends(BoxRatio ratio, std::uint32_t i) {
  if (ratio == BoxRatio::two_to_one) return {2 * i, 2 * i + 1};
  const std::uint32_t m = 3 * (i / 2);
  return i % 2 == 0 ? std::pair{m, m} : std::pair{m + 1, m + 2};
}

void average_box_scalar(BoxRatio ratio, const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out,
                        std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t i = first; i < last; ++i) {
    const auto [a, b] = box_ends(ratio, i);
    for (std::uint32_t c = 0; c < 4; ++c) {
      const unsigned sum = r0[4 * a + c] + r0[4 * b + c] + r1[4 * a + c] + r1[4 * b + c];
      out[4 * i + c] = static_cast<std::uint8_t>((sum + 2) >> 2);
    }
  }
}

ORVANTA_TARGET_BEGIN("ssse3")
// Four output pixels a step, each from two source pixels of both rows.
void average_box_ssse3(BoxRatio ratio, const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out,
                       std::uint32_t width) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i two = _mm_set1_epi16(2);
  // Two source pixels an output (two to one), or three source pixels to two
  // outputs, the first pixel counted twice (three to two).
  const __m128i order = ratio == BoxRatio::two_to_one
                            ? _mm_setr_epi8(ORVANTA_PAIR_ORDER)
                            : _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 8, 5, 9, 6, 10, 7, 11);
  // Bytes from one load to the next; each load of 16 feeds two outputs.
  const std::uint32_t step = ratio == BoxRatio::two_to_one ? 16 : 12;
  const std::size_t source_bytes =
      ratio == BoxRatio::two_to_one ? 8 * std::size_t{width} : 6 * std::size_t{width};
  auto two_outputs = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + at));
    const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, order), ones),
                                      _mm_maddubs_epi16(_mm_shuffle_epi8(b, order), ones));
    return _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
  };
  std::uint32_t i = 0;
  // The three to two loads read one pixel past the three they use.
  for (; i + 4 <= width && std::size_t{i / 2} * step + step + 16 <= source_bytes; i += 4) {
    const std::size_t at = std::size_t{i / 2} * step;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{i}),
                     _mm_packus_epi16(two_outputs(at), two_outputs(at + step)));
  }
  average_box_scalar(ratio, r0, r1, out, i, width);
}
ORVANTA_TARGET_END

#undef ORVANTA_Y_COEF
#undef ORVANTA_U_COEF
#undef ORVANTA_V_COEF
#undef ORVANTA_PAIR_ORDER
#undef ORVANTA_TARGET_BEGIN
#undef ORVANTA_TARGET_END
#undef ORVANTA_PRAGMA

RowKernel fastest_kernel() {
  if (row_kernel_supported(RowKernel::avx2)) return RowKernel::avx2;
  if (row_kernel_supported(RowKernel::ssse3)) return RowKernel::ssse3;
  return RowKernel::scalar;
}

// -1 while no kernel is forced.
std::atomic<int> forced_kernel{-1};

}  // namespace

bool row_kernel_supported(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::scalar:
      return true;
    case RowKernel::ssse3:
      return __builtin_cpu_supports("ssse3");
    case RowKernel::avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

RowKernel row_kernel() {
  static const RowKernel fastest = fastest_kernel();
  const int forced = forced_kernel.load(std::memory_order_relaxed);
  return forced < 0 ? fastest : static_cast<RowKernel>(forced);
}

void force_row_kernel(std::optional<RowKernel> kernel) {
  forced_kernel.store(kernel ? static_cast<int>(*kernel) : -1, std::memory_order_relaxed);
}

void convert_row_pair(RowKernel kernel, const std::uint8_t* s0, const std::uint8_t* s1,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                      std::uint32_t width) {
  switch (kernel) {
    case RowKernel::avx2:
      pair_avx2(s0, s1, y0, y1, u, v, width);
      return;
    case RowKernel::ssse3:
      pair_ssse3(s0, s1, y0, y1, u, v, width);
      return;
    case RowKernel::scalar:
      break;
  }
  pair_scalar(s0, s1, y0, y1, u, v, width);
}

void average_box_row(RowKernel kernel, BoxRatio ratio, const std::uint8_t* r0,
                     const std::uint8_t* r1, std::uint8_t* out, std::uint32_t width) {
  if (kernel == RowKernel::scalar) {
    average_box_scalar(ratio, r0, r1, out, 0, width);
  } else {
    average_box_ssse3(ratio, r0, r1, out, width);
  }
}

}  // namespace orvanta::capture
