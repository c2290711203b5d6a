/*
 * Derives a window's look from the settings JSON: the theme, the background colour that goes with
 * it, and the path of a first-screen page in a fitting language. Settings are checked level by
 * level, so a missing or mistyped entry leads to a default instead of an exception. Nothing is
 * kept between calls; the caller supplies the desktop's preference, the system languages and the
 * file check.
 */
#include "client/shell/detail/window_look.hpp"

#include <cctype>

namespace orvanta::client::shell {

namespace {

// The body colours of the page's two colour sets (ui/src/lib/styles/root.css).
constexpr const char* kDarkBackground = "#0b0a09";
constexpr const char* kLightBackground = "#cbc2b4";

}  // namespace

platform::webkit::ThemeChoice page_theme(const Json& settings) {
  using platform::webkit::ThemeChoice;
  if (!settings.is_object()) return ThemeChoice::System;
  auto appearance = settings.find("appearance");
  if (appearance == settings.end() || !appearance->is_object()) return ThemeChoice::System;
  auto theme = appearance->find("theme");
  if (theme == appearance->end() || !theme->is_string()) return ThemeChoice::System;
  if (*theme == "dark") return ThemeChoice::Dark;
  if (*theme == "light") return ThemeChoice::Light;
  return ThemeChoice::System;
}

std::string page_background(const Json& settings, bool system_prefers_dark) {
  auto theme = page_theme(settings);
  // An explicit theme beats the desktop's preference: "light" with system_prefers_dark true still
  // gives #cbc2b4.
  bool dark = theme == platform::webkit::ThemeChoice::Dark ||
              (theme == platform::webkit::ThemeChoice::System && system_prefers_dark);
  return dark ? kDarkBackground : kLightBackground;
}

namespace {

// "/first-screen/de.html" for a language part of plain letters ("de" of
// "de-DE"); empty for anything else.
std::string screen_path(std::string_view tag) {
  std::string language;
  // Without a separator find_first_of gives npos and substr keeps the whole tag. "de_DE.UTF-8" is
  // cut to "de", while "C.UTF-8" is cut to "C.UTF" and rejected at the dot.
  for (char c : tag.substr(0, tag.find_first_of("-_"))) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return {};
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (language.empty() || language.size() > 8) return {};
  return "/first-screen/" + language + ".html";
}

}  // namespace

std::string first_screen_document(const Json& settings, bool has_logins,
                                  const std::vector<std::string>& system_languages,
                                  const std::function<bool(std::string_view path)>& exists) {
  if (has_logins) return {};
  auto available = [&](std::string path) { return !path.empty() && exists(path) ? path : std::string(); };
  const Json* stored = nullptr;
  if (settings.is_object()) {
    auto region = settings.find("region");
    if (region != settings.end() && region->is_object()) {
      auto language = region->find("language");
      // Points into settings, so nothing is copied. Once set, the system languages are no longer
      // consulted, even if the stored name has no page.
      if (language != region->end() && language->is_string()) stored = &*language;
    }
  }
  std::string chosen;
  if (stored) {
    // the page takes the stored name as it stands ("de", not "de-DE" or "DE")
    const auto& name = stored->get_ref<const std::string&>();
    // "de-DE" yields the path for "de", which differs from the one built from the full name, so
    // chosen stays empty and English is tried.
    if (std::string path = screen_path(name); path == "/first-screen/" + name + ".html") chosen = available(path);
  } else {
    for (const auto& tag : system_languages) {
      if (!(chosen = available(screen_path(tag))).empty()) break;
    }
  }
  // The result is still empty when the English page does not exist either.
  if (chosen.empty()) chosen = available(screen_path("en"));
  return chosen;
}

}  // namespace orvanta::client::shell
