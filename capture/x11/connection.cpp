/*
 * Opens a connection to an X display, notes which optional extensions answer a version request,
 * and turns properties, window positions, pictures and the pointer into plain values. A capture
 * loop opens a Connection, builds an ImageReader on it, and per frame lets read fill a buffer that
 * draw_cursor then paints into. The reader keeps only a reference to the connection and still
 * sends a detach request when destroyed, so it has to go first. Requests that fail come back as
 * empty values or error results.
 */
#include "capture/x11/connection.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvanta::capture::x11 {

namespace {

template <class T>
struct FreeDeleter {
  // The library allocates replies and errors with malloc and leaves them to the caller, hence free
  // instead of delete.
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
  const auto* data = xcb_get_extension_data(c, ext);
  // This data belongs to the connection's cache and must not be freed, unlike a reply.
  return data != nullptr && data->present;
}

}  // namespace

std::string error_text(const xcb_generic_error_t* error) {
  if (error == nullptr) return "keine Antwort des X-Servers";
  return "X-Fehler " + std::to_string(error->error_code) + " (Anfrage " +
         std::to_string(error->major_code) + "." + std::to_string(error->minor_code) + ")";
}

Result<std::unique_ptr<Connection>, CaptureError> Connection::open() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // A failed xcb_connect still hands back an object carrying the error, which has to be
  // disconnected too.
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return unexpected(CaptureError::capture("X-Anzeige nicht erreichbar"));
  }
  // From here on the object owns the connection, so an early return below closes it through the
  // destructor.
  std::unique_ptr<Connection> conn(new Connection());
  conn->c_ = c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Each step lowers rem: with two screens and number 1, one step leaves rem at 1 and data at the
  // second screen. A number past the end brings rem to 0.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return unexpected(CaptureError::capture("X-Anzeige ohne Bildschirm"));
  // Points into the setup data held by the connection, so it is valid only as long as c_.
  conn->screen_ = it.data;

  // Sends the four queries without waiting, so the lookups below need not each cost a round trip
  // of their own.
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  if (extension_present(c, &xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // A server on another machine announces the extension but cannot reach
    // this process's memory; the first attach tells (ImageReader).
    conn->shm_ = v != nullptr;
  }
  if (extension_present(c, &xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    // Naming a window's pixmap came with version 0.2, so 0.1 counts as absent although 0.4 is
    // asked for.
    conn->composite_ = v != nullptr && (v->major_version > 0 || v->minor_version >= 2);
  }
  if (extension_present(c, &xcb_xfixes_id)) {
    // XFixes answers nothing before its version is asked.
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    conn->xfixes_ = v != nullptr && v->major_version >= 2;
  }
  if (extension_present(c, &xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The monitor requests came with version 1.5; a server that answers 1.4 counts as lacking the
    // extension.
    conn->randr_ = v != nullptr && (v->major_version > 1 || v->minor_version >= 5);
  }
  return conn;
}

Connection::~Connection() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

// The 0 asks the server to create an unknown name, so XCB_ATOM_NONE here means that the request
// failed. Nothing is cached: each call waits for the server.
xcb_atom_t Connection::atom(std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : XCB_ATOM_NONE;
}

std::vector<std::uint8_t> Connection::property(xcb_window_t window, xcb_atom_t property,
                                               xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return {};
  // 1 MiB of property is more than any title or list this code reads.
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, property, type, 0, 1 << 18), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return {};
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  // Counted in bytes whatever the property's format. A property of another type than the one asked
  // for arrives with no value and ends as empty here.
  int length = xcb_get_property_value_length(r.get());
  if (length <= 0) return {};
  return {data, data + length};
}

std::vector<std::uint32_t> Connection::property32(xcb_window_t window, std::string_view property,
                                                  xcb_atom_t type) {
  auto bytes = this->property(window, atom(property), type);
  // An incomplete last value is dropped: 10 bytes give two values.
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::optional<Rect> Connection::root_geometry(xcb_window_t window) {
  // Both requests go out before either reply is awaited, which saves a round trip per frame.
  auto gc = xcb_get_geometry(c_, window);
  auto tc = xcb_translate_coordinates(c_, window, root(), 0, 0);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, gc, nullptr));
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c_, tc, nullptr));
  if (!g || !t) return std::nullopt;
  return Rect{t->dst_x, t->dst_y, g->width, g->height};
}

ImageReader::ImageReader(Connection& connection)
    : connection_(connection), use_shm_(connection.has_shm()) {}

ImageReader::~ImageReader() { release_segment(); }

// Does nothing without a segment, so it may be called repeatedly. The flush is needed because the
// detach would otherwise sit in the output buffer while the server keeps its mapping.
void ImageReader::release_segment() {
  if (shm_memory_ == nullptr) return;
  xcb_shm_detach(connection_.raw(), segment_);
  xcb_flush(connection_.raw());
  shmdt(shm_memory_);
  shm_memory_ = nullptr;
  shm_size_ = 0;
}

