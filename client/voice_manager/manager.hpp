// The voice manager: the slot of the one voice session that runs in the
// whole program, the command queue that carries the front end's commands and
// the server's voice events into that session, the outgoing gateway queue of
// every connected server (through which a session signals) and the
// generation counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "capture/video_message.hpp"
#include "client/app/app.hpp"
#include "client/app/async_mutex.hpp"
#include "client/app/runtime.hpp"
#include "client/app/ui_error.hpp"
#include "client/voice_manager/queue.hpp"
#include "sdk/events/voice_event.hpp"
#include "sdk/gateway/gateway.hpp"

namespace orvanta::client {

using InstanceId = std::uint32_t;

enum class VoiceMode : std::uint8_t { VoiceActivity, PushToTalk };

// The items of a session's command queue, in their fixed order.
namespace voice_command {
struct Event {  // a voice event of the session's server
  VoiceEvent event;
};
struct PushToTalk {
  bool pressed = false;
};
struct Mute {
  bool muted = false;
};
struct Deafen {
  bool deafened = false;
};
struct Mode {
  VoiceMode mode = VoiceMode::VoiceActivity;
};
struct Volumes {  // playback gain per user; users not named play at 1.0
  std::map<UserId, float> volumes;
};
struct Threshold {  // dBFS as the front end gave it; the session clamps it
  float threshold = 0.0f;
};
struct NoiseSuppression {
  bool enabled = false;
};
struct AutoGain {
  bool enabled = false;
};
struct VideoSources {  // which own video sources are sent
  bool screen = false;
  bool camera = false;
};
struct VideoFrame {  // one encoded frame of an own video source
  capture::VideoSource source = capture::VideoSource::screen;
  capture::VideoFrame frame;
};
struct WatchVideo {
  UserId user;
  VideoSource source = VideoSource::Screen;
  bool watching = false;
};
struct Leave {};
struct Replaced {};        // a newer join took the slot
struct ConnectionLost {};  // the server's gateway connection has ended
struct AudioFailed {       // the audio engine's thread failed
  std::string text;
};
}  // namespace voice_command

using VoiceCommand =
    std::variant<voice_command::Event, voice_command::PushToTalk, voice_command::Mute, voice_command::Deafen,
                 voice_command::Mode, voice_command::Volumes, voice_command::Threshold,
                 voice_command::NoiseSuppression, voice_command::AutoGain, voice_command::VideoSources,
                 voice_command::VideoFrame, voice_command::WatchVideo, voice_command::Leave,
                 voice_command::Replaced, voice_command::ConnectionLost, voice_command::AudioFailed>;

using VoiceCommandSender = QueueSender<VoiceCommand>;
using VoiceCommandReceiver = QueueReceiver<VoiceCommand>;

// Encoded video frames waiting in a session's command queue, at most. A
// session that falls behind its own video sources (a stalled link set-up, a
// busy loop) loses their oldest frames, so what it sends stays current and
// memory stays bounded; the session asks the sources for a keyframe
// afterwards. Every other command is kept: they come at the pace of the user
// and of the server's gateway queue, and losing one would lose a state
// change.
inline constexpr std::size_t kMaxQueuedVideoFrames = 8;

// A session's command queue with the drop rule above; drops are counted by
// the receiver.
std::pair<VoiceCommandSender, VoiceCommandReceiver> make_voice_command_queue();

// Set by a session's task once it has ended and its audio engine has
// stopped.
class SessionDone {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // False when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The running session as the manager sees it.
struct ActiveSession {
  VoiceCommandSender commands;
  std::uint64_t generation = 0;
  InstanceId instance = 0;
  std::shared_ptr<SessionDone> done;
};

struct VoiceManager {
  // Taken by a join from replacing the old session until the new one is in
  // the slot, and by every push into the slot, so that commands arriving
  // during a join reach the new session. Never held across anything but a
  // join's own steps.
  AsyncMutex session_lock;
  // Guards `session` itself for the short reads and writes; taken inside
  // `session_lock` where both are needed.
  std::mutex slot_mu;
  std::optional<ActiveSession> session;

  // A sending end of each connected server's outgoing gateway queue. The
  // server's session task owns it: the entry lapses when that task ends, so
  // nothing here keeps a queue (and the runtime it belongs to) alive.
  std::mutex gateways_mu;
  std::unordered_map<InstanceId, std::weak_ptr<gateway::OutgoingSender>> gateways;

  std::atomic<std::uint64_t> next_generation{0};
};

VoiceManager& voice_manager_of(App& app);

// The sender of the running session's queue, without waiting for a join
// under way (null when no session runs).
std::optional<VoiceCommandSender> running_session_sender(App& app);

// Pushes one command into the running session's queue; no_voice_session
// when no session runs or its queue is already closed.
Task<Result<void, UiError>> send_voice_command(App& app, VoiceCommand command);

// Empties the slot when it still holds the session of `generation`; a
// newer session's slot is left alone.
Task<void> release_session_slot(App& app, std::uint64_t generation);

// Hands a command to the running session when it belongs to the instance;
// drops it otherwise.
Task<void> voice_forward(App& app, InstanceId instance, VoiceCommand command);
// Tells the voice session of this server, if one runs, that the connection
// is gone.
Task<void> voice_instance_disconnected(App& app, InstanceId instance);

}  // namespace orvanta::client
