#include "capture/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>

namespace orvanta::capture {

std::optional<std::vector<std::uint8_t>> encode_jpeg_thumbnail(const MemoryFrame& frame,
                                                               std::uint32_t bound_width,
                                                               std::uint32_t bound_height) {
  if (!frame_usable(frame)) return std::nullopt;
  Size out = fit_size(frame.width, frame.height, bound_width, bound_height);
  std::vector<std::uint8_t> rgb = scale_bgra_to_rgb(frame, out);

  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // TurboJPEG writes a JFIF header with a 1 x 1 density and no unit, forces
  // baseline quantisation tables and keeps the standard Huffman tables.
  int rc = tjCompress2(tj.get(), rgb.data(), static_cast<int>(out.width), 0,
                       static_cast<int>(out.height), TJPF_RGB, &jpeg, &size, TJSAMP_444, 75, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0 || jpeg == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

}  // namespace orvanta::capture
