/*
 * Decides which shell operations a page may call and which links may be passed to the desktop.
 * AccessList::standard() expands a fixed table into a map from "plugin:<facility>|<operation>" to
 * a list of grants; admits() looks a key up there and tests each grant's content rule and window
 * patterns, the latter through label_matches(). A key with no entry is refused.
 * opener_url_allowed() stands apart: it judges the link text alone and consults no grant.
 */
#include "platform/webkit/access_list.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace orvanta::platform::webkit {

namespace {

struct FacilityGrants {
  const char* facility;
  // Joined with the facility by standard(): "image" and "size" give the key "plugin:image|size".
  // Lookup compares whole keys, case included, so spelling here must equal what the caller sends.
  std::initializer_list<const char*> operations;
};

// Window "main", local content only. `internal_toggle_maximize` and
// `is_maximized` are granted twice (default set and explicit permission).
const FacilityGrants kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_fullscreen",
      "start_dragging", "theme", "title", "toggle_maximize"}},
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast keeps bytes above 0x7f from reaching std::tolower as negative values, which is
    // undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

AccessList AccessList::standard() {
  AccessList list;
  for (const auto& f : kGrants) {
    for (const char* op : f.operations) {
      std::string key = std::string("plugin:") + f.facility + "|" + op;
      list.grants_[key].push_back(GrantEntry{true, {"main"}});
    }
  }
  // The loop has already made this key, so this appends a second grant: entries() then lists two,
  // while size(), which counts keys, stays the same.
  list.grants_["plugin:window|internal_toggle_maximize"].push_back(GrantEntry{true, {"main"}});
  list.grants_["plugin:window|is_maximized"].push_back(GrantEntry{true, {"main"}});
  return list;
}

// The pointer refers into the map, so it must not outlive this list. Null means the key has no
// grants.
const std::vector<GrantEntry>* AccessList::entries(std::string_view key) const {
  auto it = grants_.find(key);
  return it == grants_.end() ? nullptr : &it->second;
}

bool AccessList::admits(std::string_view key, std::string_view window_label, bool local) const {
  const auto* list = entries(key);
  if (!list) return false;
  // One fitting grant is enough. A grant with an empty window list fits no window.
  return std::any_of(list->begin(), list->end(), [&](const GrantEntry& e) {
    if (e.local_only && !local) return false;
    return std::any_of(e.windows.begin(), e.windows.end(),
                       [&](const std::string& p) { return label_matches(p, window_label); });
  });
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking on the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  // Example: "ma*n" against "mainn" first matches the "n" at index 3, finds the pattern used up
  // with a letter left, returns to the star and matches the last "n" instead.
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out covering nothing; `mark` remembers where its run begins in the label.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star swallows one more character and matching resumes just after
      // it.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end may stand for nothing; any other remaining pattern character means the
  // label was too short.
  return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
  // Control characters and blanks never reach the desktop's handler.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // "mailto:" is 7 characters long, so the bare scheme without an address is refused.
  if (starts_with_ci(url, "mailto:")) return url.size() > 7;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_ci(url, scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return false;
}

}  // namespace orvanta::platform::webkit
