// The voice session task: from the join to the end it serves, in a fixed
// order of priority, the 5 ms playback tick, the captured audio frames, the
// received audio and pongs, the command queue, the 5 ms video tick, the
// other received datagrams, the 2 s ping tick and the 1 s statistics tick,
// and reports its status after each step when it changed.
#pragma once

#include <chrono>
#include <optional>

#include "client/app/runtime.hpp"
#include "client/app/ui_error.hpp"
#include "client/voice_manager/manager.hpp"
#include "client/voice/session_state.hpp"
#include "media/sample_pipeline.hpp"

namespace orvanta::client {

inline constexpr std::chrono::milliseconds kPlaybackPeriod{5};
inline constexpr std::chrono::milliseconds kVideoPeriod{5};
inline constexpr std::chrono::seconds kPingPeriod{2};
inline constexpr std::chrono::seconds kStatsPeriod{1};

struct SessionEnd {
  enum class Kind : std::uint8_t { Normal, Replaced, Failed };
  Kind kind = Kind::Normal;
  std::optional<UiError> error;  // Failed only

  static SessionEnd normal() { return {Kind::Normal, std::nullopt}; }
  static SessionEnd replaced() { return {Kind::Replaced, std::nullopt}; }
  static SessionEnd failed(UiError e) { return {Kind::Failed, std::move(e)}; }
};

// The next instant of a timer that skips the ticks it missed: the first
// multiple of `period` after `due` that lies after `now`.
Clock::time_point next_skipping(Clock::time_point due, Clock::duration period, Clock::time_point now);

// The status as the front end sees it now.
VoiceStatus session_status(const VoiceSessionState& state);
// Reports the status through the state's sink when it changed.
void refresh_session_status(VoiceSessionState& state);

// The server moved the user: the status follows the new channel, and the
// link, the streams and every link figure start over. Settings stay.
void move_voice_channel(VoiceSessionState& state, ChannelId to, Clock::time_point now);

// Runs the session until it ends. Must run on a strand (or a one-thread
// executor): the UDP receive task it starts shares that executor.
Task<SessionEnd> run_voice_session(VoiceSessionState& state, VoiceCommandReceiver commands,
                                   media::FrameReceiver frames);

}  // namespace orvanta::client
