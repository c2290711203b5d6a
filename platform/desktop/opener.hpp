// Opening files with the program the desktop associates with them, and
// showing a file in the file manager. Programs are started directly with an
// argument vector; no command line is ever handed to a shell.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace orvanta::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `path` with its associated program. The error is a display text.
  virtual Result<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Shows `path` selected in the file manager (or its folder when the file
  // manager cannot select it).
  virtual Result<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
};

// "file://" URI of an absolute path, with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Linux opener: `xdg-open` for opening; the FileManager1 D-Bus interface
// (through `dbus-send`) for revealing, falling back to opening the folder.
std::unique_ptr<Opener> make_xdg_opener();

}  // namespace orvanta::platform
