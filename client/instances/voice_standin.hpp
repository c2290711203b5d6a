// The voice side that a server's session task talks to: the record of the
// running voice session (its command queue and its server) and the map of
// every server's outgoing gateway queue, through which a voice session sends
// its signalling. This client starts no voice session, so none is ever
// running: commands for it are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "sdk/events/events.hpp"
#include "sdk/gateway/gateway.hpp"

namespace orvanta::client {

using InstanceId = std::uint32_t;

// An item of the running voice session's command queue.
namespace voice_command {
struct GatewayVoice {  // a voice message from the server
  VoiceEvent event;
};
struct ConnectionLost {};  // the server's gateway connection has ended
}  // namespace voice_command
using VoiceCommand = std::variant<voice_command::GatewayVoice, voice_command::ConnectionLost>;

// The receiving side of a running voice session's (unbounded) command queue.
class VoiceCommandQueue {
 public:
  virtual ~VoiceCommandQueue() = default;
  // False when the session is already ending; the command is then dropped.
  virtual bool push(VoiceCommand command) = 0;
};

struct VoiceManager {
  // The running session: its queue and its server. Empty while no voice
  // session runs.
  struct Running {
    std::shared_ptr<VoiceCommandQueue> queue;
    InstanceId instance = 0;
  };
  std::mutex running_mu;
  std::optional<Running> running;

  // A sending end of each server's outgoing gateway queue. The server's
  // session task owns it: the entry lapses when the task ends, so nothing
  // here keeps a queue (and the runtime it belongs to) alive after that.
  std::mutex outgoing_mu;
  std::map<InstanceId, std::weak_ptr<gateway::OutgoingSender>> outgoing;
};

}  // namespace orvanta::client
