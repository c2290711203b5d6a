// The per-account JSON device file that older versions of the client wrote
// beside the settings, before the conversation store: an object with the
// members "version", "device", "mls" (base64), "groups" (conversation id in
// decimal -> {"id": base64 group id}) and "plaintext" (message id in decimal
// -> text); all required, others ignored. The five values as an array in
// that order are accepted as well.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/wire/error.hpp"

namespace orvanta::client {

struct LegacyGroup {
  std::vector<std::uint8_t> id;
};

struct LegacyFile {
  std::uint32_t version = 0;
  std::uint64_t device = 0;
  std::vector<std::uint8_t> mls;
  std::map<std::uint64_t, LegacyGroup> groups;
  std::map<std::uint64_t, std::string> plaintext;
};

// The whole text must be the one value (white space may follow); failures
// name line and column.
wire::Decoded<LegacyFile> decode_legacy_file(std::string_view text);

}  // namespace orvanta::client
