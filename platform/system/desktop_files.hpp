// The program's entries in the XDG desktop: the URL-scheme handler entry
// ($XDG_DATA_HOME/applications), its default in mimeapps.list
// ($XDG_CONFIG_HOME) and the autostart entry ($XDG_CONFIG_HOME/autostart).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvanta::platform::system {

struct DesktopPaths {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
};

// From the environment; nothing when neither the variables nor $HOME are set.
std::optional<DesktopPaths> desktop_paths_from_env();

// One argument quoted for an Exec line: inside double quotes, with ",
// `, $ and \ escaped, and % doubled; the backslash of the quoting rule is
// itself written twice because the whole value is a desktop-entry string.
std::string quote_exec_arg(const std::string& arg);

struct DesktopEntry {
  std::string name;                   // Name=
  std::string exec;                   // Exec= (already quoted)
  std::string comment;
  std::string icon;                   // Icon=, a theme icon name; empty: none
  std::string wm_class;               // StartupWMClass=, the window's class; empty: none
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// The text of a [Desktop Entry] file (Type=Application). Line breaks in the
// texts are written as \n so one value never spans lines.
std::string desktop_entry_text(const DesktopEntry& entry);

// Sets `key` = `value` in the group of an ini-style file's text, keeping all
// other lines; the group is appended when missing.
std::string set_ini_value(const std::string& text, const std::string& group, const std::string& key,
                          const std::string& value);
// The value of `key` in `group`, when present.
std::optional<std::string> ini_value(const std::string& text, const std::string& group,
                                     const std::string& key);

// The theme icon name of the program's entries, and the class its window
// carries (the Wayland app id, the X11 WM_CLASS): the file id without
// ".desktop", that is the application identifier.
std::string icon_name(const std::string& file_id);

// Installs the program's icon as "<name>" into the user's hicolor theme
// (<data_home>/icons/hicolor/<N>x<N>/apps/<name>.png and
// scalable/apps/<name>.svg). Every entry below installs it and names it.
Result<void, std::string> install_app_icons(const DesktopPaths& paths, const std::string& name);

// Writes the handler entry "<file_id>" for each scheme and makes it the
// default for "x-scheme-handler/<scheme>" in mimeapps.list.
Result<void, std::string> register_url_schemes(const DesktopPaths& paths, const std::string& file_id,
                                               const std::string& app_name,
                                               const std::filesystem::path& executable,
                                               const std::vector<std::string>& schemes);

// The autostart entry: present and not hidden means enabled.
Result<bool, std::string> autostart_enabled(const DesktopPaths& paths, const std::string& file_id);
// Writes the entry (the program with "--autostart") or removes it.
Result<void, std::string> set_autostart(const DesktopPaths& paths, const std::string& file_id,
                                        const std::string& app_name,
                                        const std::filesystem::path& executable, bool enabled);

// Writes a file whole: into a temporary file beside it, then renamed.
Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                const std::string& text);

}  // namespace orvanta::platform::system
