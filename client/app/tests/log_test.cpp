/*
 * Checks how log lines are laid out and where they go: to the console, by level alone, and to the
 * debug log file, by level and target while it is switched on. The file is either attached
 * directly as a descriptor or switched on through an App, which works out the path, rotates a
 * large old file and writes a first and a last line. The switch belongs to the process and not to
 * one App, so tests that turn it on affect any later logging until it is turned off again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/app/debug_log.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/log.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<std::string> file_lines(const fs::path& p) {
  // getline drops the newline, so lines from a file are compared without "\n", unlike those from
  // the console. A missing file gives an empty list.
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The part of a line after the time stamp.
std::string after_time(const std::string& line) {
  auto z = line.find("Z ");
  return z == std::string::npos ? line : line.substr(z + 2);
}

TEST(LogLine, Layout) {
  EXPECT_EQ(format_log_line(0, Level::Warn, "orvanta_x::y", "Nachricht", {}),
            "1970-01-01T00:00:00.000000Z  WARN orvanta_x::y: Nachricht\n");
  // The time is in microseconds since 1970: 1765656000123456 is 1765656000 seconds, or 20:00:00 on
  // 13 December 2025, plus 123456 microseconds.
  EXPECT_EQ(format_log_line(1765656000123456, Level::Error, "lib", "m",
                            {{"code", "5"}, {"why", "x"}}),
            "2025-12-13T20:00:00.123456Z ERROR lib: m code=5 why=x\n");
  EXPECT_EQ(after_time(format_log_line(0, Level::Trace, "t", "", {})), "TRACE t: \n");
  // Levels are right-aligned to five characters, so INFO and WARN start with a blank. An empty
  // message still leaves the blank after the colon.
  EXPECT_EQ(after_time(format_log_line(0, Level::Info, "t", "", {})), " INFO t: \n");
  EXPECT_EQ(after_time(format_log_line(0, Level::Debug, "t", "", {})), "DEBUG t: \n");
}

TEST(LogConsole, PassesWarningsAndErrorsOfEveryTarget) {
  testing::ConsoleCapture console;
  log(Level::Trace, "orvanta_a", "1");
  log(Level::Debug, "orvanta_a", "2");
  log(Level::Info, "orvanta_client_lib::join", "3");
  log(Level::Warn, "some_library", "4");
  log(Level::Error, "orvanta_a", "5");
  auto lines = console.lines();
  // The level alone decides: the info line from the program's own target is dropped, the warning
  // from a library is shown.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]), " WARN some_library: 4\n");
  EXPECT_EQ(after_time(lines[1]), "ERROR orvanta_a: 5\n");
}

TEST(LogConsole, NoColorSwitch) {
  struct Case {
    const char* value;
    bool colors;
  };
  // Unset and empty both keep colours on, and any readable text turns them off, whatever it says.
  // The byte 0xff cannot occur in UTF-8, and such a value is treated like an unset one.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}, {"ja", false}};
  for (const auto& c : cases) {
    init_logging(c.value);
    EXPECT_EQ(console_colors_enabled(), c.colors) << (c.value ? c.value : "(unset)");
  }
  std::vector<std::string> lines;
  init_logging(nullptr);
  set_console_writer([&](std::string_view l) { lines.emplace_back(l); });
  log_warn("orvanta_a", "farbig");
  init_logging("1");
  log_warn("orvanta_a", "schlicht");
  // The writer holds a reference to `lines`, so it has to go before that local does.
  set_console_writer(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\x1b["), std::string::npos);
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);
}

TEST(DebugLogFilter, TargetsAndLevels) {
  testing::TempDir dir;
  EXPECT_FALSE(debug_log_filter(Level::Error, "orvanta_a")) << "off by default";
  int fd = ::open((dir.path() / "f.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  debug_log_attach(fd);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // The target must begin with `orvanta`, in lower case; `orvant` is one letter short. A foreign
  // target is refused even at error level, and trace is refused even for the program's own
  // targets.
  const Case cases[] = {
      {Level::Trace, "orvanta_client_lib::x", false}, {Level::Debug, "orvanta_client_lib::x", true},
      {Level::Info, "orvanta_ui", true},              {Level::Warn, "orvanta", true},
      {Level::Error, "orvant", false},                {Level::Error, "hyper::client", false},
      {Level::Error, "Orvanta_x", false},             {Level::Warn, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_log_filter(c.level, c.target), c.passes) << c.target;
  }
  log_info("orvanta_client_lib::join", "info line");
  log_warn("some_library", "library warning");
  log(Level::Trace, "orvanta_x", "trace line");
  debug_log_detach();
  log_info("orvanta_client_lib::join", "after off");
  auto lines = file_lines(dir.path() / "f.log");
  // Of the four lines logged, one arrives: the others fail on target, on level, or because the log
  // was already detached.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_time(lines[0]), " INFO orvanta_client_lib::join: info line");
}

class DebugLog : public ::testing::Test {
 protected:
  fs::path log_path() const { return *t.app->paths().debug_log_path(); }
  testing::TestApp t{"work"};
};

TEST_F(DebugLog, SwitchOnWritesFirstLineOnceAndOffWritesLastLine) {
  set_debug_log(*t.app, true);
  // Switching to the state already in force writes nothing, so the file ends up with three lines
  // and not five.
  set_debug_log(*t.app, true);
  log_debug("orvanta_client_lib::view", "zwischen");
  set_debug_log(*t.app, false);
  set_debug_log(*t.app, false);
  auto lines = file_lines(log_path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(after_time(lines[0]),
            " INFO orvanta_client_lib::debug_log: Debug-Log eingeschaltet: Orvanta 0.4.0 (linux " +
                std::string(build_arch_name()) + "), Protokoll 1");
  EXPECT_EQ(after_time(lines[1]), "DEBUG orvanta_client_lib::view: zwischen");
  EXPECT_EQ(after_time(lines[2]), " INFO orvanta_client_lib::debug_log: Debug-Log ausgeschaltet");
  EXPECT_EQ(log_path(), t.tmp.path() / "data/net.orvanta.client/logs/profiles/work/debug.log");
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DebugLog, RotatesOnlyAboveFiveMebibytes) {
  // Five mebibytes are 5 * 1024 * 1024 = 5242880 bytes. A file of exactly that size is kept and
  // appended to; one byte more and it is moved aside.
  for (std::uintmax_t size : {std::uintmax_t{5242880}, std::uintmax_t{5242881}}) {
    // Clears both the log and any rotated file, so each size starts from the same state.
    fs::remove_all(log_path().parent_path());
    write_file(log_path(), std::string(size, 'x'));
    set_debug_log(*t.app, true);
    set_debug_log(*t.app, false);
    fs::path old = log_path().parent_path() / "debug.old.log";
    if (size > kDebugLogRotateAbove) {
      ASSERT_TRUE(fs::exists(old));
      EXPECT_EQ(fs::file_size(old), size);
      auto lines = file_lines(log_path());
      // The new file holds just the lines for switching on and off; the old content went to
      // debug.old.log whole.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("Debug-Log eingeschaltet"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(old));
      EXPECT_GT(fs::file_size(log_path()), size);
    }
  }
}

TEST_F(DebugLog, FrontEndLevels) {
  set_debug_log(*t.app, true);
  struct Case {
    const char* level;
    const char* shown;
  };
  // Level names are matched exactly, and anything unknown falls back to DEBUG, including names
  // that differ only in case.
  const Case cases[] = {{"error", "ERROR"}, {"warn", " WARN"}, {"info", " INFO"}, {"Warn", "DEBUG"},
                        {"INFO", "DEBUG"},  {"trace", "DEBUG"}, {"", "DEBUG"},    {"debug", "DEBUG"}};
  for (const auto& c : cases) debug_log_write(c.level, std::string("von der Seite ") + c.level);
  set_debug_log(*t.app, false);
  debug_log_write("error", "while off");
  auto lines = file_lines(log_path());
  // The two extra lines are those for switching on and off, which is why case i is found at line i
  // + 1. The message sent while off adds none.
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(after_time(lines[i + 1]),
              std::string(cases[i].shown) + " orvanta_ui: von der Seite " + cases[i].level);
  }
}

TEST_F(DebugLog, StatusReportsSwitchAndFile) {
  EXPECT_EQ(written_result(debug_log_status(*t.app)).text,
            "{\"enabled\":false,\"path\":" + dump_compact(Json(log_path().string())) +
                ",\"exists\":false}");
  // The file is put there by hand with the log off: whether it exists and whether logging is
  // enabled are reported independently.
  write_file(log_path(), "old\n");
  EXPECT_TRUE(debug_log_status(*t.app).exists);
  EXPECT_FALSE(debug_log_status(*t.app).enabled);
  set_debug_log(*t.app, true);
  EXPECT_TRUE(debug_log_status(*t.app).enabled);

  testing::FixedFolders none;
  App lost(AppConfig{}, none, std::nullopt, t.sink, *t.shell, t.opener, {});
  // This App has no folder and so no path, yet reports the log as enabled, because it was switched
  // on through the other App.
  EXPECT_EQ(written_result(debug_log_status(lost)).text, R"({"enabled":true,"path":null,"exists":false})");
}

TEST_F(DebugLog, SwitchOnFailuresLeaveItOff) {
  testing::ConsoleCapture console;
  testing::FixedFolders none;
  App lost(AppConfig{}, none, std::nullopt, t.sink, *t.shell, t.opener, {});
  set_debug_log(lost, true);
  EXPECT_FALSE(debug_log_switched_on());
  EXPECT_TRUE(console.contains(" WARN orvanta_client_lib::debug_log: Debug-Log: kein Log-Ordner"));

  // A plain file takes the place of the `logs` folder, so nothing can be created beneath it and
  // opening the log fails with "Not a directory".
  write_file(t.tmp.path() / "data/net.orvanta.client/logs", "a file, not a folder");
  set_debug_log(*t.app, true);
  EXPECT_FALSE(debug_log_switched_on());
  EXPECT_TRUE(console.contains("Debug-Log " + log_path().string() + " nicht schreibbar: Not a directory"));
}

// debug_log_open run to its end.
Result<void, UiError> open_log(App& app, bool reveal) {
  // run() returns once the coroutine has finished, so the future is ready and get() does not
  // block; an exception from the coroutine would come out there.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, debug_log_open(app, reveal), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST_F(DebugLog, OpenAndReveal) {
  EXPECT_EQ(open_log(*t.app, false).error(), ui_error(UiErrorCode::NotFound));
  // Without a file the opener is not even asked.
  EXPECT_TRUE(t.opener.calls.empty());
  write_file(log_path(), "x");
  EXPECT_TRUE(open_log(*t.app, false).has_value());
  EXPECT_TRUE(open_log(*t.app, true).has_value());
  ASSERT_EQ(t.opener.calls.size(), 2u);
  EXPECT_EQ(t.opener.calls[0], std::make_pair(std::string("open"), log_path()));
  EXPECT_EQ(t.opener.calls[1], std::make_pair(std::string("reveal"), log_path()));
  t.opener.failure = "kein Programm";
  EXPECT_EQ(open_log(*t.app, true).error(), ui_error(UiErrorCode::Internal, "kein Programm"));
  // An empty failure text is still a failure; the error then just has no detail.
  t.opener.failure = "";
  EXPECT_EQ(open_log(*t.app, true).error(), ui_error(UiErrorCode::Internal));
  fs::remove(log_path());
  // The opener is still set to fail, so NotFound shows that the file is looked for first.
  EXPECT_EQ(open_log(*t.app, true).error(), ui_error(UiErrorCode::NotFound));
}

}  // namespace
}  // namespace orvanta::client
