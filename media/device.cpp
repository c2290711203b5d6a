/*
 * Gives audio device errors a readable text and a handling group, and converts between devices and
 * textual ids. An id joins the backend's host name and the device's own id with a colon, and
 * parse_device_id undoes what device_id builds, provided the backend has the same host name.
 */
#include "media/device.hpp"

#include <algorithm>
#include <cctype>

namespace orvanta::media {

std::string_view kind_description(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::device_busy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case DeviceErrorKind::route_changed:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case DeviceErrorKind::device_not_available:
      return "The requested audio device is not available. It may have been disconnected.";
    case DeviceErrorKind::host_unavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case DeviceErrorKind::invalid_input:
      return "Invalid input or argument.";
    case DeviceErrorKind::permission_denied:
      return "Permission denied. Grant the required access and retry.";
    case DeviceErrorKind::realtime_refused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased "
             "latency or glitches under load.";
    case DeviceErrorKind::resource_exhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case DeviceErrorKind::stream_invalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case DeviceErrorKind::unsupported_configuration:
      return "The requested stream configuration is not supported by the device.";
    case DeviceErrorKind::unsupported_operation:
      return "The requested operation is not supported.";
    case DeviceErrorKind::buffer_xrun:
      return "A buffer underrun or overrun occurred.";
    case DeviceErrorKind::backend_error:
      return "The audio backend returned an unclassified error.";
    case DeviceErrorKind::unspecified:
      // Leaves the switch for the general text below, which also covers values outside the
      // enumeration.
      break;
  }
  return "An error occurred.";
}

std::string error_text(const DeviceError& e) {
  // A message carried by the error wins; the fixed text for its kind only fills in when that is
  // empty.
  return e.message.empty() ? std::string(kind_description(e.kind)) : e.message;
}

ErrorGroup error_group(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::buffer_xrun:
      return ErrorGroup::overrun;
    case DeviceErrorKind::route_changed:
    case DeviceErrorKind::realtime_refused:
      return ErrorGroup::logged_only;
    // Kinds not listed above, including ones added later, land in `other`.
    default:
      return ErrorGroup::other;
  }
}

std::string device_id(const AudioBackend& backend, const Device& device) {
  return std::string(backend.host_name()) + ":" + device.own_id;
}

std::optional<std::string> parse_device_id(const AudioBackend& backend, std::string_view id) {
  // Splits at the first colon, so the device's own id may contain more: with host "alsa",
  // "ALSA:hw:0" gives "hw:0". The host name itself must not contain one.
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = id.substr(0, colon);
  auto want = backend.host_name();
  // The sizes must match first, because std::equal takes no end for the second range and would
  // read past a shorter name.
  bool same = host.size() == want.size() &&
              std::equal(host.begin(), host.end(), want.begin(), [](char a, char b) {
                // The casts matter because std::tolower is undefined for negative char values
                // other than EOF.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
              });
  if (!same) return std::nullopt;
  // Nothing after the colon yields an empty string rather than nullopt, so callers must handle
  // that case separately.
  return std::string(id.substr(colon + 1));
}

}  // namespace orvanta::media
