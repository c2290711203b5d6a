// The device layer over a PulseAudio server (or a server that speaks its
// protocol). Device ids are "pulse:<sink or source name>".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/device.hpp"

namespace orvanta::media {

class PulseConnection;

class PulseBackend : public AudioBackend {
 public:
  // `server`: the server address ("unix:/path"); none: the environment's.
  // Every wait on the server ends after `limit`.
  explicit PulseBackend(std::optional<std::string> server, std::chrono::milliseconds limit);

  std::string_view host_name() const override { return "pulse"; }
  Result<std::vector<Device>, DeviceError> devices(Direction dir) override;
  Result<std::optional<Device>, DeviceError> find(std::string_view own_id) override;
  std::optional<Device> default_device(Direction dir) override;
  Result<StreamConfig, DeviceError> default_config(const Device& device, Direction dir) override;
  Result<std::unique_ptr<Stream>, DeviceError> build_capture(const Device& device, const StreamConfig& config,
                                                             CaptureCallback data, ErrorCallback error) override;
  Result<std::unique_ptr<Stream>, DeviceError> build_playback(const Device& device, const StreamConfig& config,
                                                              PlaybackCallback data, ErrorCallback error) override;

 private:
  Result<std::unique_ptr<Stream>, DeviceError> build(const Device& device, const StreamConfig& config, Direction dir,
                                                     CaptureCallback capture, PlaybackCallback playback,
                                                     ErrorCallback error);

  // The connection of the streams now open, or a new one when there is
  // none or the server dropped it.
  Result<std::shared_ptr<PulseConnection>, DeviceError> shared_connection(
      std::chrono::steady_clock::time_point deadline);

  std::optional<std::string> server_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::weak_ptr<PulseConnection> connection_;
};

}  // namespace orvanta::media
