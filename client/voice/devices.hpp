// `voice_devices`: the sound server's inputs and outputs for the device
// pickers.
#pragma once

#include "client/app/dispatcher.hpp"

namespace orvanta::client {

void register_voice_device_commands(CommandTable& table);

}  // namespace orvanta::client
