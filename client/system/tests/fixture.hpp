// A running App over a recording shell facade, with the system commands in a
// dispatcher and a settings store in a temporary folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/settings.hpp"

namespace orvanta::client::testing {

class FakeShell final : public platform::DesktopShell {
 public:
  // Knobs.
  bool window = true;
  std::optional<bool> foreground = false;  // nothing: the question fails
  std::optional<std::string> notify_error, autostart_error, autostart_read_error;
  bool autostart_keeps = true;  // the system keeps what it is told
  std::set<std::string> taken;  // combinations (as written) another program holds
  std::optional<std::string> refusal;  // every registration refused with this text

  // Records.
  std::vector<std::string> calls;
  bool autostart = false;
  std::vector<std::string> grabbed;

  bool has_main_window() const override { return window; }
  Result<void, std::string> show_main_window() override { return rec("show"); }
  Result<bool, std::string> main_window_in_foreground() override {
    calls.push_back("foreground?");
    if (!foreground) return unexpected(std::string("no answer"));
    return *foreground;
  }
  Result<void, std::string> request_attention() override { return rec("attention"); }
  Result<void, std::string> set_tray_visible(bool v) override {
    return rec(std::string("tray ") + (v ? "on" : "off"));
  }
  Result<void, std::string> set_tray_labels(const std::string& s, const std::string& q) override {
    return rec("labels " + s + "|" + q);
  }
  Result<bool, std::string> autostart_enabled() override {
    if (autostart_read_error) return unexpected(*autostart_read_error);
    return autostart;
  }
  Result<void, std::string> set_autostart(bool e) override {
    calls.push_back(std::string("autostart ") + (e ? "on" : "off"));
    if (autostart_error) return unexpected(*autostart_error);
    if (autostart_keeps) autostart = e;
    return {};
  }
  Result<void, std::string> register_shortcut(const std::string& c) override {
    calls.push_back("register " + c);
    if (refusal) return unexpected(*refusal);
    if (taken.count(c)) return unexpected(std::string("held by another program"));
    grabbed.push_back(c);
    return {};
  }
  Result<void, std::string> unregister_shortcut(const std::string& c) override {
    calls.push_back("unregister " + c);
    std::erase(grabbed, c);
    return {};
  }
  Result<void, std::string> notify(const std::string& t, const std::string& b) override {
    calls.push_back("notify " + t + "|" + b);
    if (notify_error) return unexpected(*notify_error);
    return {};
  }
  Result<void, std::string> restart() override {
    calls.push_back("restart");
    if (restart_error) return unexpected(*restart_error);
    return {};
  }
  std::optional<std::string> restart_error;

 private:
  Result<void, std::string> rec(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

struct Answer {
  std::optional<std::string> resolved;  // compact JSON
  std::optional<Json> rejected;
  bool answered() const { return resolved || rejected; }
};

// Calls a command and keeps its answer (the system commands answer before
// the call returns).
Answer call_command(Dispatcher& dispatcher, const std::string& command, Json args = Json::object());

class SystemFixture {
 public:
  explicit SystemFixture(std::optional<std::string> profile = std::nullopt,
                         std::vector<std::string> args = {}, Json settings = Json{{"version", 1}});
  ~SystemFixture();

  Answer call(const std::string& command, Json args = Json::object());
  // Events sent to the front end, taken.
  std::vector<std::pair<std::string, std::string>> events();
  Json saved_settings() const;

  FakeShell shell;
  std::unique_ptr<App> app;
  std::shared_ptr<SystemState> system;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::client::testing
