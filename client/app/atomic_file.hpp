// Whole-file replacement that never leaves a half-written file behind: the
// bytes go to a temporary file in the same folder, are flushed to the disk,
// and the temporary file is renamed over the real one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvanta::client {

// Creates `dir` and every missing folder above it; folders created here get
// `mode`. The error is the system's text.
Result<void, std::string> create_folders(const std::filesystem::path& dir, mode_t mode);

// Writes `bytes` to `temp` (created or truncated with `mode`, and set to it),
// flushes it to the disk, closes it and renames it over `target`. The parent
// folder of `target` must exist. The error is the system's text. When a step
// fails, `target` keeps its old content and `temp` is removed again: a write
// that failed on a full disk must not keep the space taken.
Result<void, std::string> replace_file(const std::filesystem::path& target,
                                       const std::filesystem::path& temp, std::string_view bytes,
                                       mode_t mode);

// The system calls of replace_file that can fail on their way to the disk.
enum class WriteStep { Open, Chmod, Write, Sync, Close, Rename };

// Test hook: called before each such call; a non-zero result makes that call
// fail with this errno value without being made. Returns the previous hook.
// Not synchronised: set it while no file is being written.
using WriteFaultHook = int (*)(WriteStep step, void* context);
struct WriteFaults {
  WriteFaultHook hook = nullptr;
  void* context = nullptr;
};
WriteFaults set_write_faults(WriteFaults faults);

// Reads a whole file. `missing` is set when it does not exist.
struct ReadOutcome {
  bool missing = false;
  std::string error;  // the system's text when reading failed otherwise
  std::string bytes;
};
ReadOutcome read_whole_file(const std::filesystem::path& path);

// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace orvanta::client
