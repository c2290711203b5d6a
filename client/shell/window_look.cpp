#include "client/shell/detail/window_look.hpp"

#include <sys/stat.h>

#include <cctype>

#include "client/app/atomic_file.hpp"

namespace orvanta::client::shell {

namespace {

// The body colours of the page's two colour sets (ui/src/lib/styles/root.css).
constexpr const char* kDarkBackground = "#0b0a09";
constexpr const char* kLightBackground = "#cbc2b4";

}  // namespace

std::string page_background(const Json& settings, bool system_prefers_dark) {
  std::string theme = "system";
  if (settings.is_object()) {
    auto appearance = settings.find("appearance");
    if (appearance != settings.end() && appearance->is_object()) {
      auto t = appearance->find("theme");
      if (t != appearance->end() && t->is_string()) theme = t->get<std::string>();
    }
  }
  bool dark = theme == "dark" || (theme != "light" && system_prefers_dark);
  return dark ? kDarkBackground : kLightBackground;
}

namespace {

// "/first-screen/de.html" for a language part of plain letters ("de" of
// "de-DE"); empty for anything else.
std::string screen_path(std::string_view tag) {
  std::string language;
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
      if (language != region->end() && language->is_string()) stored = &*language;
    }
  }
  std::string chosen;
  if (stored) {
    // the page takes the stored name as it stands ("de", not "de-DE" or "DE")
    const auto& name = stored->get_ref<const std::string&>();
    if (std::string path = screen_path(name); path == "/first-screen/" + name + ".html") chosen = available(path);
  } else {
    for (const auto& tag : system_languages) {
      if (!(chosen = available(screen_path(tag))).empty()) break;
    }
  }
  if (chosen.empty()) chosen = available(screen_path("en"));
  return chosen;
}

namespace {

// Beyond any screen there is; a larger figure is a broken file.
constexpr int kFarthest = 100000;

std::optional<int> figure(const Json& object, const char* key, int low) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < low || value > kFarthest) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<platform::webkit::WindowPlacement> read_window_placement(const std::filesystem::path& file) {
  ReadOutcome read = read_whole_file(file);
  if (read.missing || !read.error.empty()) return std::nullopt;
  Json stored = Json::parse(read.bytes, nullptr, false);
  if (!stored.is_object()) return std::nullopt;
  auto width = figure(stored, "width", 1);
  auto height = figure(stored, "height", 1);
  if (!width || !height) return std::nullopt;
  platform::webkit::WindowPlacement placement{*width, *height, std::nullopt, false};
  auto x = figure(stored, "x", -kFarthest);
  auto y = figure(stored, "y", -kFarthest);
  if (x && y) placement.position = platform::webkit::WindowPlacement::Position{*x, *y};
  auto maximized = stored.find("maximized");
  placement.maximized = maximized != stored.end() && maximized->is_boolean() && maximized->get<bool>();
  return placement;
}

Result<void, std::string> write_window_placement(const std::filesystem::path& file,
                                                 const platform::webkit::WindowPlacement& placement) {
  Json out{{"width", placement.width}, {"height", placement.height}, {"maximized", placement.maximized}};
  if (placement.position) {
    out["x"] = placement.position->x;
    out["y"] = placement.position->y;
  }
  // the profile's folder may not be there yet: a first run that changed no setting and kept no login
  if (auto made = create_folders(file.parent_path(), 0700); !made) return unexpected(made.error());
  std::filesystem::path temp = file;
  temp += ".tmp";
  return replace_file(file, temp, out.dump(), S_IRUSR | S_IWUSR);
}

}  // namespace orvanta::client::shell
