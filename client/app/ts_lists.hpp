// The page's copies of the backend's value lists (ui/src/lib/bridge/lists.gen.ts):
// the permission flags and the sound events, written from
// sdk/records/permission_list.hpp and sdk/records/sound_event_list.hpp.
#pragma once

#include <string>

namespace orvanta::client {

// Where the generated text lives, relative to the source tree.
inline constexpr const char* kTypeScriptListsPath = "ui/src/lib/bridge/lists.gen.ts";

// The whole file's text.
std::string typescript_lists();

}  // namespace orvanta::client
