// Saving a download into the user's download folder under a cleaned-up name
// that never replaces an existing file, and the check that a path to reveal
// lies directly in that folder.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvanta::client {

// A failed save: the system's text, or the program's own "kein freier Name".
struct SaveError {
  std::string text;
};

// The file name a download is saved under: the last path component, with
// characters that are unsafe in file names replaced by "_", dots and spaces
// trimmed at both ends, "download" when nothing is left, and device names
// prefixed with "_".
std::string download_file_name(std::string_view name);

// Creates `folder` (with its parents) and writes `bytes` into a new file
// there: the cleaned name, else "stem (n).ext" for n = 1..999. Never opens
// an existing file or follows a link; a file that cannot be written whole is
// removed again. Gives the path written.
Result<std::filesystem::path, SaveError> save_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::span<const char> bytes);

// Whether `path` names an entry directly inside `folder`: components compared
// one by one ("/" and "\\" separate, empty and "." components do not count,
// a drive letter without regard to case, everything else exactly); both must
// be absolute.
bool directly_in_folder(std::string_view path, std::string_view folder);

}  // namespace orvanta::client
