// Opening files with the program the desktop associates with them, and
// showing a file in the file manager. Programs are started directly with an
// argument vector; no command line is ever handed to a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace orvanta::platform {

// The operations run on the awaiting task's executor and never block it:
// the started programs are waited for there, and reaped there when they keep
// running. The error is a display text.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `path` with its associated program.
  virtual boost::asio::awaitable<Result<void, std::string>> open_path(std::filesystem::path path) = 0;
  // Shows `path` selected in the file manager (or its folder when the file
  // manager cannot select it).
  virtual boost::asio::awaitable<Result<void, std::string>> reveal_path(std::filesystem::path path) = 0;
};

// "file://" URI of an absolute path, with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Linux opener: `xdg-open` for opening; the FileManager1 D-Bus interface
// (through `dbus-send`) for revealing, falling back to opening the folder.
// `xdg-open` hands the file to a program and ends, or on some desktops runs
// that program in its place: an exit status other than 0 is a failure (no
// program for the file, the program failed); still running after `answer`
// counts as opened.
std::unique_ptr<Opener> make_xdg_opener(std::chrono::milliseconds answer = std::chrono::seconds(2));

}  // namespace orvanta::platform
