// Per-user known folders of the desktop: where the program keeps its
// roaming data (settings, saved logins, conversation store) and its local
// data (debug log, web view data).
//
// Linux mapping (XDG base directories):
//   roaming application data -> $XDG_CONFIG_HOME (default ~/.config)
//   local application data   -> $XDG_DATA_HOME   (default ~/.local/share)
// A variable that is unset, empty or not an absolute path counts as unset.
// HOME comes from the environment, else from the password database.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::platform {

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Per-user roaming application-data folder; nullopt when it cannot be found.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // Per-user local application-data folder; nullopt when it cannot be found.
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
};

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in
// $XDG_CONFIG_HOME (default ~/.config) when it names "$HOME/..." or an
// absolute path, else ~/Downloads; nullopt without a home folder. Read at
// every call.
std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env = process_env);

// Known folders after the XDG base-directory rules, read from `env` at every
// call (nothing is cached).
std::unique_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env = process_env);

}  // namespace orvanta::platform
