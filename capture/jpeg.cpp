#include "capture/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>
#include <mutex>

namespace orvanta::capture {

namespace {

// Compressor handles kept between thumbnails: each source's picture arrives
// on a capture thread of its own, so a handle per thread would be made afresh
// for every thumbnail.
class HandlePool {
 public:
  ~HandlePool() {
    for (tjhandle h : idle_) tjDestroy(h);
  }
  tjhandle take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        tjhandle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return tjInitCompress();
  }
  void give_back(tjhandle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdle) {
      idle_.push_back(h);
      return;
    }
    tjDestroy(h);
  }

 private:
  static constexpr std::size_t kIdle = 4;
  std::mutex mu_;
  std::vector<tjhandle> idle_;
};

HandlePool& handles() {
  static HandlePool pool;
  return pool;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_thumbnail(const MemoryFrame& frame,
                                                               std::uint32_t bound_width,
                                                               std::uint32_t bound_height) {
  if (!frame_usable(frame)) return std::nullopt;
  Size out = fit_size(frame.width, frame.height, bound_width, bound_height);
  std::vector<std::uint8_t> bgrx = scale_bgra_box(frame, out);

  auto release = [](tjhandle h) { handles().give_back(h); };
  std::unique_ptr<void, decltype(release)> tj(handles().take(), release);
  if (!tj) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // TurboJPEG writes a JFIF header with a 1 x 1 density and no unit, forces
  // baseline quantisation tables and keeps the standard Huffman tables.
  int rc = tjCompress2(tj.get(), bgrx.data(), static_cast<int>(out.width), 0,
                       static_cast<int>(out.height), TJPF_BGRX, &jpeg, &size, TJSAMP_444, 75, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0 || jpeg == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

}  // namespace orvanta::capture
