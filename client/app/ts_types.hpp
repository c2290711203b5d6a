// The page's TypeScript types of the command list and the error codes
// (ui/src/lib/bridge/commands.gen.ts), written from command_list.hpp and
// ui_error_list.hpp so that the page and the backend cannot disagree.
#pragma once

#include <string>

namespace orvanta::client {

// Where the generated text lives, relative to the source tree.
inline constexpr const char* kTypeScriptTypesPath = "ui/src/lib/bridge/commands.gen.ts";

// The whole file's text.
std::string typescript_types();

}  // namespace orvanta::client
