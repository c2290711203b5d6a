#include "client/voice/devices.hpp"

#include <chrono>
#include <optional>

#include "media/device_list.hpp"
#include "media/pulse_backend.hpp"

namespace orvanta::client {

namespace {

// A sound server that does not answer costs the page at most this long; the
// list then comes back empty rather than the call failing.
constexpr std::chrono::milliseconds kDeviceListLimit{2000};

}  // namespace

void register_voice_device_commands(CommandTable& table) {
  table.bind_sync("voice_devices", [](Invocation&) -> CommandResult {
    media::PulseBackend backend(std::nullopt, kDeviceListLimit);
    return written_result(media::voice_devices(backend));
  });
}

}  // namespace orvanta::client
