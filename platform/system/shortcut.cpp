/*
 * Turns texts such as Ctrl+KeyA into key combinations and grabs them on the X root window, so that
 * presses arrive whichever window has the focus. One thread per X11Shortcuts object owns the
 * connection: grab and ungrab queue a task, wake the thread through a pipe and block until it has
 * answered, while key events go from the same thread to the handler. Parsing yields a canonical
 * key name, from which the keysym and then the keycode are looked up. The X error handler is
 * process-wide, so grabs of several objects take turns under one mutex.
 */
#include "platform/system/shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::platform::system {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Zero means the part is no modifier, and parse_combination goes on to the key table.
std::uint8_t modifier_of(std::string_view part) {
  const std::string l = lower(part);
  if (l == "ctrl" || l == "control") return kCtrl;
  if (l == "alt" || l == "option") return kAlt;
  if (l == "shift") return kShift;
  if (l == "super" || l == "meta" || l == "cmd" || l == "command") return kSuper;
  return 0;
}

const std::map<std::string, unsigned long>& named_keys() {
  static const std::map<std::string, unsigned long> keys = [] {
    std::map<std::string, unsigned long> m = {
        {"Space", XK_space}, {"Enter", XK_Return}, {"Escape", XK_Escape}, {"Tab", XK_Tab},
        {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},
        {"Home", XK_Home}, {"End", XK_End}, {"PageUp", XK_Page_Up}, {"PageDown", XK_Page_Down},
        {"ArrowUp", XK_Up}, {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right}, {"Minus", XK_minus}, {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe},
        {"Backquote", XK_grave}, {"Comma", XK_comma}, {"Period", XK_period}, {"Slash", XK_slash},
        {"IntlBackslash", XK_less}, {"CapsLock", XK_Caps_Lock}, {"NumLock", XK_Num_Lock},
        {"ScrollLock", XK_Scroll_Lock}, {"PrintScreen", XK_Print}, {"Pause", XK_Pause},
        {"ContextMenu", XK_Menu}, {"NumpadAdd", XK_KP_Add}, {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply}, {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal}, {"MediaPlayPause", XF86XK_AudioPlay},
        {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev}, {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume}, {"AudioVolumeMute", XF86XK_AudioMute},
    };
    // Letters map to the lower-case keysyms: KeyC gives XK_a + 2, which is XK_c, whether or not
    // Shift is in the combination.
    for (char c = 'A'; c <= 'Z'; ++c) m[std::string("Key") + c] = XK_a + (c - 'A');
    for (char c = '0'; c <= '9'; ++c) {
      m[std::string("Digit") + c] = XK_0 + (c - '0');
      m[std::string("Numpad") + c] = XK_KP_0 + (c - '0');
    }
    for (int i = 1; i <= 24; ++i) m["F" + std::to_string(i)] = XK_F1 + (i - 1);
    return m;
  }();
  return keys;
}

// Key names compare without regard to case; the table's spelling is kept.
const std::string* canonical_key(std::string_view part) {
  // Built once and not changed afterwards, so the pointer returned below stays valid between
  // calls.
  static const std::map<std::string, std::string> by_lower = [] {
    std::map<std::string, std::string> m;
    for (const auto& [name, sym] : named_keys()) m[lower(name)] = name;
    return m;
  }();
  auto it = by_lower.find(lower(part));
  return it == by_lower.end() ? nullptr : &it->second;
}

}  // namespace

