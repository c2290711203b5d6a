// The voice commands: joining and leaving a voice channel and steering the
// running session (push-to-talk, mute, deafen, mode, volumes, threshold,
// noise suppression, automatic gain), the reading of their arguments, and
// the task that runs a session and reports its end.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/voice_manager/manager.hpp"
#include "core/result.hpp"

namespace orvanta::client {

struct JoinArgs {
  InstanceId instance = 0;
  ChannelId channel;
  VoiceMode mode = VoiceMode::VoiceActivity;
  float threshold = 0.0f;  // as given; the join clamps it
  bool noise_suppression = true;
  bool auto_gain = true;
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool muted = false;
  bool deafened = false;
};

// The object form (keys not listed are ignored) or the array of the ten
// values in order; the failure is the reader's text ("missing field `x`").
Result<JoinArgs, std::string> read_join_args(const Json& value);
// "voice_activity" or "push_to_talk", also as a one-member object.
Result<VoiceMode, std::string> read_voice_mode(const Json& value);
// [[user, volume], ...]: a later pair of a user wins; a volume that is not
// finite plays at 1.0, any other is held to 0 … 2.
Result<std::map<UserId, float>, std::string> read_voice_volumes(const Json& value);

void register_voice_commands(CommandTable& table);

// For the program's exit: stops a microphone test, ends the running session
// as a leave does and waits, up to `limit`, until its task has ended and its
// audio engine has stopped. False when the time ran out.
bool end_voice_session(App& app, std::chrono::milliseconds limit);

}  // namespace orvanta::client
