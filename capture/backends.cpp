/*
 * Routes a capture request by desktop session: Wayland goes to the portal backend, any other
 * session to X11. Both sinks are moved into the chosen backend.
 */
#include "capture/backends.hpp"

#include "core/desktop_session.hpp"

namespace orvanta::capture {

Result<CaptureHandle, CaptureError> start_capture(const SourceId& source, std::chrono::nanoseconds interval,
                                                  FrameSink frame_sink, EndSink end_sink) {
  if (desktop_session() == DesktopSession::wayland)
    return portal_start_capture(source, interval, std::move(frame_sink), std::move(end_sink));
  return x11_start_capture(source, interval, std::move(frame_sink), std::move(end_sink));
}

}  // namespace orvanta::capture
