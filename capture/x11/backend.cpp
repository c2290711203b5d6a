// The capture threads on an X display: a window through the composite
// extension (its own picture, also while other windows cover it), a monitor
// as the matching rectangle of the root window. Each thread talks to the
// display over a connection of its own.
#include <pthread.h>
#include <xcb/composite.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "capture/backends.hpp"
#include "capture/x11/connection.hpp"
#include "capture/x11/monitors.hpp"

namespace orvanta::capture {

namespace {

using Clock = std::chrono::steady_clock;
using x11::Connection;
using x11::Rect;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

void name_this_thread(const char* name) {
  // The system takes at most 15 characters.
  std::string cut(name, std::min<std::size_t>(15, std::char_traits<char>::length(name)));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Sleeps until `due` in short steps, so that a stop is seen soon also at low
// frame rates. True when the stop flag was set meanwhile.
bool sleep_until(Clock::time_point due, const std::atomic<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  while (!stop.load()) {
    auto now = Clock::now();
    if (now >= due) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kStep));
  }
  return true;
}

struct Sinks {
  FrameSink frame;
  EndSink end;
};

// Reports the end of a capture that ends by itself, once; a named cause is
// logged as it goes to the end sink.
void end_capture(Sinks& sinks, std::optional<CaptureError> cause = std::nullopt) {
  if (cause) log_line(LogLevel::warning, display_text(*cause));
  auto end = std::move(sinks.end);
  sinks = {};
  if (end) end(cause);
}

// Rows the window's own decoration shadow takes, announced by the toolkit:
// left, right, top, bottom.
struct Extents {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

Extents frame_extents(Connection& c, xcb_window_t window) {
  auto v = c.property32(window, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  if (v.size() < 4) return {};
  return {v[0], v[1], v[2], v[3]};
}

// One picture of the window with the pointer drawn in and the toolkit's
// shadow border cut off; nothing while it is not shown, too small, or its
// picture cannot be read (the cycle is skipped). A window of a depth that
// can never be read sets `failure`.
std::optional<CapturedFrame> grab_window(Connection& conn, x11::ImageReader& reader,
                                         xcb_window_t window, std::optional<CaptureError>& failure) {
  xcb_connection_t* c = conn.raw();
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!geo || geo->width < 2 || geo->height < 2) return std::nullopt;
  failure = x11::depth_failure(geo->depth);
  if (failure) return std::nullopt;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
  if (err) return std::nullopt;
  auto pixels = reader.read(pixmap, 0, 0, geo->width, geo->height, geo->depth);
  xcb_free_pixmap(c, pixmap);
  if (!pixels) return std::nullopt;

  std::uint32_t w = geo->width, h = geo->height, stride = 4 * w;
  if (auto pos = conn.root_geometry(window)) {
    if (auto cursor = x11::read_cursor(conn)) {
      x11::draw_cursor(*cursor, Rect{pos->x, pos->y, w, h}, *pixels, stride, w, h);
    }
  }
  Extents e = frame_extents(conn, window);
  std::uint32_t x0 = std::min(e.left, w - 1), y0 = std::min(e.top, h - 1);
  std::uint64_t cw = std::uint64_t{w} > std::uint64_t{e.left} + e.right ? w - e.left - e.right : w;
  std::uint64_t ch = std::uint64_t{h} > std::uint64_t{e.top} + e.bottom ? h - e.top - e.bottom : h;
  std::size_t offset = std::size_t{y0} * stride + std::size_t{x0} * 4;
  CapturedFrame frame;
  frame.bytes = *pixels + offset;
  frame.length = std::size_t{h} * stride - offset;
  frame.width = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::min<std::uint64_t>(w - x0, cw)));
  frame.height = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::min<std::uint64_t>(h - y0, ch)));
  frame.stride = stride;
  return frame;
}

void window_loop(std::unique_ptr<Connection> conn, xcb_window_t window,
                 std::chrono::nanoseconds interval, Sinks sinks,
                 std::shared_ptr<std::atomic<bool>> stop) {
  name_this_thread(kWindowThreadName);
  x11::ImageReader reader(*conn);
  xcb_connection_t* c = conn->raw();
  auto next = Clock::now();
  if (stop->load()) return;
  for (;;) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attrs) {
      // The window is gone (or the display with it).
      end_capture(sinks);
      return;
    }
    if (next > Clock::now() && sleep_until(next, *stop)) return;
    next = next_due(next, interval, Clock::now());
    if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
      std::optional<CaptureError> failure;
      auto frame = grab_window(*conn, reader, window, failure);
      if (failure) {
        end_capture(sinks, std::move(failure));
        return;
      }
      if (frame && !sinks.frame(*frame)) return;
    }
    if (stop->load()) return;
  }
}

