// What a voice session does with each voice event of its server: joining
// the channel's voice group (creating it, or sending a key package and
// waiting for the welcome), adding and removing members with commits,
// following the other commits, moves, rejections and removals. The
// handling works on the session's state and names the signalling messages
// to send; the session sends them.
#pragma once

#include <variant>
#include <vector>

#include "client/voice/session_state.hpp"
#include "core/result.hpp"
#include "sdk/events/voice_event.hpp"
#include "sdk/gateway/client_message.hpp"

namespace orvanta::client {

struct VoiceEventOutcome {
  std::vector<gateway::ClientMessage> messages;  // in order
  // A moved event for the joined channel: the media part has to start over
  // before the new join (the caller resets it, see move_voice_channel).
  bool moved = false;
};

// Ignores events for another channel than the joined one (a keyframe
// request passes whatever its channel; the caller asks for the keyframe).
Result<VoiceEventOutcome, VoiceSessionError> handle_voice_event(VoiceSessionState& state, const VoiceEvent& event);

// Forgets the channel's signalling state: joined channel, relay, pending
// join and voice group.
void drop_signalling(VoiceSessionState& state);

}  // namespace orvanta::client
