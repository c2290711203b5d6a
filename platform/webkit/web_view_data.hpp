// The web view's own data folder: what WebKit keeps there (local storage,
// IndexedDB and the other storage of the page) and taking over what an
// earlier program name left in another folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::platform::webkit {

// The entries WebKit makes in a web view's data folder. Anything else in
// that folder is not the web view's.
const std::vector<std::string_view>& web_view_data_entries();

// What adopt_web_view_data did.
struct DataAdoption {
  std::vector<std::string> moved;   // entries now in the current folder
  std::vector<std::string> failed;  // "entry: reason"; each stays where it was
};

// Moves the web view's data from `earlier` into `current`, once: only when
// `current` holds none of the web view's entries yet. Each entry is renamed
// into place; one that cannot be is left where it was (nothing is copied or
// deleted) and the others still move. Everything else in `earlier` stays
// there, and `earlier` goes only when nothing is left in it.
DataAdoption adopt_web_view_data(const std::filesystem::path& earlier, const std::filesystem::path& current);

}  // namespace orvanta::platform::webkit