std::optional<x11::Monitor> find_monitor(Connection& conn, std::uint64_t handle) {
  for (auto& m : x11::list_monitors(conn)) {
    if (m.handle == handle) return m;
  }
  return std::nullopt;
}

// The part of the rectangle that lies on the root window.
Rect clip_to_screen(const Rect& r, const xcb_screen_t& s) {
  std::int64_t x0 = std::max<std::int64_t>(0, r.x), y0 = std::max<std::int64_t>(0, r.y);
  std::int64_t x1 = std::min<std::int64_t>(s.width_in_pixels, std::int64_t{r.x} + r.width);
  std::int64_t y1 = std::min<std::int64_t>(s.height_in_pixels, std::int64_t{r.y} + r.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
              static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

void monitor_loop(std::unique_ptr<Connection> conn, std::uint64_t handle, Rect rect,
                  std::chrono::nanoseconds interval, Sinks sinks,
                  std::shared_ptr<std::atomic<bool>> stop) {
  name_this_thread(kMonitorThreadName);
  // A screen of another depth stays so: sending nothing would look like a
  // share that runs while its viewers see nothing.
  if (auto failure = x11::depth_failure(conn->screen().root_depth)) {
    if (stop->load()) return;
    end_capture(sinks, std::move(failure));
    return;
  }
  x11::ImageReader reader(*conn);
  auto next = Clock::now();
  auto checked = Clock::now();
  while (!stop->load()) {
    // A changed screen layout moves or resizes the monitor; a monitor that
    // is gone ends the capture.
    if (Clock::now() - checked >= std::chrono::seconds(1)) {
      checked = Clock::now();
      auto m = find_monitor(*conn, handle);
      if (!m || xcb_connection_has_error(conn->raw()) != 0) {
        end_capture(sinks);
        return;
      }
      rect = m->rect;
    }
    Rect area = clip_to_screen(rect, conn->screen());
    if (area.width >= 2 && area.height >= 2 && area.width <= 0xffff && area.height <= 0xffff) {
      auto pixels =
          reader.read(conn->root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), conn->screen().root_depth);
      if (!pixels) {
        if (xcb_connection_has_error(conn->raw()) != 0) {
          log_line(LogLevel::warning, "Desktop-Duplizierung: " + pixels.error());
          end_capture(sinks);
          return;
        }
      } else {
        std::uint32_t stride = 4 * area.width;
        if (auto cursor = x11::read_cursor(*conn)) {
          x11::draw_cursor(*cursor, area, *pixels, stride, area.width, area.height);
        }
        CapturedFrame frame{*pixels, std::size_t{stride} * area.height, area.width, area.height,
                            stride};
        if (!sinks.frame(frame)) return;
      }
    }
    next = next_due(next, interval, Clock::now());
    if (sleep_until(next, *stop)) return;
  }
}

template <class Body>
Result<CaptureHandle, CaptureError> launch(Body body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body = std::move(body), stop]() mutable { body(stop); });
    return CaptureHandle(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return unexpected(CaptureError::capture(e.what()));
  }
}

}  // namespace

Result<CaptureHandle, CaptureError> x11_start_capture(const SourceId& source,
                                                  std::chrono::nanoseconds interval,
                                                  FrameSink frame_sink, EndSink end_sink) {
  auto opened = Connection::open();
  if (!opened) return unexpected(std::move(opened.error()));
  std::unique_ptr<Connection> conn = std::move(*opened);
  Sinks sinks{std::move(frame_sink), std::move(end_sink)};
  xcb_connection_t* c = conn->raw();

  if (source.kind == SourceKind::window) {
    if (source.handle > 0xffffffffu)
      return unexpected(CaptureError{CaptureError::Kind::source_not_found, {}});
    auto window = static_cast<xcb_window_t>(source.handle);
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attrs) return unexpected(CaptureError{CaptureError::Kind::source_not_found, {}});
    if (!conn->has_composite()) return unexpected(CaptureError::unsupported());
    // The window gets a picture of its own that the server keeps up to date
    // whether or not it is covered. A compositing manager may have done so
    // already, which the server then refuses as a second redirection.
    Reply<xcb_generic_error_t> ignored(xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    return launch([conn = std::move(conn), window, interval,
                   sinks = std::move(sinks)](std::shared_ptr<std::atomic<bool>> stop) mutable {
      window_loop(std::move(conn), window, interval, std::move(sinks), std::move(stop));
    });
  }

  auto monitor = find_monitor(*conn, source.handle);
  if (!monitor) return unexpected(CaptureError{CaptureError::Kind::source_not_found, {}});
  Rect rect = monitor->rect;
  return launch([conn = std::move(conn), handle = source.handle, rect, interval,
                 sinks = std::move(sinks)](std::shared_ptr<std::atomic<bool>> stop) mutable {
    monitor_loop(std::move(conn), handle, rect, interval, std::move(sinks), std::move(stop));
  });
}

}  // namespace orvanta::capture
