/*
 * Finds the user's folders from environment variables, with the home folder as the base of the
 * defaults. Every variable goes through the same check for an absolute path, and lookups use the
 * caller's function, so they can run without the real environment. A missing home folder yields
 * nullopt, except where an absolute variable already gives the answer.
 */
#include "platform/desktop/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace orvanta::platform {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& v) {
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto h = absolute_or_none(env("HOME"))) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, hence the fixed fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives return code 0 and a null result, so both are checked. The
  // strings point into buf, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return absolute_or_none(std::string(found->pw_dir));
}

class XdgKnownFolders final : public KnownFolders {
 public:
  explicit XdgKnownFolders(EnvLookup env) : env_(std::move(env)) {}

  std::optional<std::filesystem::path> roaming_app_data() const override {
    return base("XDG_CONFIG_HOME", ".config");
  }
  std::optional<std::filesystem::path> local_app_data() const override {
    return base("XDG_DATA_HOME", ".local/share");
  }

 private:
  std::optional<std::filesystem::path> base(const char* var, const char* fallback) const {
    if (auto p = absolute_or_none(env_(var))) return p;
    auto home = home_dir(env_);
    if (!home) return std::nullopt;
    return *home / fallback;
  }

  EnvLookup env_;
};

}  // namespace

std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  std::filesystem::path config = *home / ".config";
  if (auto c = absolute_or_none(env("XDG_CONFIG_HOME"))) config = *c;
  std::optional<std::filesystem::path> found;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // There is no break, so the last usable line wins.
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    std::size_t end = value.rfind('"');
    if (end == std::string::npos) continue;
    value.resize(end);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    constexpr std::string_view home_prefix = "$HOME";
    if (value.compare(0, home_prefix.size(), home_prefix) == 0 &&
        (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
      // Joined as text: with home /home/u, "$HOME/Load" gives /home/u/Load. The path operator
      // would take "/Load" as absolute and discard the home folder.
      found = home->string() + value.substr(home_prefix.size());
    } else if (!value.empty() && value[0] == '/') {
      found = std::filesystem::path(value);
    }
  }
  // A download folder equal to the home folder means "not set up".
  if (found && found->lexically_normal() != home->lexically_normal()) return found;
  return *home / "Downloads";
}

std::unique_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env) {
  return std::make_unique<XdgKnownFolders>(std::move(env));
}

}  // namespace orvanta::platform
