/*
 * Stores, returns and deletes one sound file per event in the profile's data folder. The three
 * commands go through own_sound_path first, which checks the event name before it becomes part of
 * a path. File errors then pass through io_failure, so the log and the caller get the same text.
 * Nothing is cached: each call works on the disk directly.
 */
#include "client/voice/sounds.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "client/app/app.hpp"
#include "client/app/atomic_file.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kSoundsTarget = log_target::kSounds;

// Accepts 0x20 to 0x7e and tab; an empty string passes too, so the event lookup has to turn that
// away.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

UiError io_failure(const std::string& text) {
  log_warn(kSoundsTarget, "Eigener Ton: " + text);
  if (text.empty()) return ui_error(UiErrorCode::Internal);
  return ui_error(UiErrorCode::Internal, text);
}

}  // namespace

Result<std::filesystem::path, UiError> own_sound_path(const App& app, std::string_view event) {
  // Only the twelve names pass, so the name is safe as a file name.
  if (!sound_event_from_name(event)) return unexpected(ui_error(UiErrorCode::InvalidInput, "unbekanntes Ereignis"));
  auto dir = app.paths().profile_data_dir();
  if (!dir) return unexpected(ui_error(UiErrorCode::Internal, "Konfigurationsordner fehlt"));
  return *dir / "sounds" / std::string(event);
}

// The body holds the sound itself, so the event name comes from a header here, while get and
// remove read it with call.text. All checks run before the first write, so a rejected call leaves
// no folder behind.
CommandResult sounds_own_set(Invocation& call) {
  auto header = call.headers.find("event");
  if (header == call.headers.end() || !visible_ascii_or_tab(header->second))
    return unexpected(ui_error(UiErrorCode::InvalidInput, "event"));
  auto path = own_sound_path(call.app, header->second);
  if (!path) return unexpected(std::move(path.error()));
  if (!call.raw) return unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));
  // Exactly 1048576 bytes still pass, one more is refused; an empty body is refused with the same
  // code.
  if (call.body.empty() || call.body.size() > kOwnSoundMaxBytes)
    return unexpected(ui_error(UiErrorCode::FileTooLarge, "höchstens " + std::to_string(kOwnSoundMaxBytes) + " Bytes"));
  if (auto made = create_folders(path->parent_path(), 0700); !made) return unexpected(io_failure(made.error()));
  auto temp = *path;
  // Appends to the file name without a separator, so the temporary file is a sibling in the folder
  // created above.
  temp += ".tmp";
  std::string_view bytes(reinterpret_cast<const char*>(call.body.data()), call.body.size());
  if (auto written = replace_file(*path, temp, bytes, 0600); !written) return unexpected(io_failure(written.error()));
  return null_result();
}

CommandResult sounds_own_get(Invocation& call) {
  auto path = own_sound_path(call.app, call.text("event"));
  if (!path) return unexpected(std::move(path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // Saved at once, because the exists call below may overwrite errno.
    const int err = errno;
    std::error_code ec;
    // NotFound needs a check that itself succeeded; if exists fails, the error from opening is
    // reported instead.
    if (!std::filesystem::exists(*path, ec) && !ec) return unexpected(ui_error(UiErrorCode::NotFound));
    return unexpected(io_failure(std::strerror(err)));
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(io_failure(std::strerror(errno)));
  return Output(std::move(out));
}

CommandResult sounds_own_remove(Invocation& call) {
  auto path = own_sound_path(call.app, call.text("event"));
  if (!path) return unexpected(std::move(path.error()));
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing file is no failure
  if (ec) return unexpected(io_failure(ec.message()));
  return null_result();
}

}  // namespace orvanta::client
