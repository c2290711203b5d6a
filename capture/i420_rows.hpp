// Row kernels of the unscaled BGRA to I420 conversion: the scalar reference
// and SSSE3 and AVX2 versions that give the same bytes, picked once for the
// processor.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanta::capture {

enum class RowKernel { scalar, ssse3, avx2 };

bool row_kernel_supported(RowKernel kernel);

// The kernel conversions use: the forced one if any, else the fastest supported.
RowKernel row_kernel();

// Makes every later conversion use `kernel` (nullopt: the fastest again), so
// tests and benchmarks can hold the kernels against each other. The kernel
// must be supported.
void force_row_kernel(std::optional<RowKernel> kernel);

// Two source rows of `width` pixels (even) into two luma rows and one row of
// width / 2 U and V samples, with the formulas of convert_bgra_to_i420.
void convert_row_pair(RowKernel kernel, const std::uint8_t* s0, const std::uint8_t* s1,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                      std::uint32_t width);

// Box filters whose boxes span one or two source pixels each way, for the
// common ratios: two source columns to one output column, or three to two
// (boxes of one, then two columns).
enum class BoxRatio { two_to_one, three_to_two };

// One output row of `width` pixels (even for three to two) as B, G, R and an
// unspecified fourth byte, averaged over source rows r0 and r1 (the same row
// for a box one row high): each sample is (sum + n / 2) / n over its n pixels.
void average_box_row(RowKernel kernel, BoxRatio ratio, const std::uint8_t* r0,
                     const std::uint8_t* r1, std::uint8_t* out, std::uint32_t width);

}  // namespace orvanta::capture
