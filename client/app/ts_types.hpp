// The page's TypeScript types of the command list, the replies and the error
// codes (ui/src/lib/bridge/commands.gen.ts), written from command_list.hpp,
// the records' descriptions and ui_error_list.hpp so that the page and the
// backend cannot disagree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/app/command_list.hpp"
#include "core/result.hpp"

namespace orvanta::client {

// Where the generated text lives, relative to the source tree.
inline constexpr const char* kTypeScriptTypesPath = "ui/src/lib/bridge/commands.gen.ts";

// The page's type of each command whose reply the command list leaves to its
// subsystem (`Reply::Value`) and of each event's payload, written from the
// records' descriptions, with the declarations those types name.
struct RecordReplies {
  std::string declarations;
  std::vector<std::pair<std::string_view, std::string>> types;   // command name, type
  std::vector<std::pair<std::string_view, std::string>> events;  // event name, payload type
};

// The whole file's text for `commands`; or, when a `Reply::Value` command
// has no type in `replies` or an event no payload type, what is missing.
Result<std::string, std::string> typescript_types(const RecordReplies& replies,
                                                  std::span<const CommandDef> commands = kCommands);

}  // namespace orvanta::client
