// The page's TypeScript types of the command list, the replies and the error
// codes (ui/src/lib/bridge/commands.gen.ts), written from command_list.hpp,
// the records' descriptions and ui_error_list.hpp so that the page and the
// backend cannot disagree.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::client {

// Where the generated text lives, relative to the source tree.
inline constexpr const char* kTypeScriptTypesPath = "ui/src/lib/bridge/commands.gen.ts";

// The page's type of each command whose reply the command list leaves to its
// subsystem (`Reply::Value`), written from the records' descriptions, with
// the declarations those types name.
struct RecordReplies {
  std::string declarations;
  std::vector<std::pair<std::string_view, std::string>> types;  // command name, type
};

// The whole file's text; a `Reply::Value` command without a type in
// `replies` resolves with `unknown`.
std::string typescript_types(const RecordReplies& replies);

}  // namespace orvanta::client
