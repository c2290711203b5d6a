// How the main window looks before its page has painted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/json_util.hpp"
#include "platform/webkit/web_shell.hpp"

namespace orvanta::client::shell {

// The theme of the stored "appearance" section of `settings`: its "theme"
// is "dark", "light" or "system" (the default, also for anything
// unreadable).
platform::webkit::ThemeChoice page_theme(const Json& settings);

// The page's background colour ("#rrggbb") for page_theme(settings), where
// "system" follows `system_prefers_dark`.
std::string page_background(const Json& settings, bool system_prefers_dark);

// The start document that has the sign-in screen drawn into it, to serve in
// place of the start page: "/first-screen/<language>.html" of the front end,
// where `exists` says which are there; empty for the start page itself. Only
// while there is no login (the page's first screen is then that sign-in
// screen), in the language the page will speak: the stored "region"
// section's "language" when it is a string (English when no document has
// it), else the language of the first of `system_languages` ("de-DE", "en")
// that has a document, else English.
std::string first_screen_document(const Json& settings, bool has_logins,
                                  const std::vector<std::string>& system_languages,
                                  const std::function<bool(std::string_view path)>& exists);

}  // namespace orvanta::client::shell