// Splits at each + and takes modifiers first, then exactly one key. "ctrl+Shift+keyk" gives the
// parts ctrl, Shift and keyk, hence kCtrl | kShift and the key "KeyK". A repeated modifier is
// accepted and changes nothing.
Result<Combination, std::string> parse_combination(std::string_view text) {
  Combination combo;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    // Catches an empty text as well as a leading, doubled or trailing +. For "Ctrl+" the second
    // round starts at 5, the length of the text, and finds an empty part.
    if (part.empty()) return unexpected("leerer Teil im Tastenkürzel „" + std::string(text) + "“");
    if (std::uint8_t m = modifier_of(part)) {
      if (have_key) return unexpected("Umschalttaste nach der Haupttaste: „" + std::string(part) + "“");
      combo.modifiers |= m;
    } else if (const std::string* key = canonical_key(part)) {
      if (have_key) return unexpected("mehr als eine Haupttaste: „" + std::string(part) + "“");
      combo.key = *key;
      have_key = true;
    } else {
      return unexpected("unbekannte Taste „" + std::string(part) + "“");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return unexpected("Tastenkürzel ohne Haupttaste: „" + std::string(text) + "“");
  return combo;
}

// The fixed order of modifiers gives equal combinations equal texts: "shift+ctrl+keya" parses and
// comes back as "Ctrl+Shift+KeyA".
std::string combination_text(const Combination& c) {
  std::string out;
  if (c.modifiers & kCtrl) out += "Ctrl+";
  if (c.modifiers & kAlt) out += "Alt+";
  if (c.modifiers & kShift) out += "Shift+";
  if (c.modifiers & kSuper) out += "Super+";
  return out + c.key;
}

// Returns 0, the X value for no symbol, when the name is unknown.
unsigned long keysym_of(std::string_view key) {
  const std::string* name = canonical_key(key);
  return name ? named_keys().at(*name) : 0;
}

// ---------------------------------------------------------------------------

namespace {

unsigned x_mask(std::uint8_t m) {
  unsigned mask = 0;
  if (m & kCtrl) mask |= ControlMask;
  if (m & kAlt) mask |= Mod1Mask;
  if (m & kShift) mask |= ShiftMask;
  if (m & kSuper) mask |= Mod4Mask;
  return mask;
}

// Applied to an event's state before the lookup in `grabs`, so lock keys and mouse buttons do not
// spoil the match.
constexpr unsigned kRelevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
// Caps Lock and Num Lock must not hide a combination.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// X errors of a grab arrive through the process-wide handler; the grab
// thread installs this one around its own requests only.
std::mutex g_error_mu;
// Set only while a grab is under way; errors of other connections are passed to the previous
// handler.
Display* g_error_display = nullptr;
std::atomic<bool> g_bad_access{false};
XErrorHandler g_previous = nullptr;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_error_display) {
    if (ev->error_code == BadAccess) g_bad_access = true;
    return 0;
  }
  return g_previous ? g_previous(dpy, ev) : 0;
}

}  // namespace

