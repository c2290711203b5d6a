// Capture on a real X display (each test run gets its own Xvfb with a window
// manager), with the windows shown by a helper client in another process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/capture.hpp"
#include "capture/sources.hpp"
#include "capture/tests/xwindow.hpp"
#include "capture/thumbnails.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::capture {
namespace {

using namespace std::chrono_literals;
using test::XWindowHelper;

// The helper takes colours as 0xRRGGBB, while captured pixels come as blue, green, red, so kRed
// shows up as quarter[2] == 255.
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;

// What a capture delivered, for the test thread to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  int ends = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t quarter[3] = {0, 0, 0};  // blue, green, red at (w/4, h/4), off the pointer
  std::string thread_name;
  bool more = true;  // the sink's answer

  // The sink holds a bare pointer to this Recorder, which must therefore outlive the capture. The
  // tests declare it before the handle, and locals are destroyed in reverse order.
  FrameSink sink() {
    return [this](const CapturedFrame& f) {
      std::lock_guard lock(mu);
      ++frames;
      width = f.width;
      height = f.height;
      // Rows are stride bytes apart and pixels 4 bytes wide: at 320 x 240 this is row 60, byte
      // 320. Only the colour bytes are copied, so no pointer into the frame is kept.
      const std::uint8_t* p = f.bytes + std::size_t{f.height / 4} * f.stride + (f.width / 4) * 4;
      std::copy(p, p + 3, quarter);
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      cv.notify_all();
      return more;
    };
  }
  EndSink end() {
    return [this](const std::optional<CaptureError>&) {
      std::lock_guard lock(mu);
      ++ends;
      cv.notify_all();
    };
  }
  // Returns the predicate's last answer, so false means the limit passed without it. The predicate
  // runs with mu held and must not lock it again. A short limit serves to check that nothing
  // arrives.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

std::uint64_t first_monitor() {
  auto sources = list_screen_sources();
  EXPECT_TRUE(sources.has_value());
  for (const auto& s : *sources) {
    if (s.id.kind == SourceKind::monitor) return s.id.handle;
  }
  return 0;
}

// Both windows are moved to 0, 0 with the 400 x 300 blue one on top, which hides the 320 x 240 red
// one. A grab of the screen area would read blue at the sample point; red shows that the window's
// own content was delivered.
TEST(X11Capture, CoveredWindowDeliversItsOwnColourOnItsThread) {
  XWindowHelper helper;
  auto red = helper.window(320, 240, kRed, "Rot");
  auto blue = helper.window(400, 300, kBlue, "Blau");
  helper.send("move " + std::to_string(red) + " 0 0");
  helper.send("move " + std::to_string(blue) + " 0 0");
  helper.send("raise " + std::to_string(blue));

  Recorder rec;
  auto handle = start_capture({SourceKind::window, red}, 20ms, rec.sink(), rec.end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(rec.wait([](auto& r) { return r.frames >= 2; }));
  handle->stop();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.width, 320u);
  EXPECT_EQ(rec.height, 240u);
  EXPECT_EQ(rec.quarter[0], 0);
  EXPECT_EQ(rec.quarter[1], 0);
  EXPECT_EQ(rec.quarter[2], 255);
  // Linux keeps at most 15 characters of a thread name plus the terminating zero, so the expected
  // name is cut alike.
  EXPECT_EQ(rec.thread_name, std::string(kWindowThreadName).substr(0, 15));
  EXPECT_EQ(rec.ends, 0);
}

TEST(X11Capture, ToolkitShadowBorderIsCutOff) {
  XWindowHelper helper;
  auto win = helper.window(200, 150, kRed, "Schatten");
  // Left 7, right 7, top 0, bottom 7: 200 - 14 = 186 wide and 150 - 7 = 143 high.
  helper.send("extents " + std::to_string(win) + " 7 7 0 7");
  Recorder rec;
  auto handle = start_capture({SourceKind::window, win}, 10ms, rec.sink(), rec.end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(rec.wait([](auto& r) { return r.frames >= 1; }));
  handle->stop();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.width, 186u);
  EXPECT_EQ(rec.height, 143u);
}

TEST(X11Capture, DestroyedWindowEndsTheCaptureOnceAndCannotStartAgain) {
  XWindowHelper helper;
  auto win = helper.window(200, 200, kRed, "Weg");
  Recorder rec;
  auto handle = start_capture({SourceKind::window, win}, 10ms, rec.sink(), rec.end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(rec.wait([](auto& r) { return r.frames >= 1; }));
  helper.send("destroy " + std::to_string(win));
  ASSERT_TRUE(rec.wait([](auto& r) { return r.ends >= 1; }));
  // Taken after the end report. The 100 ms that follow are ten capture intervals, in which neither
  // a frame nor a second end may arrive.
  int frames_at_end = 0;
  {
    std::lock_guard lock(rec.mu);
    frames_at_end = rec.frames;
  }
  std::this_thread::sleep_for(100ms);
  handle->stop();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.ends, 1);
  EXPECT_EQ(rec.frames, frames_at_end);

  Recorder again;
  // A window that is already gone is refused through the returned error, so the end sink must stay
  // silent here.
  auto restart = start_capture({SourceKind::window, win}, 10ms, again.sink(), again.end());
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().kind, CaptureError::Kind::source_not_found);
  EXPECT_EQ(again.ends, 0);
}

