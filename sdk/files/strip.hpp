// Removal of image metadata before an upload: JPEG APP1 (Exif, XMP), APP13
// and comment segments; PNG Exif, text and time chunks; WebP Exif and XMP
// chunks. Pixel data is never decoded: every kept byte is copied unchanged.
//
// The result is described as a list of slices (runs of the input and a few
// bytes of its own), so that a large file can be sent straight from its
// buffer without a second copy; `strip_metadata` builds the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvanta::files {

using ByteView = std::span<const std::uint8_t>;

enum class StripOutcome : std::uint8_t {
  Stripped,    // a JPEG, PNG or WebP walked to its end; the slices hold the result
  NotAnImage,  // none of the three formats; the slices hold the whole input
  Unwalkable,  // one of the three formats whose structure ends early or is broken;
               // the slices hold the whole input
};

// One run of the output: `size` bytes of the input from `offset`, or, when
// `own` is not empty, the bytes of `own`.
struct Slice {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string own;
};

struct StripPlan {
  StripOutcome outcome = StripOutcome::NotAnImage;
  std::vector<Slice> slices;
  std::size_t size = 0;  // total length of the output
};

StripPlan plan_strip(ByteView input);

// The output bytes of a plan over `input`.
std::vector<std::uint8_t> assemble(const StripPlan& plan, ByteView input);

// The bytes to upload: the stripped image, or an unchanged copy of anything
// that is no JPEG, PNG or WebP or cannot be walked. Never fails.
std::vector<std::uint8_t> strip_metadata(ByteView input);

// The orientation (2 to 8) that an APP1 payload's Exif data names, or 0.
int read_exif_orientation(ByteView payload);

// The 36-byte APP1 segment that carries only an orientation (little-endian
// Exif).
std::string orientation_exif_segment(int orientation);

// Copies the next output bytes of `plan`, from slice `slice` and byte
// `within` of it on, into `out` and moves the position on: the plan's own
// bytes directly, runs of the input through `fetch(offset, to, count)`,
// which gives how many bytes it copied (fewer, or 0, ends the read early).
// Returns how many bytes were copied (0 at the end).
template <class Fetch>
std::size_t read_plan(const StripPlan& plan, std::size_t& slice, std::size_t& within, std::span<std::uint8_t> out,
                      Fetch&& fetch) {
  std::size_t copied = 0;
  while (copied < out.size() && slice < plan.slices.size()) {
    const Slice& s = plan.slices[slice];
    const std::size_t want = std::min(s.size - within, out.size() - copied);
    std::size_t got = want;
    if (!s.own.empty()) {
      std::copy_n(s.own.data() + within, want, out.data() + copied);
    } else {
      got = fetch(s.offset + within, out.data() + copied, want);
    }
    copied += got;
    within += got;
    if (within == s.size) {
      ++slice;
      within = 0;
    }
    if (got < want) break;
  }
  return copied;
}

// Reads the output of a plan front to back in blocks, without building it.
class PlanReader {
 public:
  PlanReader(const StripPlan& plan, ByteView input) : plan_(&plan), input_(input) {}
  // Copies the next output bytes into `out`; returns how many (0 at the end).
  std::size_t read(std::span<std::uint8_t> out);

 private:
  const StripPlan* plan_;
  ByteView input_;
  std::size_t slice_ = 0;
  std::size_t within_ = 0;
};

}  // namespace orvanta::files
