/*
 * Asks the backend for the devices of each direction and pairs every display name with a full
 * "host:own_id" text, which still tells devices apart where names repeat.
 */
#include "media/device_list.hpp"

namespace orvanta::media {
namespace {

std::vector<ListedDevice> listed(AudioBackend& backend, Direction dir) {
  std::vector<ListedDevice> out;
  auto devices = backend.devices(dir);
  if (!devices) return out;
  for (const auto& d : *devices) {
    if (d.own_id.empty()) continue;  // an id the lookup could not resolve
    out.push_back({device_id(backend, d), d.name});
  }
  return out;
}

}  // namespace

VoiceDevices voice_devices(AudioBackend& backend) {
  return {listed(backend, Direction::capture), listed(backend, Direction::playback)};
}

}  // namespace orvanta::media
