/*
 * Answers each desktop request with the same fixed refusal and reports that no window exists, so
 * callers can use one DesktopShell interface whether or not a window is there.
 */
#include "platform/desktop/shell.hpp"

namespace orvanta::platform {
namespace {

class HeadlessShell final : public DesktopShell {
 public:
  bool has_main_window() const override { return false; }
  Result<void, std::string> show_main_window() override { return no(); }
  Result<bool, std::string> main_window_in_foreground() override { return no(); }
  Result<void, std::string> request_attention() override { return no(); }
  Result<void, std::string> set_tray_visible(bool) override { return no(); }
  Result<void, std::string> set_tray_labels(const std::string&, const std::string&) override {
    return no();
  }
  Result<bool, std::string> autostart_enabled() override { return no(); }
  Result<void, std::string> set_autostart(bool) override { return no(); }
  Result<void, std::string> register_shortcut(const std::string&) override { return no(); }
  Result<void, std::string> unregister_shortcut(const std::string&) override { return no(); }
  Result<void, std::string> notify(const std::string&, const std::string&) override { return no(); }
  Result<void, std::string> restart() override { return no(); }

 private:
  // The refusal carries just the error text and no value type, so it converts to both Result<void,
  // …> and Result<bool, …>. It builds a new string per call, and no request changes any state.
  static Unexpected<std::string> no() { return unexpected(std::string(kUnavailableWithoutWindow)); }
};

}  // namespace

std::unique_ptr<DesktopShell> make_headless_shell() { return std::make_unique<HeadlessShell>(); }

}  // namespace orvanta::platform
