// The audio devices as the front end lists them.
#pragma once

#include <nlohmann/json.hpp>

#include "media/device.hpp"

namespace orvanta::media {

// {"inputs": [{"id", "name"}...], "outputs": [...]} in the layer's order; a
// direction whose devices cannot be listed is an empty list, never an error.
nlohmann::json voice_devices(AudioBackend& backend);

}  // namespace orvanta::media
