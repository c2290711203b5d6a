// What GTK draws for the program's window in the page's theme, read off the
// X display: the list of an opened <select>.
#include "testkit/ui_e2e/tests/ui_e2e_support.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "capture/x11/connection.hpp"

namespace {

namespace x11 = orvanta::capture::x11;

// The whole screen, a pixel in four bytes (blue, green, red, ignored).
struct ScreenShot {
  std::vector<std::uint32_t> pixels;
  bool operator==(const ScreenShot&) const = default;
};

std::optional<ScreenShot> shoot_screen(x11::Connection& x) {
  const xcb_screen_t& screen = x.screen();
  x11::ImageReader reader(x);
  auto data = reader.read(x.root(), 0, 0, screen.width_in_pixels, screen.height_in_pixels, screen.root_depth);
  if (!data) return std::nullopt;
  ScreenShot shot;
  shot.pixels.resize(std::size_t{screen.width_in_pixels} * screen.height_in_pixels);
  std::memcpy(shot.pixels.data(), *data, shot.pixels.size() * 4);
  return shot;
}

// What appeared between two shots: how many pixels differ, and the colour
// most of them have in the later one.
struct Appeared {
  std::size_t pixels = 0;
  std::uint32_t colour = 0;
};

Appeared appeared(const ScreenShot& before, const ScreenShot& after) {
  std::unordered_map<std::uint32_t, std::size_t> colours;
  Appeared out;
  std::size_t most = 0;
  for (std::size_t i = 0; i < after.pixels.size() && i < before.pixels.size(); ++i) {
    const std::uint32_t now = after.pixels[i] & 0xffffff;
    if (now == (before.pixels[i] & 0xffffff)) continue;
    ++out.pixels;
    if (std::size_t n = ++colours[now]; n > most) {
      most = n;
      out.colour = now;
    }
  }
  return out;
}

// Relative luminance, 0 for black to 1 for white.
double luminance(std::uint32_t bgr) {
  auto channel = [&](int shift) { return static_cast<double>((bgr >> shift) & 0xff) / 255.0; };
  return 0.2126 * channel(16) + 0.7152 * channel(8) + 0.0722 * channel(0);
}

std::string hex(std::uint32_t bgr) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", bgr & 0xffffff);
  return text;
}

// The screen once it has stayed the same for half a second and, given
// `unlike`, no longer shows that shot. The window may show what the page drew
// some frames ago, on a loaded machine by far more than a frame.
std::optional<ScreenShot> settled_screen(x11::Connection& x, const ScreenShot* unlike) {
  std::optional<ScreenShot> last;
  auto since = Clock::now();
  auto end = since + 20s;
  while (Clock::now() < end) {
    auto shot = shoot_screen(x);
    if (!shot) return std::nullopt;
    if (!last || !(*last == *shot)) {
      last = std::move(shot);
      since = Clock::now();
    } else if (Clock::now() - since >= 500ms && !(unlike && *last == *unlike)) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// A list of four rows is far more than a focus ring or a caret.
constexpr std::size_t kListPixels = 4000;

// Shoots the screen until what appeared since `before` is at least (or, with
// `at_least` false, less than) a list's worth of pixels and two shots in a
// row agree; the last result, also when the limit passes first.
Appeared settled_change(x11::Connection& x, const ScreenShot& before, bool at_least) {
  Appeared last;
  std::optional<ScreenShot> previous;
  auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    auto shot = shoot_screen(x);
    if (!shot) break;
    last = appeared(before, *shot);
    if ((last.pixels >= kListPixels) == at_least && previous && *previous == *shot) break;
    previous = std::move(shot);
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

TEST_F(UiEndToEnd, AnOpenedSelectListIsDrawnInThePagesThemeAlsoAfterTheThemeChanges) {
  // The dark theme is stored before the start; the light one is chosen while
  // the program runs. The display's desktop asks for neither, and GTK's own
  // default is the light variant.
  const fs::path home = fs::temp_directory_path() / ("orvanta-ui-e2e-" + std::to_string(::getpid()) + "-select-theme");
  fs::remove_all(home);
  fs::create_directories(home / "config" / "net.orvanta.client");
  std::ofstream(home / "config" / "net.orvanta.client" / "settings.json") << R"({"appearance":{"theme":"dark"}})";
  struct RemoveHome {
    fs::path path;
    ~RemoveHome() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_home{home};
  Client c("select-theme", home);
  const std::string win = signed_in_window(c, "alice");
  if (HasFatalFailure()) return;
  auto x = x11::Connection::open();
  ASSERT_TRUE(x) << "no X connection";
  auto window = (*x)->root_geometry(static_cast<xcb_window_t>(std::stoul(win)));
  ASSERT_TRUE(window) << "the window " << win << " is gone";

  struct Case {
    const char* theme;
    bool dark;
  };
  for (const Case& k : {Case{"dark", true}, Case{"light", false}}) {
    SCOPED_TRACE(k.theme);
    auto earlier = shoot_screen(**x);
    ASSERT_TRUE(earlier) << "the screen cannot be read";
    json select = c.eval(R"(
      const { waitFor, click, byText } = window.__e2e;
      const theme = )" + js_string(k.theme) + R"(;
      if (!document.querySelector('[data-testid=settings]'))
        window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
      const dialog = await waitFor(() => document.querySelector('[data-testid=settings]'), 30000, 'the settings dialog');
      click(await waitFor(() => byText('nav button', 'Appearance', dialog), 10000, 'the appearance page'));
      const page = await waitFor(() => dialog.querySelector('[data-testid=settings-appearance]'), 10000, 'the appearance page');
      click(page.querySelector('[role=radio][data-value=' + theme + ']'));
      await waitFor(() => document.documentElement.dataset.theme === theme, 10000, 'the page in the theme');
      const select = page.querySelector('#settings-font-scale');
      select.scrollIntoView({ block: 'center' });
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const r = select.getBoundingClientRect();
      return { x: (r.left + r.width / 2) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio };
    )");
    ASSERT_TRUE(select.is_object()) << c.log();
    const int at_x = window->x + static_cast<int>(select.value("x", 0.0));
    const int at_y = window->y + static_cast<int>(select.value("y", 0.0));

    auto before = settled_screen(**x, &*earlier);
    ASSERT_TRUE(before) << "the screen cannot be read";
    capture("xdotool mousemove --sync " + std::to_string(at_x) + " " + std::to_string(at_y) + " click 1");
    Appeared list = settled_change(**x, *before, true);
    ASSERT_GE(list.pixels, kListPixels) << "no list opened at " << at_x << "," << at_y;
    const double light = luminance(list.colour);
    if (k.dark) EXPECT_LT(light, 0.3) << "the list's background is " << hex(list.colour);
    else EXPECT_GT(light, 0.7) << "the list's background is " << hex(list.colour);

    capture("xdotool key Escape");
    EXPECT_LT(settled_change(**x, *before, false).pixels, kListPixels) << "the list stayed open";
  }
}

}  // namespace
