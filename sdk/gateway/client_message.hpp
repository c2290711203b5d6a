// What the client says on the gateway: the eight client messages and their
// wire form, one compact JSON object {"op", "d"} per WebSocket text frame.
#pragma once

#include "sdk/records/values.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvanta::gateway {

// The gateway protocol version this client speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

namespace client_message {

struct Identify {
  std::uint16_t protocol_version = kProtocolVersion;
  std::string token;
  std::uint32_t intents = 0;
  bool operator==(const Identify&) const = default;
};
struct Heartbeat {
  std::optional<std::uint64_t> last_seq;  // the seq of the last dispatch received
  bool operator==(const Heartbeat&) const = default;
};
struct JoinVoice {
  ChannelId channel;
  bool self_muted = false;
  bool self_deafened = false;
  bool operator==(const JoinVoice&) const = default;
};
struct LeaveVoice {
  bool operator==(const LeaveVoice&) const = default;
};
struct UpdateVoiceState {
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  bool operator==(const UpdateVoiceState&) const = default;
};
struct WatchVideo {
  UserId user;
  VideoSource source = VideoSource::Screen;
  bool watching = false;
  bool operator==(const WatchVideo&) const = default;
};
struct VoiceKeyPackage {
  ChannelId channel;
  Bytes key_package;
  bool operator==(const VoiceKeyPackage&) const = default;
};
struct VoiceWelcome {
  UserId user;
  Bytes welcome;
  bool operator==(const VoiceWelcome&) const = default;
};
struct VoiceCommit {
  ChannelId channel;
  Bytes commit;
  std::optional<VoiceWelcome> welcome;  // left out of the wire form when absent
  bool operator==(const VoiceCommit&) const = default;
};

}  // namespace client_message

using ClientMessage =
    std::variant<client_message::Identify, client_message::Heartbeat, client_message::JoinVoice,
                 client_message::LeaveVoice, client_message::UpdateVoiceState, client_message::WatchVideo,
                 client_message::VoiceKeyPackage, client_message::VoiceCommit>;

// The op name of a message ("identify", "heartbeat", ...).
std::string_view client_message_op(const ClientMessage& message);

// The compact JSON text of one message: "op" first, then "d" with the
// members in their fixed order ("leave_voice" has no "d" at all).
std::string client_message_json(const ClientMessage& message);

}  // namespace orvanta::gateway
