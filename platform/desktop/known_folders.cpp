#include "platform/desktop/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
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

std::unique_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env) {
  return std::make_unique<XdgKnownFolders>(std::move(env));
}

}  // namespace orvanta::platform
