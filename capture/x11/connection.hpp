// One X connection for one thread: the display, its root, the extensions the
// capture uses, and the reading of pictures and properties. Failures come
// back as values; nothing here installs a process-wide error handler.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/frame.hpp"
#include "core/result.hpp"

namespace orvanta::capture::x11 {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && std::int64_t{px} < std::int64_t{x} + width &&
           std::int64_t{py} < std::int64_t{y} + height;
  }
  bool operator==(const Rect&) const = default;
};

// A request's error, as a value and as text.
std::string error_text(const xcb_generic_error_t* error);

class Connection {
 public:
  // The display named by DISPLAY.
  static Result<std::unique_ptr<Connection>, CaptureError> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* raw() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t& screen() const { return *screen_; }
  bool has_shm() const { return shm_; }
  bool has_composite() const { return composite_; }
  bool has_xfixes() const { return xfixes_; }
  bool has_randr() const { return randr_; }

  xcb_atom_t atom(std::string_view name);
  // The property's value, empty when it is missing or cannot be read.
  std::vector<std::uint8_t> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::vector<std::uint32_t> property32(xcb_window_t window, std::string_view property,
                                        xcb_atom_t type);

  // Position of the window's (0, 0) on the root; nothing when it is gone.
  std::optional<Rect> root_geometry(xcb_window_t window);

 private:
  Connection() = default;
  xcb_connection_t* c_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  bool shm_ = false;
  bool composite_ = false;
  bool xfixes_ = false;
  bool randr_ = false;
};

// The failure of a drawable of a depth the capture cannot read; nothing for
// 24 and 32 bits, whose pixels are four bytes each.
std::optional<CaptureError> depth_failure(std::uint8_t depth);

// Reads rectangles of a drawable into memory, through a shared memory
// segment when the server offers one (no copy through the socket), else with
// plain image requests. The pixels stay valid until the next read.
class ImageReader {
 public:
  explicit ImageReader(Connection& connection);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Four bytes a pixel (blue, green, red, ignored) with a stride of 4 * width;
  // an error for drawables of other depths.
  Result<std::uint8_t*, std::string> read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                          std::uint16_t width, std::uint16_t height,
                                          std::uint8_t depth);

 private:
  bool ensure_segment(std::size_t bytes);
  void release_segment();

  Connection& connection_;
  bool use_shm_;
  std::uint32_t segment_ = 0;
  int shm_id_ = -1;
  std::uint8_t* shm_memory_ = nullptr;
  std::size_t shm_size_ = 0;
  std::vector<std::uint8_t> copy_;
};

// The pointer's picture and position on the root.
struct Cursor {
  std::int32_t x = 0;  // top-left corner of the picture on the root
  std::int32_t y = 0;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied
};

std::optional<Cursor> read_cursor(Connection& connection);

// Blends the cursor into a picture whose (0, 0) shows `area`'s top-left
// corner, when the pointer lies inside `area`.
void draw_cursor(const Cursor& cursor, const Rect& area, std::uint8_t* pixels, std::uint32_t stride,
                 std::uint32_t width, std::uint32_t height);

}  // namespace orvanta::capture::x11