// An end the caller asked for, by stop() or by a false from the frame sink, must not reach the end
// sink, not even when the window is destroyed afterwards. Each round uses up its window, hence the
// new one at the bottom of the loop.
TEST(X11Capture, StopAndRefusalEndWithoutAnEndReport) {
  XWindowHelper helper;
  auto win = helper.window(200, 200, kBlue, "Halt");
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "frame sink refuses" : "stopped");
    Recorder rec;
    // Set without the lock, which works only before start_capture, while no other thread uses the
    // Recorder.
    rec.more = !refuse;
    auto handle = start_capture({SourceKind::window, win}, 10ms, rec.sink(), rec.end());
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(rec.wait([](auto& r) { return r.frames >= 1; }));
    if (refuse) std::this_thread::sleep_for(100ms);
    handle->stop();
    helper.send("destroy " + std::to_string(win));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.ends, 0);
    if (refuse) EXPECT_EQ(rec.frames, 1);
    win = helper.window(200, 200, kBlue, "Halt");
  }
}

TEST(X11Capture, UnmappedWindowDeliversNothingUntilShownAgain) {
  XWindowHelper helper;
  auto win = helper.window(200, 200, kRed, "Versteckt");
  helper.send("unmap " + std::to_string(win));
  Recorder rec;
  auto handle = start_capture({SourceKind::window, win}, 10ms, rec.sink(), rec.end());
  ASSERT_TRUE(handle.has_value());
  // Starting on an unmapped window succeeds and the capture stays alive without delivering. 300 ms
  // covers thirty intervals; mapping the window must then bring frames without a restart.
  EXPECT_FALSE(rec.wait([](auto& r) { return r.frames > 0; }, 300ms));
  helper.send("map " + std::to_string(win));
  EXPECT_TRUE(rec.wait([](auto& r) { return r.frames > 0; }));
  handle->stop();
}

TEST(X11Capture, MonitorShowsTheDesktopOnItsThread) {
  XWindowHelper helper;
  // As large as the monitor and raised, so the sample at column 480, row 270 lands on red.
  auto red = helper.window(1920, 1080, kRed, "Vollbild");
  helper.send("move " + std::to_string(red) + " 0 0");
  helper.send("raise " + std::to_string(red));
  Recorder rec;
  auto handle = start_capture({SourceKind::monitor, first_monitor()}, 20ms, rec.sink(), rec.end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(rec.wait([](auto& r) { return r.frames >= 2; }));
  handle->stop();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.width, 1920u);
  EXPECT_EQ(rec.height, 1080u);
  EXPECT_EQ(rec.quarter[2], 255);
  EXPECT_EQ(rec.thread_name, std::string(kMonitorThreadName).substr(0, 15));
}

TEST(X11Capture, UnknownMonitorIsNotFound) {
  Recorder rec;
  auto handle = start_capture({SourceKind::monitor, 0xdeadbeef}, 20ms, rec.sink(), rec.end());
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().kind, CaptureError::Kind::source_not_found);
}

// Compares kind and handle together, as a handle alone does not say what it belongs to. The result
// points into list and is valid only as long as its elements are; null means no match.
const ScreenSource* find(const std::vector<ScreenSource>& list, SourceKind kind,
                         std::uint64_t handle) {
  for (const auto& s : list) {
    if (s.id.kind == kind && s.id.handle == handle) return &s;
  }
  return nullptr;
}

