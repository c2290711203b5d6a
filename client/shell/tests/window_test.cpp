// The program in a real window: needs an X display (the test command runs
// under Xvfb with a window manager); skipped without one.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/command_output.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using orvanta::testkit::capture;
using orvanta::testkit::read_file;
using orvanta::testkit::wait_child;

// One run of a program with a home of its own; ended with SIGTERM.
class Program {
 public:
  // `settings`: the settings file the program finds at its start. `home`:
  // the home of an earlier run to start in again (kept by that run's
  // object), else a fresh one.
  Program(const std::string& binary, std::vector<std::string> args, const std::string& settings = "",
          const fs::path* home = nullptr) {
    owns_home_ = home == nullptr;
    home_ = home ? *home
                 : fs::temp_directory_path() / ("orvanta-window-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter_++));
    if (owns_home_) fs::remove_all(home_);
    fs::create_directories(home_);
    if (!settings.empty()) {
      fs::create_directories(home_ / "config/net.orvanta.client");
      std::ofstream(home_ / "config/net.orvanta.client/settings.json") << settings;
    }
    orvanta::testkit::make_private_home(home_);
    out_ = home_ / "stdout.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      orvanta::testkit::enter_private_home(home_);
      ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
      std::FILE* f = std::freopen(out_.c_str(), "w", stdout);
      (void)f;
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (owns_home_) fs::remove_all(home_, ec);
  }
  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the program to end by itself.
  bool ended(std::chrono::seconds limit) { return wait_child(pid_, limit).has_value(); }
  // Sends SIGTERM and waits up to `limit` for the program to end: its wait
  // status, or nothing when it is still running.
  std::optional<int> terminate(std::chrono::seconds limit) {
    ::kill(pid_, SIGTERM);
    return wait_child(pid_, limit);
  }
  const fs::path& home() const { return home_; }
  std::string output() const { return read_file(out_); }

  // The first visible window of this process, waiting up to `limit`.
  std::optional<std::string> window(std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string ids = capture("xdotool search --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null");
      std::istringstream in(ids);
      std::string id;
      if (in >> id) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // The line that starts with `tag`, waiting up to `limit`.
  std::optional<std::string> line(const std::string& tag, std::chrono::seconds limit) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::istringstream in(output());
      std::string l;
      while (std::getline(in, l)) {
        if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

 private:
  static inline int counter_ = 0;
  bool owns_home_ = true;
  fs::path home_;
  fs::path out_;
  pid_t pid_ = -1;
};

std::string binary(const char* relative) { return std::string(ORVANTA_BINARY_DIR) + "/" + relative; }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    for (const char* tool : {"xdotool", "xwininfo", "import", "convert"}) {
      if (capture(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " missing";
    }
  }
};

int xwininfo_value(const std::string& info, const std::string& key) {
  auto at = info.find(key + ":");
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + key.size() + 1);
}

// The number of colours in a screenshot of window `win`.
int screenshot_colours(const std::string& win, const fs::path& shot) {
  capture("import -window " + win + " " + shot.string() + " 2>/dev/null");
  return std::atoi(capture("convert " + shot.string() + " -format %k info: 2>/dev/null").c_str());
}

// Waits up to `limit` until the window shows a page (more than a few colours).
bool page_drawn(const std::string& win, const fs::path& shot, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (screenshot_colours(win, shot) >= 8) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The visible windows of process `pid` (menus included).
std::vector<std::string> visible_windows(pid_t pid) {
  std::istringstream in(capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

// The web processes started by process `pid`.
std::vector<std::string> web_processes(pid_t pid) {
  std::istringstream in(capture("pgrep -P " + std::to_string(pid) + " -f WebKitWebProcess 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

TEST_F(WindowTest, MainWindowMapsAtItsSizeWithTitleAndShowsThePage) {
  Program app(binary("bin/orvanta"), {});
  auto win = app.window();
  ASSERT_TRUE(win.has_value()) << "no window appeared";
  EXPECT_EQ(capture("xdotool getwindowname " + *win), "Orvanta\n");
  std::string info = capture("xwininfo -id " + *win);
  EXPECT_EQ(xwininfo_value(info, "Width"), 1200) << info;
  EXPECT_EQ(xwininfo_value(info, "Height"), 760) << info;

  // The page is drawn: the screenshot is not one flat colour.
  fs::path shot = app.home() / "shot.png";
  int colours = 0;
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && colours < 8) {
    capture("import -window " + *win + " " + shot.string() + " 2>/dev/null");
    colours = std::atoi(capture("convert " + shot.string() + " -format %k info: 2>/dev/null").c_str());
    if (colours < 8) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(colours, 8) << "the screenshot shows no page";
}

TEST_F(WindowTest, RightClickOutsideThePageMenusOpensNoBrowserMenu) {
  Program app(binary("bin/orvanta"), {});
  auto win = app.window();
  ASSERT_TRUE(win.has_value()) << "no window appeared";
  ASSERT_TRUE(page_drawn(*win, app.home() / "shot.png", std::chrono::seconds(120)));
  auto before = visible_windows(app.pid());
  // Both on the page's empty background and near a corner.
  for (const char* at : {"600 380", "20 740"}) {
    capture("xdotool mousemove --window " + *win + " " + at + " click 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(visible_windows(app.pid()), before) << "a menu opened at " << at;
    capture("xdotool key Escape");
  }
}

// Has the display paint window `win`'s own background over all of it, as it
// does when the window is mapped or uncovered, before the program draws;
// false without python3.
bool paint_own_background(const std::string& win) {
  static const char* const kClear = R"PY(
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XClearArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 2 + [ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d: sys.exit(1)
x.XClearArea(d, int(sys.argv[1]), 0, 0, 0, 0, 0)
x.XSync(d, 0)
print('cleared')
)PY";
  return capture("python3 -c \"" + std::string(kClear) + "\" " + win + " 2>/dev/null") == "cleared\n";
}

// The share of an image's pixels that have its commonest colour, and that
// colour's brightness (0 to 1).
std::pair<double, double> commonest_colour(const fs::path& image) {
  std::istringstream lines(capture("convert " + image.string() + " -format %c histogram:info: 2>/dev/null"));
  double total = 0, most = 0, brightness = -1;
  for (std::string line; std::getline(lines, line);) {
    int r = 0, g = 0, b = 0;
    double count = 0;
    auto paren = line.find('(');
    if (paren == std::string::npos || std::sscanf(line.c_str(), " %lf:", &count) != 1 ||
        std::sscanf(line.c_str() + paren, "(%d,%d,%d", &r, &g, &b) != 3)
      continue;
    total += count;
    if (count > most) {
      most = count;
      brightness = (r + g + b) / (3 * 255.0);
    }
  }
  return {total > 0 ? most / total : 0, brightness};
}

// From the first screenshot on the window shows the stored theme's colours,
// never the toolkit's white nor the black of a window that has not drawn
// yet: what the display paints before the program draws is that colour too.
TEST_F(WindowTest, BeforeThePagePaintsTheWindowShowsTheStoredThemesBackground) {
  if (capture("command -v python3").empty()) GTEST_SKIP() << "python3 missing";
  struct Case {
    const char* theme;
    double min_mean, max_mean;  // mean brightness, 0 to 1
  };
  for (const Case& c : {Case{"dark", 0.0, 0.25}, Case{"light", 0.6, 0.9}}) {
    Program app(binary("bin/orvanta"), {},
                std::string(R"({"appearance":{"theme":")") + c.theme + R"("}})");
    auto win = app.window();
    ASSERT_TRUE(win.has_value()) << "no window appeared";
    fs::path shot = app.home() / "first.png";
    capture("import -window " + *win + " " + shot.string() + " 2>/dev/null");
    double mean = std::atof(capture("convert " + shot.string() + " -format %[fx:mean] info: 2>/dev/null").c_str());
    EXPECT_GE(mean, c.min_mean) << c.theme;
    EXPECT_LE(mean, c.max_mean) << c.theme;

    // The window's own background, painted by the display alone (no
    // exposure follows, so the program draws over it only where the page
    // changes, a blinking caret say): the theme's colour, all but flat.
    ASSERT_TRUE(page_drawn(*win, shot, std::chrono::seconds(120))) << c.theme;
    ASSERT_TRUE(paint_own_background(*win)) << c.theme;
    fs::path own = app.home() / "own.png";
    capture("import -window " + *win + " " + own.string() + " 2>/dev/null");
    auto [share, brightness] = commonest_colour(own);
    EXPECT_GE(share, 0.99) << c.theme;
    EXPECT_GE(brightness, c.min_mean) << c.theme;
    EXPECT_LE(brightness, c.max_mean) << c.theme;
  }
}

// Without a compositor a window must redraw what another window uncovers.
TEST_F(WindowTest, AnAreaUncoveredByAnotherWindowIsDrawnAgain) {
  if (capture("command -v xmessage").empty()) GTEST_SKIP() << "xmessage missing";
  Program app(binary("bin/orvanta"), {});
  auto win = app.window();
  ASSERT_TRUE(win.has_value()) << "no window appeared";
  fs::path before = app.home() / "before.png";
  ASSERT_TRUE(page_drawn(*win, before, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the page settles
  capture("import -window " + *win + " " + before.string() + " 2>/dev/null");
  std::string info = capture("xwininfo -id " + *win);
  int x = xwininfo_value(info, "Absolute upper-left X");
  int y = xwininfo_value(info, "Absolute upper-left Y");

  // Another window over the middle of this one, then gone again.
  std::string geometry = "500x300+" + std::to_string(x + 300) + "+" + std::to_string(y + 200);
  pid_t cover = ::fork();
  if (cover == 0) {
    ::execlp("xmessage", "xmessage", "-geometry", geometry.c_str(), "cover", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(cover, SIGTERM);
  ::waitpid(cover, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The screen (not the window's own buffer) shows the page as before.
  fs::path after = app.home() / "after.png";
  capture("import -window root -crop 1200x760+" + std::to_string(x) + "+" + std::to_string(y) + " +repage " +
          after.string() + " 2>/dev/null");
  std::string differing = capture("compare -metric AE -fuzz 10% " + before.string() + " " + after.string() +
                                  " null: 2>&1");
  EXPECT_LT(std::atof(differing.c_str()), 1200 * 760 / 100.0) << differing << " pixels differ";
}

TEST_F(WindowTest, AKilledWebProcessIsReplacedAndThePageLoadsAgain) {
  Program app(binary("bin/orvanta"), {}, R"({"system":{"debugLog":true}})");
  auto win = app.window();
  ASSERT_TRUE(win.has_value()) << "no window appeared";
  fs::path shot = app.home() / "shot.png";
  ASSERT_TRUE(page_drawn(*win, shot, std::chrono::seconds(120)));
  auto first = web_processes(app.pid());
  ASSERT_EQ(first.size(), 1u) << "web processes: " << first.size();
  ASSERT_EQ(::kill(std::stoi(first[0]), SIGKILL), 0);

  // A new web process draws the page again.
  std::vector<std::string> now;
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    now = web_processes(app.pid());
    if (now.size() == 1 && now[0] != first[0]) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_TRUE(page_drawn(*win, shot, std::chrono::seconds(120))) << "the page stays blank";
  EXPECT_EQ(::kill(app.pid(), 0), 0) << "the program ended with its web process";

  // The debug log says what happened and the start-up steps of both pages.
  std::string log;
  end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    log = read_file(app.home() / "data/net.orvanta.client/logs/debug.log");
    auto after_crash = log.find("web process crashed");
    if (log.find("page interactive", after_crash) != std::string::npos &&
        log.find("first screen drawn", after_crash) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(log.find("the web process crashed or was killed; loading the page again"), std::string::npos) << log;
  for (const char* step :
       {"window mapped", "web process ready", "page painted", "page interactive", "first screen drawn"}) {
    EXPECT_NE(log.find(std::string("start-up: ") + step), std::string::npos) << step << "\n" << log;
  }
}

// The value of `name` in the environment of process `pid`; empty when unset.
std::string environment_value(const std::string& pid, const std::string& name) {
  std::string env = read_file("/proc/" + pid + "/environ");
  std::string key = name + "=";
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// The script engine's options for the web process: the small-heap collector
// and no compilers, unless the user chose otherwise.
TEST_F(WindowTest, TheWebProcessGetsTheScriptEngineOptionsUnlessTheUserChoseOtherwise) {
  struct Case {
    const char* given_mini;  // nullptr: not set when the program starts
    const char* given_jit;
    const char* expected_mini;
    const char* expected_jit;
  };
  for (const Case& c : {Case{nullptr, nullptr, "true", "false"}, Case{"false", "true", "false", "true"}}) {
    SCOPED_TRACE(c.given_mini ? "set by the user" : "unset");
    // The program inherits the environment at its start.
    auto give = [](const char* name, const char* value) {
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    };
    give("JSC_forceMiniVMMode", c.given_mini);
    give("JSC_useJIT", c.given_jit);
    Program app(binary("bin/orvanta"), {});
    ::unsetenv("JSC_forceMiniVMMode");
    ::unsetenv("JSC_useJIT");
    ASSERT_TRUE(app.window().has_value()) << "no window appeared";
    std::vector<std::string> web;
    auto end = Clock::now() + std::chrono::seconds(60);
    while ((web = web_processes(app.pid())).empty() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(web.size(), 1u);
    EXPECT_EQ(environment_value(web[0], "JSC_forceMiniVMMode"), c.expected_mini);
    EXPECT_EQ(environment_value(web[0], "JSC_useJIT"), c.expected_jit);
  }
}

// Without a graphics card the window draws no OpenGL: the driver (Mesa's
// software one, LLVM with it) is the web process's alone, and the web
// process gets the environment as it was. A list of EGL drivers the user
// set is left to take effect in both.
TEST_F(WindowTest, WithoutAGraphicsCardOnlyTheWebProcessLoadsTheGraphicsDriver) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) GTEST_SKIP() << "this machine has a graphics card";
  }
  const std::string mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  if (!fs::exists(mesa)) GTEST_SKIP() << "no Mesa EGL driver";
  struct Case {
    const char* given;  // __EGL_VENDOR_LIBRARY_FILENAMES at the start; nullptr: unset
    bool window_has_driver;
  };
  for (const Case& c : {Case{nullptr, false}, Case{mesa.c_str(), true}}) {
    SCOPED_TRACE(c.given ? c.given : "unset");
    if (c.given) ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", c.given, 1);
    else ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    Program app(binary("bin/orvanta"), {});
    ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    auto win = app.window();
    ASSERT_TRUE(win.has_value()) << "no window appeared";
    ASSERT_TRUE(page_drawn(*win, app.home() / "shot.png", std::chrono::seconds(120)));
    std::vector<std::string> web = web_processes(app.pid());
    ASSERT_EQ(web.size(), 1u);
    // What each process has mapped, shared objects among it.
    const std::string own = read_file("/proc/" + std::to_string(app.pid()) + "/maps");
    const std::string theirs = read_file("/proc/" + web[0] + "/maps");
    EXPECT_NE(theirs.find("libEGL_mesa"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("libLLVM"), std::string::npos) << theirs;
    EXPECT_EQ(own.find("libEGL_mesa") != std::string::npos, c.window_has_driver) << own;
    EXPECT_EQ(own.find("libLLVM") != std::string::npos, c.window_has_driver) << own;
    EXPECT_EQ(environment_value(web[0], "__EGL_VENDOR_LIBRARY_FILENAMES"), c.given ? c.given : "");
  }
}

// {x, y, width, height} of window `win` as the X server has it.
std::array<int, 4> geometry(const std::string& win) {
  std::string info = capture("xwininfo -id " + win);
  return {xwininfo_value(info, "Absolute upper-left X"), xwininfo_value(info, "Absolute upper-left Y"),
          xwininfo_value(info, "Width"), xwininfo_value(info, "Height")};
}

// Waits up to 10 s for window `win` to have `wanted`.
std::array<int, 4> settle(const std::string& win, const std::array<int, 4>& wanted) {
  auto end = Clock::now() + std::chrono::seconds(10);
  std::array<int, 4> now = geometry(win);
  while (now != wanted && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = geometry(win);
  }
  return now;
}

// The window keeps no place of its own: however it was moved, resized and
// ended, the next start opens it at 1200×760 where the window manager puts
// it.
TEST_F(WindowTest, TheWindowOpensAtItsSizeWhereverItWasLeft) {
  ASSERT_EQ(capture("xdotool getdisplaygeometry"), "1920 1080\n") << "the test expects own-display.sh's screen";
  const std::array<int, 4> left{150, 120, 1000, 700};
  struct Ending {
    const char* what;
    std::function<bool(Program&, const std::string& win)> end;
  };
  const Ending endings[] = {
      {"closed through the window manager",
       [](Program& p, const std::string& win) {
         capture("xdotool windowactivate --sync " + win + " key --clearmodifiers alt+F4");
         return p.ended(std::chrono::seconds(30));
       }},
      {"ended by the desktop session (SIGTERM)",
       [](Program& p, const std::string&) { return p.terminate(std::chrono::seconds(30)).has_value(); }},
  };
  Program first(binary("bin/orvanta"), {});
  std::optional<Program> later;
  Program* run = &first;
  for (const Ending& ending : endings) {
    auto win = run->window();
    ASSERT_TRUE(win.has_value()) << "no window appeared";
    capture("xdotool windowsize --sync " + *win + " 1000 700 windowmove --sync " + *win + " 150 120");
    ASSERT_EQ(settle(*win, left), left) << ending.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(ending.end(*run, *win)) << ending.what << ": the program did not end";

    later.emplace(binary("bin/orvanta"), std::vector<std::string>{}, "", &first.home());
    run = &*later;
    auto again = run->window();
    ASSERT_TRUE(again.has_value()) << "no window appeared";
    std::string info = capture("xwininfo -id " + *again);
    EXPECT_EQ(xwininfo_value(info, "Width"), 1200) << ending.what << "\n" << info;
    EXPECT_EQ(xwininfo_value(info, "Height"), 760) << ending.what << "\n" << info;
    EXPECT_NE(geometry(*again)[0], left[0]) << ending.what << "\n" << info;
  }
}

TEST_F(WindowTest, AProfileNamesTheWindowAndKeepsItsOwnWebViewData) {
  Program app(binary("bin/orvanta"), {"--profile", "work"});
  auto win = app.window();
  ASSERT_TRUE(win.has_value()) << "no window appeared";
  EXPECT_EQ(capture("xdotool getwindowname " + *win), "Orvanta (work)\n");
  std::string info = capture("xwininfo -id " + *win);
  EXPECT_EQ(xwininfo_value(info, "Width"), 1200) << info;
  fs::path webview = app.home() / "data/net.orvanta.client/profiles/work/webview";
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && !fs::exists(webview / "storage")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(fs::is_directory(webview / "storage")) << webview;
}

// The page's own script drives the bridge (see probe_main.cpp) and reports.
TEST_F(WindowTest, PageCallsCommandsReceivesEventsBytesAndChannelsAndForeignCallsAreRefused) {
  Program app(binary("tests/orvanta-shell-probe"), {});
  auto text = app.line("ORVANTA-PROBE", std::chrono::seconds(240));
  ASSERT_TRUE(text.has_value()) << "no report from the page:\n" << app.output();
  json r = json::parse(*text);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_EQ(r["shell"], true);
  EXPECT_EQ(r["windowLabel"], "main");

  // get_app_info answers its JSON.
  EXPECT_EQ(r["appInfo"]["ok"], true);
  EXPECT_EQ(json::parse(r["appInfo"]["json"].get<std::string>()),
            json::parse(R"({"version":"0.4.0","protocol_version":1})"));
  // The shell's own rejection texts and the dispatcher's argument errors.
  EXPECT_EQ(r["unknown"], json::parse(R"({"ok":false,"json":"\"Command no_such_command not found\""})"));
  EXPECT_EQ(r["badArgs"]["ok"], false);
  EXPECT_EQ(json::parse(r["badArgs"]["json"].get<std::string>()),
            "invalid args `values` for command `settings_set`: command settings_set missing required key values");

  // settings_set from the page comes back as an event to the page.
  EXPECT_EQ(r["settingsSet"]["ok"], true);
  EXPECT_EQ(json::parse(r["settingsChanged"].get<std::string>()),
            json::parse(R"({"section":"probe","value":{"answer":42}})"));

  // A 5 MB raw body with call headers, there and back.
  json upload = json::parse(r["upload"]["reply"]["json"].get<std::string>());
  EXPECT_EQ(upload["size"], 5 * 1024 * 1024);
  EXPECT_EQ(upload["fnv"], r["upload"]["expectFnv"]);
  EXPECT_EQ(upload["headers"], json::parse(R"({"instance":"7","name":"Bild%20%C3%A4.png","strip-metadata":"1"})"));
  EXPECT_EQ(r["echoSame"], true);

  // 10 000 channel messages, all in order.
  EXPECT_EQ(r["channelExpected"], 10000);
  EXPECT_EQ(r["channel"]["received"], 10000);
  EXPECT_EQ(r["channel"]["inOrder"], true);

  // The access list.
  EXPECT_EQ(r["pluginIsMaximized"], json::parse(R"({"ok":true,"json":"false"})"));
  EXPECT_EQ(r["pluginVersion"], json::parse(R"({"ok":true,"json":"\"0.4.0\""})"));
  EXPECT_EQ(r["pluginSetTitle"]["ok"], false);
  EXPECT_EQ(r["pluginOpenFile"]["ok"], false);

  // A frame of a foreign origin is refused and changed nothing; a child frame
  // has no page object; the page cannot navigate away.
  EXPECT_FALSE(r["foreign"].contains("reply") && r["foreign"]["reply"].is_string()) << r["foreign"].dump();
  EXPECT_TRUE(r["foreign"].contains("error") || r["foreign"]["status"] == 403) << r["foreign"].dump();
  EXPECT_FALSE(r["settingsAfter"].contains("foreign"));
  EXPECT_EQ(r["settingsAfter"]["probe"]["answer"], 42);
  EXPECT_EQ(r["childHasShell"], false);
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["localStorage"], "1");

  // What the page changed is in the profile's settings.json.
  std::string saved = read_file(app.home() / "config/net.orvanta.client/settings.json");
  EXPECT_NE(saved.find("\"answer\": 42"), std::string::npos) << saved;
}

}  // namespace
