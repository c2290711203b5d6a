#include "media/device_list.hpp"

namespace orvanta::media {
namespace {

nlohmann::json listed(AudioBackend& backend, Direction dir) {
  auto out = nlohmann::json::array();
  auto devices = backend.devices(dir);
  if (!devices) return out;
  for (const auto& d : *devices) {
    if (d.own_id.empty()) continue;  // an id the lookup could not resolve
    out.push_back(nlohmann::json{{"id", device_id(backend, d)}, {"name", d.name}});
  }
  return out;
}

}  // namespace

nlohmann::json voice_devices(AudioBackend& backend) {
  nlohmann::json answer = nlohmann::json::object();
  answer["inputs"] = listed(backend, Direction::capture);
  answer["outputs"] = listed(backend, Direction::playback);
  return answer;
}

}  // namespace orvanta::media
