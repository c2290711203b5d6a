/*
 * Settles once per process which profile is in force and derives the per-user paths. The arguments
 * kept by set_process_args and the ORVANTA_PROFILE variable go through choose_profile on the first
 * call of active_profile; that result then stands, so the arguments must be stored before it. The
 * path methods build on one another and pass a missing base folder on as nullopt. They use the
 * profile given to their AppPaths object, not active_profile.
 */
#include "client/app/profile.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "client/app/json_util.hpp"

namespace orvanta::client {

bool valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // "." and "/" are refused, so an accepted name stays one folder below "profiles". The length
  // limit counts bytes, and "ä" fails because its UTF-8 bytes lie outside these ranges.
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ProfileChoice choose_profile(const std::vector<std::string>& args,
                             const std::optional<std::string>& env_value) {
  static constexpr std::string_view kEq = "--profile=";
  std::optional<std::string> from_options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.compare(0, kEq.size(), kEq) == 0) {
      // An empty value still counts: "--profile=" stores "", which takes precedence over the
      // environment and is then rejected.
      from_options = a.substr(kEq.size());
    } else if (a == "--profile") {
      if (i + 1 < args.size()) {
        // The next argument is taken as the name whatever it looks like, and the increment keeps
        // it from being read as an option.
        from_options = args[++i];
      } else {
        // A trailing "--profile" cancels earlier options too: {"--profile=a", "--profile"} with
        // "b" in the environment gives b.
        from_options.reset();
      }
    }
  }
  std::optional<std::string> candidate = from_options ? from_options : env_value;
  ProfileChoice out;
  if (!candidate) return out;
  if (valid_profile_name(*candidate)) {
    out.profile = std::move(candidate);
  } else {
    out.rejected = std::move(candidate);
  }
  return out;
}

std::string invalid_profile_message(std::string_view name) {
  return "Ungültiges Profil „" + std::string(name) +
         "“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)\n";
}

namespace {
std::mutex g_args_mu;
std::vector<std::string> g_args;
}  // namespace

void set_process_args(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mu);
  g_args = std::move(args);
}

const std::vector<std::string>& process_args() {
  std::lock_guard lock(g_args_mu);
  return g_args;
}

const std::optional<std::string>& active_profile() {
  // The initialiser of a local static runs once even when several threads arrive together, so the
  // message is written at most once.
  static const std::optional<std::string> profile = [] {
    std::optional<std::string> env;
    if (const char* v = std::getenv("ORVANTA_PROFILE"); v != nullptr && is_valid_utf8(v)) {
      env = std::string(v);
    }
    ProfileChoice choice = choose_profile(process_args(), env);
    if (choice.rejected) {
      std::string msg = invalid_profile_message(*choice.rejected);
      const char* p = msg.data();
      std::size_t left = msg.size();
      while (left > 0) {
        // write may take only part of the text, so the loop goes on with the rest; on an error the
        // remainder is dropped.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    return choice.profile;
  }();
  return profile;
}

std::optional<std::filesystem::path> AppPaths::app_data_dir() const {
  auto base = folders_->roaming_app_data();
  if (!base) return std::nullopt;
  return *base / identifier_;
}

std::optional<std::filesystem::path> AppPaths::app_local_data_dir() const {
  auto base = folders_->local_app_data();
  if (!base) return std::nullopt;
  return *base / identifier_;
}

std::optional<std::filesystem::path> AppPaths::app_log_dir() const {
  auto local = app_local_data_dir();
  if (!local) return std::nullopt;
  return *local / "logs";
}

std::optional<std::filesystem::path> AppPaths::profile_data_dir() const {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  if (profile_) return *dir / "profiles" / *profile_;
  return dir;
}

std::optional<std::filesystem::path> AppPaths::debug_log_path() const {
  auto dir = app_log_dir();
  if (!dir) return std::nullopt;
  if (profile_) return *dir / "profiles" / *profile_ / "debug.log";
  return *dir / "debug.log";
}

std::optional<std::filesystem::path> AppPaths::webview_data_dir() const {
  if (!profile_) return std::nullopt;
  auto local = app_local_data_dir();
  if (!local) return std::nullopt;
  return *local / "profiles" / *profile_ / "webview";
}

}  // namespace orvanta::client
