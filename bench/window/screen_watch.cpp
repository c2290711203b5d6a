#include "screen_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unordered_set>

namespace orvanta::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Sampled pixels that may differ between two frames without counting as a
// change of the picture: a text caret or the pointer.
constexpr std::size_t kSmallChange = 400;

std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += (a[i] & 0xffffffu) != (b[i] & 0xffffffu);
  return n;
}

}  // namespace

bool shows_content(const Frame& frame) {
  std::unordered_set<std::uint32_t> colours;
  for (std::uint32_t p : frame.pixels) {
    colours.insert(p & 0xffffffu);
    if (colours.size() >= kContentColours) return true;
  }
  return false;
}

std::optional<Clock::duration> first_content_frame(const std::vector<Frame>& frames, double tolerance) {
  if (frames.size() < 2 || !shows_content(frames.back())) return std::nullopt;
  const Frame& settled = frames.back();
  std::size_t whole = differing(frames.front().pixels, settled.pixels);
  if (whole == 0) return std::nullopt;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (shows_content(frames[i]) &&
        static_cast<double>(differing(frames[i].pixels, settled.pixels)) <= tolerance * static_cast<double>(whole)) {
      return frames[i].at;
    }
  }
  return settled.at;
}

struct ScreenWatch::State {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  Damage damage = 0;
  int damage_event = 0;
  int width = 0, height = 0;
  std::string error;

  ~State() {
    if (damage) XDamageDestroy(display, damage);
    if (attached) XShmDetach(display, &shm);
    if (image) XDestroyImage(image);
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (display) XCloseDisplay(display);
  }

  bool open() {
    display = XOpenDisplay(nullptr);
    if (!display) return fail("cannot open the X display");
    if (!XShmQueryExtension(display)) return fail("the X server has no shared memory extension");
    int screen = DefaultScreen(display);
    width = DisplayWidth(display, screen);
    height = DisplayHeight(display, screen);
    image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                            nullptr, &shm, width, height);
    if (!image || image->bits_per_pixel != 32) return fail("the screen is not 32 bits per pixel");
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return fail("no shared memory segment");
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes with the last detach, also on a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) return fail("cannot attach the shared memory segment");
    shm.readOnly = False;
    if (!XShmAttach(display, &shm)) return fail("the X server cannot attach the segment");
    attached = true;
    // The screen is read when the server reports drawing on it, not on a
    // timer: reading all of it every few milliseconds keeps the X server
    // busy copying, and every request of the programs being timed waits
    // behind those copies.
    int damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error))
      return fail("the X server has no damage extension");
    damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    XSync(display, False);
    return true;
  }

  // Waits until something was drawn on the screen since the last call, or
  // until `timeout` has passed; true when something was.
  bool wait_for_drawing(Clock::duration timeout) {
    Clock::time_point until = Clock::now() + timeout;
    for (;;) {
      bool drawn = false;
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == damage_event + XDamageNotify) drawn = true;
      }
      if (drawn) {
        // Cleared before the screen is read, so drawing during the read
        // reports again.
        XDamageSubtract(display, damage, None, None);
        XFlush(display);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  std::vector<std::uint32_t> grab() {
    std::vector<std::uint32_t> sampled;
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) return sampled;
    sampled.reserve(static_cast<std::size_t>(width / 2) * (height / 2));
    for (int y = 0; y < height; y += 2) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line);
      for (int x = 0; x < width; x += 2) sampled.push_back(row[x]);
    }
    return sampled;
  }
};

ScreenWatch::ScreenWatch() : state_(std::make_unique<State>()) {
  if (!state_->open()) {
    std::string why = state_->error;
    state_ = std::make_unique<State>();
    state_->error = why;
  }
}

ScreenWatch::~ScreenWatch() = default;

bool ScreenWatch::ok() const { return state_->image != nullptr && state_->attached; }
std::string ScreenWatch::error() const { return state_->error; }

std::vector<Frame> ScreenWatch::record(Clock::time_point start, Clock::duration quiet, Clock::duration limit) {
  std::vector<Frame> frames;
  if (!ok()) return frames;
  std::optional<Clock::time_point> last_change;
  bool content = false;
  // Something drawn is read at once; without drawing the screen is read
  // again every `kRecheck` all the same, so a change the server did not
  // report still counts, only later.
  constexpr Clock::duration kRecheck = std::chrono::milliseconds(100);
  while (Clock::now() - start < limit) {
    std::vector<std::uint32_t> pixels = state_->grab();
    Clock::time_point now = Clock::now();
    if (pixels.empty()) break;
    if (frames.empty()) {
      frames.push_back({now - start, std::move(pixels)});
    } else if (differing(frames.back().pixels, pixels) > kSmallChange) {
      frames.push_back({now - start, std::move(pixels)});
      content = shows_content(frames.back());
      last_change = now;
    }
    if (content && now - *last_change >= quiet) break;
    state_->wait_for_drawing(std::min<Clock::duration>(kRecheck, limit - (Clock::now() - start)));
  }
  return frames;
}

void ScreenWatch::save(const std::vector<Frame>& frames, const std::string& prefix) const {
  int w = state_->width / 2 + state_->width % 2, h = state_->height / 2 + state_->height % 2;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pixels.size() != static_cast<std::size_t>(w) * h) continue;
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at).count());
    std::ofstream out(prefix + "-" + std::to_string(i) + "-" + std::to_string(ms) + ".ppm", std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (std::uint32_t p : frames[i].pixels) {
      char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(rgb, 3);
    }
  }
}

}  // namespace orvanta::bench
