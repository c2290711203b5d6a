// The program under Wayland, in a headless compositor of its own (the test
// command runs under scripts/own-wayland.sh); skipped where there is none.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/command_output.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaylandWindow, StartsAndDrawsItsPageWithoutAToolkitWarning) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) {
    GTEST_SKIP() << "no Wayland compositor: scripts/own-wayland.sh starts mutter where it is installed";
  }
  const fs::path home = fs::temp_directory_path() / ("orvanta-wayland-" + std::to_string(::getpid()));
  fs::remove_all(home);
  orvanta::testkit::make_private_home(home);
  const fs::path out = home / "output.txt";
  const std::string probe = std::string(ORVANTA_BINARY_DIR) + "/tests/orvanta-shell-probe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The home's own runtime folder takes the place of the compositor's:
    // its socket is named by its full path.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (wayland[0] != '/' && runtime) ::setenv("WAYLAND_DISPLAY", (fs::path(runtime) / wayland).c_str(), 1);
    orvanta::testkit::enter_private_home(home);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // What the toolkit says goes to standard error: both end up in one file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The window is built, the tray and the desktop's facilities are set up
  // and the page has drawn its first frame in the window.
  bool painted = false;
  for (auto end = Clock::now() + 120s; !painted && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    painted = ("\n" + orvanta::testkit::read_file(out)).find("\nORVANTA-PAINT ") != std::string::npos;
  }
  ::kill(pid, SIGTERM);
  auto ended = orvanta::testkit::wait_child(pid, 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string output = orvanta::testkit::read_file(out);
  EXPECT_TRUE(painted) << "the page was never drawn:\n" << output;
  EXPECT_TRUE(ended) << "the program did not end on SIGTERM";

  static const std::regex kToolkitWarning(R"(\b(Gtk|Gdk)-(CRITICAL|WARNING)\b)");
  std::istringstream lines(output);
  std::string warnings;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, kToolkitWarning)) warnings += line + "\n";
  }
  EXPECT_EQ(warnings, "") << "the toolkit warned, from start to end";
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
