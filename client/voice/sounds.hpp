// The user's own notification sounds: one file per sound event in the
// profile's folder "sounds", stored, returned and deleted as the page sends
// them (the page plays them; their format is not looked at here).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "client/app/dispatcher.hpp"

namespace orvanta::client {

inline constexpr std::size_t kOwnSoundMaxBytes = 1048576;

// The file of a sound event's own sound; the error is the command's
// rejection (an unknown event name, or no profile folder).
Result<std::filesystem::path, UiError> own_sound_path(const App& app, std::string_view event);

CommandResult sounds_own_set(Invocation& call);
CommandResult sounds_own_get(Invocation& call);
CommandResult sounds_own_remove(Invocation& call);

}  // namespace orvanta::client
