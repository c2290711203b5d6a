#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/desktop/environment.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/shell.hpp"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileUri, PercentEncodesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(file_uri("/a/b-c_d.e~f"), "file:///a/b-c_d.e~f");
  EXPECT_EQ(file_uri("/x y/ä,%$(z)"), "file:///x%20y/%C3%A4%2C%25%24%28z%29");
}

// Runs an opener's operation on `io` (on this thread) until it answers; what
// it leaves waiting stays queued on `io`.
Result<void, std::string> finish(boost::asio::io_context& io,
                                 boost::asio::awaitable<Result<void, std::string>> operation) {
  auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A stand-in xdg-open first in PATH: records its arguments and its process
// id, then does what `then` says (a shell command).
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvanta-opener-XXXXXX";
    dir_ = mkdtemp(tmpl);
    record_ = dir_ / "record";
    fs::create_directories(dir_ / "bin");
    install("exit 0");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus_ = bus;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
    fs::remove_all(dir_);
  }
  void install(const std::string& then) {
    fs::path script = dir_ / "bin" / "xdg-open";
    const std::string part = (dir_ / "record.part").string();
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << part
                          << "'\necho $$ > '" << (dir_ / "pid").string() << "'\nmv '" << part << "' '"
                          << record_.string() << "'\n" << then << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // The arguments the fake received (bounded wait for the started program).
  std::string received() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t fake_pid() {
    received();
    pid_t pid = 0;
    std::ifstream(dir_ / "pid") >> pid;
    return pid;
  }

  boost::asio::io_context io_;
  fs::path dir_, record_;
  std::string old_path_;
  std::optional<std::string> old_bus_;
};

TEST_F(FakeXdgOpen, OpenPassesThePathAsOneArgumentWithoutShell) {
  fs::path nasty = dir_ / "a b;$(touch pwned)`id`'\".log";
  std::ofstream(nasty) << "x";
  auto opener = make_xdg_opener();
  ASSERT_TRUE(finish(io_, opener->open_path(nasty)).has_value());
  EXPECT_EQ(received(), nasty.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeXdgOpen, RevealWithoutFileManagerServiceOpensTheFolder) {
  fs::path file = dir_ / "logs dir" / "debug.log";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  auto opener = make_xdg_opener();
  ASSERT_TRUE(finish(io_, opener->reveal_path(file)).has_value());
  EXPECT_EQ(received(), file.parent_path().string() + "\n");
}

// xdg-open ends with the handler's verdict: no program for the file, or one
// that failed, is an error for the page instead of a silent success.
TEST_F(FakeXdgOpen, AnOpenerThatFailsIsAnError) {
  struct Case {
    std::string then;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "xdg-open: kein Programm für diese Datei gefunden"},
      {"exit 4", "xdg-open: das Programm hat die Datei nicht geöffnet"},
      {"exit 2", "xdg-open: Datei nicht gefunden"},
      {"exit 9", "xdg-open: Exit-Status 9"},
      {"kill -9 $$", "xdg-open: durch ein Signal beendet"},
  };
  auto opener = make_xdg_opener();
  for (const auto& c : cases) {
    install(c.then);
    auto opened = finish(io_, opener->open_path(dir_ / "x.txt"));
    EXPECT_EQ(opened ? std::string() : opened.error(), c.error) << c.then;
    auto shown = finish(io_, opener->reveal_path(dir_ / "x.txt"));
    EXPECT_EQ(shown ? std::string() : shown.error(), c.error) << c.then;
  }
}

// Some desktops' xdg-open runs the program itself and ends with it: still
// running after the answer time counts as opened, and it is reaped when it
// ends, on the awaiting task's executor, with no thread of its own.
TEST_F(FakeXdgOpen, AProgramStillRunningCountsAsOpenedAndIsReapedWithoutAThread) {
  install("sleep 1");
  const std::size_t threads = thread_count();
  auto opener = make_xdg_opener(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish(io_, opener->open_path(dir_ / "x.txt")).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const pid_t pid = fake_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(thread_count(), threads);
  io_.run();  // returns once the reaper has nothing left to wait for
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "left as a zombie";
  EXPECT_EQ(thread_count(), threads);
}

// Variables the program sets for its own processes (its web view's engine
// options, say) do not reach the programs it starts; a value the user set
// stays in force and does.
TEST_F(FakeXdgOpen, StartedProgramsDoNotGetTheProgramsOwnVariables) {
  ::setenv("ORVANTA_TEST_USER", "user", 1);
  set_for_own_processes("ORVANTA_TEST_USER", "own");
  set_for_own_processes("ORVANTA_TEST_OWN", "own");
  EXPECT_STREQ(std::getenv("ORVANTA_TEST_OWN"), "own");
  EXPECT_STREQ(std::getenv("ORVANTA_TEST_USER"), "user");
  const fs::path seen_file = dir_ / "environment";
  install("printf '%s %s' \"${ORVANTA_TEST_OWN-unset}\" \"${ORVANTA_TEST_USER-unset}\" > '" + seen_file.string() + "'");
  ASSERT_TRUE(finish(io_, make_xdg_opener()->open_path(dir_ / "x.txt")).has_value());
  std::string seen;
  std::getline(std::ifstream(seen_file), seen);
  EXPECT_EQ(seen, "unset user");
  ::unsetenv("ORVANTA_TEST_OWN");
  ::unsetenv("ORVANTA_TEST_USER");
}

TEST(XdgOpener, MissingProgramIsAnError) {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-orvanta", 1);
  boost::asio::io_context io;
  auto result = finish(io, make_xdg_opener()->open_path("/tmp/x"));
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("xdg-open"), std::string::npos);
}

TEST(HeadlessShell, EverythingReportsUnavailable) {
  auto shell = make_headless_shell();
  EXPECT_FALSE(shell->has_main_window());
  EXPECT_EQ(shell->set_tray_visible(true).error(), kUnavailableWithoutWindow);
  EXPECT_EQ(shell->autostart_enabled().error(), kUnavailableWithoutWindow);
  EXPECT_EQ(shell->register_shortcut("Ctrl+KeyM").error(), kUnavailableWithoutWindow);
  EXPECT_EQ(shell->notify("t", "b").error(), kUnavailableWithoutWindow);
  EXPECT_EQ(shell->restart().error(), kUnavailableWithoutWindow);
}

}  // namespace
}  // namespace orvanta::platform
