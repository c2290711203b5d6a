#include "client/shell/detail/window_look.hpp"

namespace orvanta::client::shell {

namespace {

// The body colours of the page's two colour sets (ui/src/lib/styles/root.css).
constexpr const char* kDarkBackground = "#0b0a09";
constexpr const char* kLightBackground = "#cbc2b4";

}  // namespace

std::string page_background(const Json& settings, bool system_prefers_dark) {
  std::string theme = "system";
  if (settings.is_object()) {
    auto appearance = settings.find("appearance");
    if (appearance != settings.end() && appearance->is_object()) {
      auto t = appearance->find("theme");
      if (t != appearance->end() && t->is_string()) theme = t->get<std::string>();
    }
  }
  bool dark = theme == "dark" || (theme != "light" && system_prefers_dark);
  return dark ? kDarkBackground : kLightBackground;
}

}  // namespace orvanta::client::shell
