#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/opener.hpp"
#include "platform/desktop/shell.hpp"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileUri, PercentEncodesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(file_uri("/a/b-c_d.e~f"), "file:///a/b-c_d.e~f");
  EXPECT_EQ(file_uri("/x y/ä,%$(z)"), "file:///x%20y/%C3%A4%2C%25%24%28z%29");
}

class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvanta-opener-XXXXXX";
    dir_ = mkdtemp(tmpl);
    record_ = dir_ / "record";
    fs::path script = dir_ / "bin" / "xdg-open";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / "record.part").string() << "'\nmv '"
                          << (dir_ / "record.part").string() << "' '" << record_.string()
                          << "'\n";
    ::chmod(script.c_str(), 0755);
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

  fs::path dir_, record_;
  std::string old_path_;
  std::optional<std::string> old_bus_;
};

TEST_F(FakeXdgOpen, OpenPassesThePathAsOneArgumentWithoutShell) {
  fs::path nasty = dir_ / "a b;$(touch pwned)`id`'\".log";
  std::ofstream(nasty) << "x";
  auto opener = make_xdg_opener();
  ASSERT_TRUE(opener->open_path(nasty).has_value());
  EXPECT_EQ(received(), nasty.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeXdgOpen, RevealWithoutFileManagerServiceOpensTheFolder) {
  fs::path file = dir_ / "logs dir" / "debug.log";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  auto opener = make_xdg_opener();
  ASSERT_TRUE(opener->reveal_path(file).has_value());
  EXPECT_EQ(received(), file.parent_path().string() + "\n");
}

TEST(XdgOpener, MissingProgramIsAnError) {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-orvanta", 1);
  auto result = make_xdg_opener()->open_path("/tmp/x");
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
