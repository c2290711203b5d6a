// The file store commands of the front end: upload with image metadata
// removed, listing, usage, download, saving into the download folder,
// revealing a saved file, deletion and the avatar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/dispatcher.hpp"

namespace orvanta::client {

// A call header by name without regard to case; absent also when its value
// holds a byte other than visible ASCII and tab.
std::optional<std::string> call_header(const Headers& headers, std::string_view name);

// An instance id written in decimal: digits, at most one leading "+", no
// value above 4294967295.
std::optional<std::uint32_t> parse_instance_header(std::string_view text);

// Removes from the Downloads folder the hidden files of saves that a run
// left unfinished (killed, crashed, power lost); what a running program,
// this one or another sharing the folder, still writes stays. Blocking work.
void remove_stale_downloads();

// files_upload, files_list, files_usage, files_get, files_save,
// files_reveal, files_delete, files_set_avatar.
void register_files_commands(CommandTable& table);

}  // namespace orvanta::client
