// The audio devices as the front end lists them.
#pragma once

#include <string>
#include <vector>

#include "media/device.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::media {

struct ListedDevice {
  std::string id;  // as parse_device_id reads it back
  std::string name;
  bool operator==(const ListedDevice&) const = default;
};

struct VoiceDevices {
  std::vector<ListedDevice> inputs;
  std::vector<ListedDevice> outputs;
  bool operator==(const VoiceDevices&) const = default;
};

// Both directions in the layer's order; a direction whose devices cannot be
// listed is an empty list, never an error.
VoiceDevices voice_devices(AudioBackend& backend);

}  // namespace orvanta::media

namespace orvanta::wire {

template <>
struct Record<media::ListedDevice> {
  static constexpr std::string_view name = "ListedDevice";
  static constexpr auto fields =
      std::make_tuple(field("id", &media::ListedDevice::id), field("name", &media::ListedDevice::name));
};
template <>
struct Record<media::VoiceDevices> {
  static constexpr std::string_view name = "VoiceDevices";
  static constexpr auto fields =
      std::make_tuple(field("inputs", &media::VoiceDevices::inputs), field("outputs", &media::VoiceDevices::outputs));
};

}  // namespace orvanta::wire
