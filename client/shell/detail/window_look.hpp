// How the main window looks before its page has painted.
#pragma once

#include <string>

#include "client/app/json_util.hpp"

namespace orvanta::client::shell {

// The page's background colour ("#rrggbb") for the theme of the stored
// "appearance" section of `settings`: its "theme" is "dark", "light" or
// "system" (the default, also for anything unreadable), which follows
// `system_prefers_dark`.
std::string page_background(const Json& settings, bool system_prefers_dark);

}  // namespace orvanta::client::shell
