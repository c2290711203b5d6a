// The voice signalling messages of the gateway (`VoiceEvent`, internally
// tagged by "kind"), the content of the server message "voice".
//
// Every member of every variant is required. Byte members are base64 text on
// the wire and `Bytes` in memory (their diagnostic form shows the length only).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

namespace voice_event {

// The join is accepted: where the media relay is, the ticket to present to
// it, the client's participant number, and whether this client creates the
// channel's encryption group.
struct Ready {
  ChannelId channel;
  std::string sfu;
  Bytes ticket;
  std::uint32_t participant = 0;
  bool create_group = false;
  bool operator==(const Ready&) const = default;
};
struct Rejected {
  ChannelId channel;
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
struct AddMember {
  ChannelId channel;
  UserId user;
  Bytes key_package;
  bool operator==(const AddMember&) const = default;
};
struct RemoveMember {
  ChannelId channel;
  UserId user;
  bool operator==(const RemoveMember&) const = default;
};
struct Commit {
  ChannelId channel;
  UserId sender;
  Bytes commit;
  bool operator==(const Commit&) const = default;
};
struct Welcome {
  ChannelId channel;
  Bytes welcome;
  bool operator==(const Welcome&) const = default;
};
struct CreateGroup {
  ChannelId channel;
  bool operator==(const CreateGroup&) const = default;
};
struct Removed {
  ChannelId channel;
  bool operator==(const Removed&) const = default;
};
struct Moved {
  ChannelId channel;
  ChannelId to;
  bool operator==(const Moved&) const = default;
};
struct KeyframeRequest {
  ChannelId channel;
  VideoSource source = VideoSource::Screen;
  bool operator==(const KeyframeRequest&) const = default;
};

}  // namespace voice_event

struct VoiceEvent
    : std::variant<voice_event::Ready, voice_event::Rejected, voice_event::AddMember, voice_event::RemoveMember,
                   voice_event::Commit, voice_event::Welcome, voice_event::CreateGroup, voice_event::Removed,
                   voice_event::Moved, voice_event::KeyframeRequest> {
  using variant::variant;
};

inline constexpr std::size_t kVoiceEventCount = 10;

// The "kind" names in variant order.
inline constexpr std::array<std::string_view, kVoiceEventCount> kVoiceEventKinds = {
    "ready", "rejected", "add_member", "remove_member", "commit", "welcome", "create_group", "removed", "moved",
    "keyframe_request"};

}  // namespace orvanta

namespace orvanta::wire {

// `source` of a key frame request: "screen" or "camera", or a one-member
// object naming it (value null, or an empty object when buffered). Any other
// kind of value read from a buffered value fails expecting "string or map".
struct VideoSourceCodec {
  static bool read(Reader& r, VideoSource& out);
  static bool from(const BufferedValue& v, VideoSource& out, Failure& f);
};

template <>
struct InternallyTagged<VoiceEvent> {
  static constexpr std::string_view name = "VoiceEvent";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = kVoiceEventKinds;
};

// A struct variant of `VoiceEvent`: "struct variant VoiceEvent::<Name>".
#define ORVANTA_VOICE_EVENT(TYPE, ...)                                  \
  template <>                                                           \
  struct Record<voice_event::TYPE> {                                    \
    using E = voice_event::TYPE;                                        \
    static constexpr std::string_view name = "VoiceEvent::" #TYPE;      \
    static constexpr bool struct_variant = true;                        \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);        \
  };

ORVANTA_VOICE_EVENT(Ready, field("channel", &E::channel), field("sfu", &E::sfu), field("ticket", &E::ticket),
                    field("participant", &E::participant), field("create_group", &E::create_group))
ORVANTA_VOICE_EVENT(Rejected, field("channel", &E::channel), field("reason", &E::reason))
ORVANTA_VOICE_EVENT(AddMember, field("channel", &E::channel), field("user", &E::user),
                    field("key_package", &E::key_package))
ORVANTA_VOICE_EVENT(RemoveMember, field("channel", &E::channel), field("user", &E::user))
ORVANTA_VOICE_EVENT(Commit, field("channel", &E::channel), field("sender", &E::sender), field("commit", &E::commit))
ORVANTA_VOICE_EVENT(Welcome, field("channel", &E::channel), field("welcome", &E::welcome))
ORVANTA_VOICE_EVENT(CreateGroup, field("channel", &E::channel))
ORVANTA_VOICE_EVENT(Removed, field("channel", &E::channel))
ORVANTA_VOICE_EVENT(Moved, field("channel", &E::channel), field("to", &E::to))
ORVANTA_VOICE_EVENT(KeyframeRequest, field("channel", &E::channel), field<VideoSourceCodec>("source", &E::source))

#undef ORVANTA_VOICE_EVENT

}  // namespace orvanta::wire
