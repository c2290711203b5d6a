// Screen sharing commands: the source list and thumbnails for the picker,
// and the life of the one share that runs beside a voice session, whose
// encoded frames go to that session and, while the preview is on, to the
// front end's video channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/share.hpp"
#include "capture/video_message.hpp"
#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/events.hpp"
#include "client/app/reply_records.hpp"

namespace orvanta::client {

// A running voice session's queue of outgoing video. Pushing never blocks
// the capture thread: the queue holds a few frames at most and drops the
// oldest when the session falls behind (`kMaxQueuedVideoFrames`).
class VideoFrameQueue {
 public:
  virtual ~VideoFrameQueue() = default;
  // False once the session has ended or a newer one replaced it; the frame
  // is then dropped.
  virtual bool push(capture::VideoFrame frame, capture::VideoSource source) = 0;
};

// What a screen share needs of the voice side. The voice manager registers
// its implementation as a managed state of this type; without one there is
// never a voice session to share into.
class ScreenVoiceLink {
 public:
  virtual ~ScreenVoiceLink() = default;
  // The running session's queue, or null when no session runs.
  virtual std::shared_ptr<VideoFrameQueue> session_queue() = 0;
  // When the front end has registered its video channel: builds one message
  // and sends it there (a failed send is ignored). Nothing is built without
  // a channel.
  virtual void send_video(const std::function<std::vector<std::uint8_t>()>& build) = 0;
};

// The share slot and the preview flag.
struct ScreenState {
  std::mutex mu;  // guards `share`; taken before a share's pipeline lock
  std::optional<capture::ScreenShare> share;
  std::atomic<bool> preview{false};
  // Counts the stops, so that a start that finishes after a stop knows the
  // user no longer wants it.
  std::atomic<std::uint64_t> stops{0};
  // Emits "orvanta://screen-ended" with the error that ended the share. A
  // share's callbacks hold the state only weakly, so they reach the
  // application only while it keeps this state.
  std::function<void(const std::optional<UiError>& error)> report_end;
};

template <>
struct PageEventPayload<PageEvent::ScreenEnded> {
  using type = std::optional<UiError>;
};

// How captures start; tests put a stand-in here.
struct ScreenCaptureHooks {
  capture::CaptureStarter starter;
};

std::shared_ptr<ScreenState> screen_state(App& app);

// Ends the running share, if any, without "orvanta://screen-ended", and
// waits for its threads; also cancels a start still under way. Never fails.
void stop_screen_share(App& app);

// A viewer asked for a screen keyframe: the share's next frame is one.
// False when no share runs.
bool request_screen_keyframe(App& app);

// The record `options` of screen_start and screen_update: an object with the
// four members, or an array of them in order.
Result<capture::ScreenOptions, std::string> read_screen_options(const Json& value);

// Hands one encoded frame on: to the preview channel while the preview is on,
// then to the session's queue. False when the queue is closed.
bool deliver_screen_frame(capture::EncodedFrame&& frame, std::uint64_t me, ScreenState& state,
                          ScreenVoiceLink& link, VideoFrameQueue& queue);

void register_screen_commands(CommandTable& table);

}  // namespace orvanta::client
