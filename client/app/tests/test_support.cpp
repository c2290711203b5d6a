/*
 * Implements the shared fixtures: files and folders that clean up after themselves, a console
 * recorder, an App over a temporary home, and a driver that makes a durable write fail at one step
 * after another. The console writer, the debug log and the write faults are global to the process,
 * so whoever sets one has to reset it before the next test.
 */
#include "client/app/tests/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/app/debug_log.hpp"
#include "client/app/log.hpp"

namespace orvanta::client::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
  // mkdtemp fills in the six X in place, so it needs a writable buffer that ends in them.
  char* made = ::mkdtemp(tmpl.data());
  path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form does not throw, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

ConsoleCapture::ConsoleCapture() {
  init_logging("1");
  set_console_writer([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// The writer holds this object's address, so it has to go before the members do.
ConsoleCapture::~ConsoleCapture() { set_console_writer(nullptr); }

std::vector<std::string> ConsoleCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ConsoleCapture::contains(const std::string& text) {
  // Works on the copy from lines(). Taking mu_ here as well would lock it twice, which std::mutex
  // does not allow.
  for (const auto& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TestApp::TestApp(std::optional<std::string> profile, std::vector<std::string> args) {
  // The folders must be filled in before the App is built from them.
  folders.roaming = tmp.path() / "config";
  folders.local = tmp.path() / "data";
  shell = platform::make_headless_shell();
  app = std::make_unique<App>(AppConfig{}, folders, std::move(profile), sink, *shell, opener,
                              std::move(args));
}

TestApp::~TestApp() {
  // The debug log is process-wide; leave it off for the next test.
  debug_log_detach();
}

namespace {
struct NthCallFails {
  int n = 0;
  int seen = 0;
  std::optional<WriteStep> failed;
};
int fail_nth_call(WriteStep step, void* context) {
  auto& f = *static_cast<NthCallFails*>(context);
  // Only call number n fails: with n = 3 the first two calls pass, the third gives ENOSPC and
  // later ones pass again.
  if (++f.seen != f.n) return 0;
  f.failed = step;
  return ENOSPC;
}
}  // namespace

std::vector<WriteStep> fail_each_write_step_in_turn(const std::function<void()>& write,
                                                    const std::function<void(WriteStep)>& after_failure) {
  std::vector<WriteStep> failed;
  for (int n = 1;; ++n) {
    NthCallFails faults{n};
    WriteFaults previous = set_write_faults({fail_nth_call, &faults});
    write();
    // Restored before the callback runs, so writes made there are not counted, and before faults
    // goes out of scope.
    set_write_faults(previous);
    // With four steps, runs 1 to 4 each fail once and run 5 finds no fifth call to fail, which
    // ends the loop.
    if (!faults.failed) return failed;
    failed.push_back(*faults.failed);
    after_failure(*faults.failed);
  }
}

}  // namespace orvanta::client::testing
