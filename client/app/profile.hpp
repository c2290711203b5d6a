// The active profile and the program's folders.
//
// A profile ("--profile NAME", "--profile=NAME" or ORVANTA_PROFILE; the option
// wins and the last option counts) gives the program an independent set of
// files: data folder <app data>/profiles/<name>, debug log
// <app log folder>/profiles/<name>/debug.log and web view data
// <app local data>/profiles/<name>/webview.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/known_folders.hpp"

namespace orvanta::client {

// 1 to 32 characters, each of A-Z, a-z, 0-9, "-" and "_".
bool valid_profile_name(std::string_view name);

struct ProfileChoice {
  std::optional<std::string> profile;    // the valid name, if any
  std::optional<std::string> rejected;   // an invalid candidate, to be reported
};

// Decides the profile from the arguments after the program's own path and the
// value of ORVANTA_PROFILE (nullopt when unset or not valid UTF-8).
ProfileChoice choose_profile(const std::vector<std::string>& args,
                             const std::optional<std::string>& env_value);

// "Ungültiges Profil „{}“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)" + line break.
std::string invalid_profile_message(std::string_view name);

// Records the process's command line (argv[0] excluded) for `active_profile`.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// The active profile of this process: decided on the first call (which writes
// the message for an invalid name to standard error), the same afterwards.
const std::optional<std::string>& active_profile();

// The program's folders below the per-user known folders. Paths are computed
// at every call; nothing is created here.
class AppPaths {
 public:
  AppPaths(const platform::KnownFolders& folders, std::string identifier,
           std::optional<std::string> profile)
      : folders_(&folders), identifier_(std::move(identifier)), profile_(std::move(profile)) {}

  const std::optional<std::string>& profile() const { return profile_; }
  const std::string& identifier() const { return identifier_; }

  std::optional<std::filesystem::path> app_data_dir() const;
  std::optional<std::filesystem::path> app_local_data_dir() const;
  std::optional<std::filesystem::path> app_log_dir() const;
  // Folder of settings.json, accounts.json, state.db and sounds/.
  std::optional<std::filesystem::path> profile_data_dir() const;
  std::optional<std::filesystem::path> debug_log_path() const;
  // Only with a profile: the main window's own web view data folder.
  std::optional<std::filesystem::path> webview_data_dir() const;

 private:
  const platform::KnownFolders* folders_;
  std::string identifier_;
  std::optional<std::string> profile_;
};

}  // namespace orvanta::client
