// How the main window looks before its page has painted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "client/app/json_util.hpp"
#include "core/result.hpp"
#include "platform/webkit/placement.hpp"

namespace orvanta::client::shell {

// The page's background colour ("#rrggbb") for the theme of the stored
// "appearance" section of `settings`: its "theme" is "dark", "light" or
// "system" (the default, also for anything unreadable), which follows
// `system_prefers_dark`.
std::string page_background(const Json& settings, bool system_prefers_dark);

// Where the main window was when it closed, kept in `window.json` beside the
// settings: {"width", "height", "x", "y" (both or neither), "maximized"}.
// Nothing for a missing or unreadable file or implausible figures: the
// window then opens at its configured size where the window manager puts it.
std::optional<platform::webkit::WindowPlacement> read_window_placement(const std::filesystem::path& file);
Result<void, std::string> write_window_placement(const std::filesystem::path& file,
                                                 const platform::webkit::WindowPlacement& placement);

}  // namespace orvanta::client::shell
