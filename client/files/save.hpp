// Saving a download into the user's download folder under a cleaned-up name
// that never replaces an existing file, and the check that a path to reveal
// lies directly in that folder.
#pragma once

#include <cstdint>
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
// characters that are unsafe in file names replaced by "_", bidirectional
// controls (which can make "exe.txt" of "txt.exe") removed, dots and spaces
// trimmed at both ends, "download" when nothing is left, and device names
// prefixed with "_".
std::string download_file_name(std::string_view name);

// "stem (n).ext" (n = 0: "stem.ext"), with the stem shortened at a character
// boundary so that the whole name takes at most `limit` bytes; an extension
// that leaves no room for a stem is shortened with it.
std::string fitted_name(std::string_view stem, std::string_view ext, int n, std::size_t limit);

// A download on its way into `folder`: a hidden file there that receives the
// bytes and is renamed into place when complete. Dropping it unfinished
// removes the file. While it fills, the file is locked (flock) and carries
// a mark of its own, so that the clean-up of any program sharing the folder
// knows it for a part file that is still being written.
class PartFile {
 public:
  // Creates `folder` (with its parents) and the hidden file in it.
  static Result<PartFile, SaveError> create(const std::filesystem::path& folder);
  // No file: every write fails.
  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile();

  // Appends the bytes; false with the system's text in `error()` on failure.
  bool write(const char* data, std::size_t size);
  const std::string& error() const { return error_; }
  std::uint64_t written() const { return written_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file, gives it the mode of a new file under the process's
  // umask, and gives it its name in the folder: the cleaned name,
  // else "stem (n).ext" for n = 1..999, never replacing an existing entry;
  // names longer than the file system takes are shortened, keeping the
  // extension. Gives the path; on failure the hidden file is removed.
  Result<std::filesystem::path, SaveError> finish(std::string_view name);
  // Closes and removes the file.
  void discard();

 private:
  PartFile(std::filesystem::path folder, std::filesystem::path path, int fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::string error_;
};

// Removes from `folder` the hidden files of saves that ended unfinished
// (the program killed, crashed or the power lost): regular files named as
// `PartFile` names them that carry its mark and that no program holds
// locked. A part file still being filled, by this program or another one
// sharing the folder, and every other entry stay. Gives how many were
// removed.
std::size_t remove_stale_part_files(const std::filesystem::path& folder);

// Creates `folder` (with its parents) and writes `bytes` into a new file
// there under the name `PartFile::finish` gives. Never opens an existing
// file or follows a link; a file that cannot be written whole is removed
// again. Gives the path written.
Result<std::filesystem::path, SaveError> save_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::span<const char> bytes);

// Whether `path` names an entry directly inside `folder`: components compared
// one by one ("/" and "\\" separate, empty and "." components do not count,
// a drive letter without regard to case, everything else exactly); both must
// be absolute.
bool directly_in_folder(std::string_view path, std::string_view folder);

}  // namespace orvanta::client
