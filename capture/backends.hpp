// The capture backends behind start_capture, one per kind of desktop
// session; start_capture picks the session's.
#pragma once

#include "capture/capture.hpp"

namespace orvanta::capture {

// An X display: the source's own window or monitor, by its handle.
Result<CaptureHandle, CaptureError> x11_start_capture(const SourceId& source, std::chrono::nanoseconds interval,
                                                      FrameSink frame_sink, EndSink end_sink);

// A Wayland session: the desktop portal's dialog chooses a source of the
// id's kind (its handle is not used) and the frames come from PipeWire.
Result<CaptureHandle, CaptureError> portal_start_capture(const SourceId& source, std::chrono::nanoseconds interval,
                                                         FrameSink frame_sink, EndSink end_sink);

}  // namespace orvanta::capture
