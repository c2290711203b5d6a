// Feeds arbitrary bytes to the readers of the files the program reads from
// disk: settings.json (with its "system" section) and accounts.json. Command
// payloads have their own target (dispatcher_args_fuzz.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/app/accounts.hpp"
#include "client/app/json_util.hpp"
#include "client/app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::client;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parse_json(text);
  if (settings && settings->is_object()) {
    if (auto it = settings->find("system"); it != settings->end()) {
      (void)deserialize_system_settings(*it);
    }
    (void)serialize_settings(*settings);
    (void)dump_compact(*settings);
  }
  (void)parse_accounts(text);
  return 0;
}