TEST(X11Sources, MonitorFirstThenOtherProcessesWindowsThatPassTheFilters) {
  XWindowHelper helper;
  auto plain = helper.window(300, 200, kRed, "  Editor  ");
  // 60 x 60 is listed while 30 x 600 is not: width counts by itself, whatever the height or area.
  auto small_ok = helper.window(60, 60, kRed, "Klein");
  auto narrow = helper.window(30, 600, kRed, "Schmal");
  // U+3000 is the ideographic space, so blank means more than ASCII spaces. The Editor title keeps
  // its outer spaces in the list, so any trimming must stay out of the reported name.
  auto blank = helper.window(300, 200, kRed, " \u3000 ");
  auto tool = helper.window(300, 200, kRed, "Werkzeug", "tool");
  auto hidden = helper.window(300, 200, kRed, "Weg");
  helper.send("unmap " + std::to_string(hidden));

  // A window of this process, which the list never shows.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t own = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, own, scr->root, 0, 0, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, 0, nullptr);
  const char title[] = "Eigenes";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, own, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof title - 1, title);
  xcb_map_window(c, own);
  // Waiting for a reply forces a round trip: once it arrives, the server has handled the create
  // and map requests. The pause then gives the window manager, a separate client, time to take the
  // window on.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::this_thread::sleep_for(200ms);

  auto sources = list_screen_sources();
  ASSERT_TRUE(sources.has_value());
  ASSERT_FALSE(sources->empty());
  const auto& monitor = sources->front();
  EXPECT_EQ(monitor.id.kind, SourceKind::monitor);
  EXPECT_EQ(monitor.name, "1");  // Xvfb's monitor announces no product name
  EXPECT_FALSE(monitor.app.has_value());
  EXPECT_EQ(monitor.width, 1920u);
  EXPECT_EQ(monitor.height, 1080u);
  EXPECT_TRUE(monitor.primary);

  const ScreenSource* listed = find(*sources, SourceKind::window, plain);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->name, "  Editor  ");
  EXPECT_EQ(listed->app, std::optional<std::string>("orvanta-xwindow-helper"));
  EXPECT_GE(listed->width, 300u);
  EXPECT_GE(listed->height, 200u);
  EXPECT_FALSE(listed->primary);
  EXPECT_NE(find(*sources, SourceKind::window, small_ok), nullptr);
  struct Absent {
    const char* why;
    std::uint64_t handle;
  };
  for (auto [why, handle] :
       {Absent{"narrower than 50", narrow}, Absent{"blank title", blank},
        Absent{"tool window", tool}, Absent{"not shown", hidden}, Absent{"own process", own}}) {
    EXPECT_EQ(find(*sources, SourceKind::window, handle), nullptr) << why;
  }
  bool windows_started = false;
  for (const auto& s : *sources) {
    if (s.id.kind == SourceKind::window) windows_started = true;
    EXPECT_FALSE(windows_started && s.id.kind == SourceKind::monitor) << "monitors come first";
  }
  // Closing the connection destroys its windows, so it has to stay open until the list has been
  // taken.
  xcb_disconnect(c);
}

TEST(X11Sources, NativePickerIsAvailableOnThisDisplay) { EXPECT_TRUE(native_capture_available()); }

// Reads width and height from the JPEG header without decoding the picture. A wrong prefix, bad
// base64 or an unreadable header gives nothing, so comparing the result with a pair checks all of
// these at once.
std::optional<std::pair<int, int>> jpeg_size(const std::string& data_url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (data_url.rfind(prefix, 0) != 0) return std::nullopt;
  auto bytes = wire::base64_decode(std::string_view(data_url).substr(prefix.size()));
  if (!bytes) return std::nullopt;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(tj, bytes->data(), bytes->size(), &w, &h, &sub, &cs);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return std::pair{w, h};
}

TEST(X11Thumbnails, OneEntryPerIdWithPicturesOfTheBoundSize) {
  XWindowHelper helper;
  auto win = helper.window(640, 480, kRed, "Vorschau");
  auto gone = helper.window(100, 100, kRed, "Gleich weg");
  helper.send("destroy " + std::to_string(gone));
  std::string monitor = format_source_id({SourceKind::monitor, first_monitor()});
  std::string window = format_source_id({SourceKind::window, win});
  // The picker's own deadline is short; this test is about the entries, so a
  // machine busy with other tests gets time enough for the first pictures.
  auto thumbs = capture_thumbnails(
      {monitor, "x:1", window, format_source_id({SourceKind::window, gone}), window}, start_capture,
      std::chrono::seconds(15));
  // Five ids give five entries in the same places: a failure leaves a gap instead of shifting the
  // rest, and the repeated window id gets a picture of its own.
  ASSERT_EQ(thumbs.size(), 5u);
  ASSERT_TRUE(thumbs[0].has_value());
  EXPECT_EQ(jpeg_size(*thumbs[0]), (std::pair{400, 226}));  // 16:9
  EXPECT_FALSE(thumbs[1].has_value());
  ASSERT_TRUE(thumbs[2].has_value());
  // 640 x 480 is limited by height: 225 * 640 / 480 = 300 wide. The expected height of 226 is one
  // above kThumbnailHeight, as for the monitor.
  EXPECT_EQ(jpeg_size(*thumbs[2]), (std::pair{300, 226}));  // 4:3
  EXPECT_FALSE(thumbs[3].has_value());
  EXPECT_TRUE(thumbs[4].has_value());
}

}  // namespace
}  // namespace orvanta::capture
