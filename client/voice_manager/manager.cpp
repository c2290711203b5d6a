/*
 * Keeps the slot of the running voice session and delivers commands into it. Senders that may wait
 * take session_lock first and slot_mu second, so a command arriving during a join meets the slot
 * as that join leaves it. The mutex is taken only after the await, so no coroutine suspends while
 * holding it. running_session_sender skips session_lock and sees an empty slot during a join.
 */
#include "client/voice_manager/manager.hpp"

namespace orvanta::client {

VoiceManager& voice_manager_of(App& app) {
  if (auto s = app.states().try_get<VoiceManager>()) return *s;
  app.states().manage(std::make_shared<VoiceManager>());
  return *app.states().get<VoiceManager>();
}

std::pair<VoiceCommandSender, VoiceCommandReceiver> make_voice_command_queue() {
  // With 8 video frames queued, a ninth removes the oldest; commands queued between them keep
  // their order.
  return make_queue<VoiceCommand>(SheddingRule<VoiceCommand>{
      kMaxQueuedVideoFrames, [](const VoiceCommand& c) { return std::holds_alternative<voice_command::VideoFrame>(c); }});
}

std::optional<VoiceCommandSender> running_session_sender(App& app) {
  auto& voice = voice_manager_of(app);
  std::lock_guard lock(voice.slot_mu);
  if (!voice.session) return std::nullopt;
  return voice.session->commands;
}

Task<Result<void, UiError>> send_voice_command(App& app, VoiceCommand command) {
  auto& voice = voice_manager_of(app);
  AsyncMutex::Guard guard = co_await voice.session_lock.lock();
  std::lock_guard lock(voice.slot_mu);
  // A push fails when the session has dropped its receiver but not yet freed the slot; callers see
  // the same error as for an empty slot.
  if (!voice.session || !voice.session->commands.push(std::move(command))) {
    co_return unexpected(ui_error(UiErrorCode::NoVoiceSession));
  }
  co_return Result<void, UiError>{};
}

Task<void> release_session_slot(App& app, std::uint64_t generation) {
  auto& voice = voice_manager_of(app);
  AsyncMutex::Guard guard = co_await voice.session_lock.lock();
  std::lock_guard lock(voice.slot_mu);
  // If session 4 ends while a join installs session 5, this waits for the join, sees 5 and leaves
  // the slot alone.
  if (voice.session && voice.session->generation == generation) voice.session.reset();
}

Task<void> voice_forward(App& app, InstanceId instance, VoiceCommand command) {
  auto& voice = voice_manager_of(app);
  AsyncMutex::Guard guard = co_await voice.session_lock.lock();
  std::lock_guard lock(voice.slot_mu);
  if (voice.session && voice.session->instance == instance) voice.session->commands.push(std::move(command));
}

Task<void> voice_instance_disconnected(App& app, InstanceId instance) {
  // Waiting for session_lock lets a session whose join is still under way hear of the loss too.
  VoiceCommand lost = voice_command::ConnectionLost{};
  co_await voice_forward(app, instance, std::move(lost));
}

}  // namespace orvanta::client
