// The audio device layer as the engine sees it: devices by id, the default
// device of a direction, a device's own configuration, and streams that hand
// interleaved sample blocks to a data callback and failures to an error
// callback. One backend per sound system lives behind this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvanta::media {

enum class DeviceErrorKind {
  device_busy,
  route_changed,
  device_not_available,
  host_unavailable,
  invalid_input,
  permission_denied,
  realtime_refused,
  resource_exhausted,
  stream_invalidated,
  unsupported_configuration,
  unsupported_operation,
  buffer_xrun,
  backend_error,
  unspecified,
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::unspecified;
  std::string message;  // empty: the kind's description stands for it
};

std::string_view kind_description(DeviceErrorKind kind);
// The message when there is one, else the kind's description.
std::string error_text(const DeviceError& e);

// How the engine's error callback treats a kind.
enum class ErrorGroup { overrun, logged_only, other };
ErrorGroup error_group(DeviceErrorKind kind);

enum class Direction { capture, playback };

struct Device {
  std::string own_id;  // the backend's own identifier, unique among all devices
  std::string name;    // display name; several devices may share it
  bool capture = false;
  bool playback = false;
};

// A device's own configuration. `format` is the layer's name of the sample
// format: "i16", "u16", "i32", "f32", or any other name ("i24", "u8", "f64")
// for formats the engine refuses.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::string format;
};

// Capture: a block of interleaved samples of the stream's format, `samples`
// counting single samples (not frames). Playback: a block to fill.
using CaptureCallback = std::function<void(const void* data, std::size_t samples)>;
using PlaybackCallback = std::function<void(void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const DeviceError&)>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void, DeviceError> start() = 0;
  // Stops every callback before it returns; the destructor closes too.
  virtual void close() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The host part of device ids ("host:own_id").
  virtual std::string_view host_name() const = 0;
  virtual Result<std::vector<Device>, DeviceError> devices(Direction dir) = 0;
  // Looks an own id up among the active devices of both directions.
  virtual Result<std::optional<Device>, DeviceError> find(std::string_view own_id) = 0;
  virtual std::optional<Device> default_device(Direction dir) = 0;
  virtual Result<StreamConfig, DeviceError> default_config(const Device& device, Direction dir) = 0;
  virtual Result<std::unique_ptr<Stream>, DeviceError> build_capture(
      const Device& device, const StreamConfig& config, CaptureCallback data, ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>, DeviceError> build_playback(
      const Device& device, const StreamConfig& config, PlaybackCallback data, ErrorCallback error) = 0;
};

// "host:own_id" for a device of `backend`.
std::string device_id(const AudioBackend& backend, const Device& device);
// The own id of a device id text when its host part names `backend`'s host
// (compared without regard to case); none when it does not parse.
std::optional<std::string> parse_device_id(const AudioBackend& backend, std::string_view id);

// The backend of this system, connecting to the sound server named by the
// environment. Every wait on the server ends after `limit`.
std::shared_ptr<AudioBackend> system_backend(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace orvanta::media
