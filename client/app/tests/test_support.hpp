// Small fixtures for the core's tests: a temporary folder, fixed known
// folders, an event recorder, an opener recorder and a ready App.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/atomic_file.hpp"
#include "testkit/command_output.hpp"

namespace orvanta::client::testing {

using testkit::read_file;
void write_file(const std::filesystem::path& path, const std::string& bytes);

#ifdef ORVANTA_SOURCE_DIR
// The page's tests are fed a command's answer as this program gives it, from
// ui/tests/captured/<name>: the answer a command test expects, as
// "ok:<json>" (the file ends in a line break, the answer does not).
inline std::string captured_answer(const std::string& name) {
  std::string text = read_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "ui/tests/captured" / name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return "ok:" + text;
}
#endif

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FixedFolders final : public platform::KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming, local;
  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
  std::optional<std::filesystem::path> local_app_data() const override { return local; }
};

class RecordingSink final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

class RecordingOpener final : public platform::Opener {
 public:
  boost::asio::awaitable<Result<void, std::string>> open_path(std::filesystem::path p) override {
    co_return record("open", std::move(p));
  }
  boost::asio::awaitable<Result<void, std::string>> reveal_path(std::filesystem::path p) override {
    co_return record("reveal", std::move(p));
  }
  Result<void, std::string> record(std::string what, std::filesystem::path p) {
    calls.emplace_back(std::move(what), std::move(p));
    if (failure) return unexpected(*failure);
    return {};
  }
  std::vector<std::pair<std::string, std::filesystem::path>> calls;
  std::optional<std::string> failure;
};

// Captures console log lines (without colours) while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> lines();
  bool contains(const std::string& text);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An App over a temporary home: roaming data in <tmp>/config, local data in
// <tmp>/data.
struct TestApp {
  explicit TestApp(std::optional<std::string> profile = std::nullopt,
                   std::vector<std::string> args = {});
  ~TestApp();

  std::filesystem::path data_dir() const { return *app->paths().profile_data_dir(); }

  TempDir tmp;
  FixedFolders folders;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<platform::DesktopShell> shell;
  RecordingOpener opener;
  std::unique_ptr<App> app;
};

// Runs `write` again and again, the first time with the first system call of
// the durable write failing (as on a full disk), then the second, and so on,
// until a run meets no failure. After each failed run `after_failure` is
// called with the step that failed; the steps that were made to fail are
// returned, in order.
std::vector<WriteStep> fail_each_write_step_in_turn(const std::function<void()>& write,
                                                    const std::function<void(WriteStep)>& after_failure);

}  // namespace orvanta::client::testing