// The segment only grows: one made for 1920 x 1080 (8294400 bytes) also serves a later 800 x 600
// (1920000 bytes).
bool ImageReader::ensure_segment(std::size_t bytes) {
  if (shm_memory_ != nullptr && shm_size_ >= bytes) return true;
  release_segment();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  // Attaching has to precede the removal mark below: a marked segment without users vanishes at
  // once, and the server could no longer attach it.
  void* memory = shmat(id, nullptr, 0);
  // Marked for removal at once: the segment goes away with its last user,
  // also when this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (memory == reinterpret_cast<void*>(-1)) return false;
  xcb_connection_t* c = connection_.raw();
  std::uint32_t seg = xcb_generate_id(c);
  // The checked form waits for the server's verdict, so a server that cannot map the segment is
  // noticed before any picture is requested. The final 0 lets the server write.
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
  if (err) {
    shmdt(memory);
    return false;
  }
  // The members change only after the server has attached, so release_segment never detaches a
  // segment unknown to it.
  segment_ = seg;
  shm_id_ = id;
  shm_memory_ = static_cast<std::uint8_t*>(memory);
  shm_size_ = bytes;
  return true;
}

std::optional<CaptureError> depth_failure(std::uint8_t depth) {
  if (depth == 24 || depth == 32) return std::nullopt;
  return CaptureError::depth(depth);
}

Result<std::uint8_t*, std::string> ImageReader::read(xcb_drawable_t drawable, std::int16_t x,
                                                     std::int16_t y, std::uint16_t width,
                                                     std::uint16_t height, std::uint8_t depth) {
  if (auto failure = depth_failure(depth)) return unexpected(display_text(*failure));
  xcb_connection_t* c = connection_.raw();
  // Widened first, since the largest sides need 17179344900 bytes, more than 32 bits hold.
  std::size_t bytes = std::size_t{width} * height * 4;
  // The switch to plain requests lasts for this reader's lifetime, so a failed attach is not
  // repeated for each frame.
  if (use_shm_ && !ensure_segment(bytes)) use_shm_ = false;  // e.g. a remote server
  if (use_shm_) {
    xcb_generic_error_t* raw_err = nullptr;
    Reply<xcb_shm_get_image_reply_t> r(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, drawable, x, y, width, height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                &raw_err));
    Reply<xcb_generic_error_t> err(raw_err);
    // Shared memory stays in use after a failed request; the next read tries it again.
    if (!r) return unexpected(error_text(err.get()));
    return shm_memory_;
  }
  xcb_generic_error_t* raw_err = nullptr;
  Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u),
      &raw_err));
  Reply<xcb_generic_error_t> err(raw_err);
  if (!r) return unexpected(error_text(err.get()));
  // Guards the copy below, which takes four bytes a pixel: 100 x 10 needs 4000 bytes, and a reply
  // of 3000 is refused.
  if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < bytes) {
    return unexpected(std::string("Bild zu kurz"));
  }
  // The reply is freed on return, so the pixels move to a member that outlives it.
  copy_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + bytes);
  return copy_.data();
}

std::optional<Cursor> read_cursor(Connection& connection) {
  if (!connection.has_xfixes()) return std::nullopt;
  xcb_connection_t* c = connection.raw();
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r || r->width == 0 || r->height == 0) return std::nullopt;
  Cursor cursor;
  cursor.pointer_x = r->x;
  cursor.pointer_y = r->y;
  // The hotspot is the pixel that points: with the pointer at 500 and a hotspot of 4 the picture
  // starts at 496. Near the screen's edge this becomes negative.
  cursor.x = r->x - r->xhot;
  cursor.y = r->y - r->yhot;
  cursor.width = r->width;
  cursor.height = r->height;
  const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
  if (n < static_cast<int>(cursor.width * cursor.height)) return std::nullopt;
  cursor.argb.assign(px, px + std::size_t{cursor.width} * cursor.height);
  return cursor;
}

void draw_cursor(const Cursor& cursor, const Rect& area, std::uint8_t* pixels, std::uint32_t stride,
                 std::uint32_t width, std::uint32_t height) {
  // The pointer decides, not the picture: a cursor that merely reaches into the area from outside
  // is not drawn.
  if (!area.contains(cursor.pointer_x, cursor.pointer_y)) return;
  // May be negative: a picture at 90 over an area at 100 gives -10, and the loop skips its first
  // ten columns.
  std::int64_t left = std::int64_t{cursor.x} - area.x;
  std::int64_t top = std::int64_t{cursor.y} - area.y;
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    std::int64_t py = top + cy;
    if (py < 0 || py >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      std::int64_t px = left + cx;
      if (px < 0 || px >= width) continue;
      std::uint32_t argb = cursor.argb[std::size_t{cy} * cursor.width + cx];
      std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* dst = pixels + static_cast<std::size_t>(py) * stride + px * 4;
      // Premultiplied: out = src + dst * (1 - a).
      for (int ch = 0; ch < 3; ++ch) {
        // Channel 0 is the low byte, blue, which is also the first byte of a pixel in the picture.
        std::uint32_t s = (argb >> (8 * ch)) & 0xff;
        // Adding 127 rounds to nearest: s = 100, a = 128 over 200 gives 100 + 25527 / 255 = 200.
        // The cap keeps a colour larger than its alpha from wrapping round.
        dst[ch] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, s + (dst[ch] * (255 - a) + 127) / 255));
      }
    }
  }
}

}  // namespace orvanta::capture::x11