// Once the thread runs, it alone touches the display, `grabs`, `down` and `down_combo`, which
// therefore need no lock. `mu` guards only `requests` and `stopping`, which other threads write.
struct X11Shortcuts::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  Handler handler;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mu;
  std::deque<std::function<void()>> requests;
  bool stopping = false;
  std::map<std::pair<int, unsigned>, Combination> grabs;  // (keycode, mask) -> combination
  std::set<int> down;                                    // keycodes pressed now
  std::map<int, Combination> down_combo;

  Result<void, std::string> do_grab(const Combination& c) {
    KeySym sym = keysym_of(c.key);
    KeyCode code = sym ? XKeysymToKeycode(dpy, sym) : 0;
    if (code == 0) return unexpected("Taste „" + c.key + "“ gibt es auf dieser Tastatur nicht");
    unsigned mask = x_mask(c.modifiers);
    // Grabbing the same combination again succeeds without a request to the server.
    if (grabs.count({code, mask})) return {};
    std::lock_guard lock(g_error_mu);
    // Brings in the errors of earlier requests while the previous handler is still installed, so
    // they are not taken for errors of this grab.
    XSync(dpy, False);
    g_error_display = dpy;
    g_bad_access = false;
    g_previous = XSetErrorHandler(on_x_error);
    // X matches the modifiers of a grab exactly, so each combination is grabbed four times: plain,
    // with Caps Lock, with Num Lock and with both.
    for (unsigned extra : kIgnored) XGrabKey(dpy, code, mask | extra, root, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey does not wait for a reply; a refusal is certain to have reached on_x_error only
    // after this round trip.
    XSync(dpy, False);
    bool taken = g_bad_access;
    if (taken) {
      // Some of the four grabs may have succeeded, so all are released and a refused combination
      // leaves nothing behind.
      for (unsigned extra : kIgnored) XUngrabKey(dpy, code, mask | extra, root);
      XSync(dpy, False);
    }
    XSetErrorHandler(g_previous);
    g_error_display = nullptr;
    if (taken) return unexpected(std::string(kTakenText));
    grabs[{code, mask}] = c;
    return {};
  }

  Result<void, std::string> do_ungrab(const Combination& c) {
    KeySym sym = keysym_of(c.key);
    KeyCode code = sym ? XKeysymToKeycode(dpy, sym) : 0;
    unsigned mask = x_mask(c.modifiers);
    // An unknown key has keycode 0, which do_grab never stores, so it ends as not registered too.
    auto it = grabs.find({code, mask});
    if (it == grabs.end()) return unexpected(std::string("Tastenkürzel ist nicht registriert"));
    for (unsigned extra : kIgnored) XUngrabKey(dpy, code, mask | extra, root);
    // Waits for the server: once this returns, another program can take the
    // combination.
    XSync(dpy, False);
    grabs.erase(it);
    return {};
  }

  void handle(XEvent& ev) {
    if (ev.type == KeyPress) {
      int code = ev.xkey.keycode;
      if (down.count(code)) return;  // auto-repeat
      auto it = grabs.find({code, ev.xkey.state & kRelevant});
      if (it == grabs.end()) return;
      down.insert(code);
      down_combo[code] = it->second;
      handler(it->second, true);
    } else if (ev.type == KeyRelease) {
      int code = ev.xkey.keycode;
      // Looked up by keycode alone: the user may let go of Ctrl before the key, and the release
      // must still report the combination that was pressed.
      auto it = down_combo.find(code);
      if (it == down_combo.end()) return;
      Combination c = it->second;
      down.erase(code);
      down_combo.erase(it);
      handler(c, false);
    }
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      // Xlib may already have read events into its own queue, where poll on the socket would not
      // see them, so the queue is emptied before each wait.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu);
        work.swap(requests);
        // Requests queued before the stop are still carried out, so their callers get an answer.
        if (stopping && work.empty()) return;
      }
      for (auto& w : work) w();
      // The requests' XSync calls may have read key events into Xlib's queue, so it is checked
      // again before waiting.
      if (!work.empty()) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
      }
    }
  }

  // Runs `f` on the loop thread and returns its result. Calling it from the handler would block
  // for good, because the thread would wait for itself. The task sits in a shared_ptr because
  // std::function needs a copyable callable and packaged_task can only be moved.
  template <class F>
  auto run(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mu);
      requests.emplace_back([task] { (*task)(); });
    }
    // The byte only makes the pipe readable. If the pipe is full the write fails without blocking,
    // and the bytes already there wake the loop.
    char c = 1;
    (void)!::write(wake[1], &c, 1);
    return fut.get();
  }
};

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<X11Shortcuts>, std::string> X11Shortcuts::open(const std::string& display,
                                                                     Handler handler) {
  const char* name = display.empty() ? nullptr : display.c_str();
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return unexpected(std::string("keine X11-Anzeige für globale Tastenkürzel"));
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->root = DefaultRootWindow(dpy);
  impl->handler = std::move(handler);
  Bool supported = False;
  // Asks for a held key to repeat as presses without releases between them, which lets `down`
  // recognise the repeats.
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return unexpected(std::string("pipe fehlgeschlagen"));
  }
  XSelectInput(dpy, impl->root, KeyPressMask | KeyReleaseMask);
  XFlush(dpy);
  // Started last, when the display and pipe are ready. The raw pointer stays good because moving
  // the unique_ptr does not move the Impl.
  impl->thread = std::thread([p = impl.get()] { p->loop(); });
  return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(impl)));
}

X11Shortcuts::~X11Shortcuts() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  char c = 1;
  (void)!::write(impl_->wake[1], &c, 1);
  // The loop uses the display and the pipe until it returns, so both are closed only after the
  // join. Closing the display also ends the grabs still held.
  impl_->thread.join();
  XCloseDisplay(impl_->dpy);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

Result<void, std::string> X11Shortcuts::grab(const Combination& c) {
  return impl_->run([this, c] { return impl_->do_grab(c); });
}

Result<void, std::string> X11Shortcuts::ungrab(const Combination& c) {
  return impl_->run([this, c] { return impl_->do_ungrab(c); });
}

}  // namespace orvanta::platform::system
