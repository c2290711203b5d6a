// The messages a server sends on its gateway link (`ServerMessage`,
// adjacently tagged: the kind in "op", the content in "d").
//
// A frame whose "op" stands before "d" is decoded straight from the text; one
// whose "d" comes first has its content buffered until "op" is known. Both
// give the same message or the same failure text; the one difference is that
// a buffered event may name its variant by index ("type": 1).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sdk/events/domain_event.hpp"
#include "sdk/events/voice_event.hpp"
#include "sdk/records/records.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

// A value in an allocation of its own (a whole `Snapshot` is large; the
// messages that carry one should not make every message that large). Copies
// are deep; a moved-from or taken box is empty.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Hands the value's allocation over; the box is empty afterwards.
  std::unique_ptr<T> take() { return std::move(p_); }

  bool operator==(const Box& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<T> p_;
};

namespace server_message {

struct Hello {
  std::uint16_t protocol_version = 0;
  std::uint32_t heartbeat_interval_ms = 0;
  bool operator==(const Hello&) const = default;
};
struct Ready {
  UserId user;  // the own user on this server
  Box<Snapshot> snapshot;
  bool operator==(const Ready&) const = default;
};
struct HeartbeatAck : wire::UnitVariant {};
struct Dispatch {
  std::uint64_t seq = 0;
  DomainEvent event;
  bool operator==(const Dispatch&) const = default;
};
struct Resync {
  Box<Snapshot> snapshot;
  bool operator==(const Resync&) const = default;
};
struct InvalidSession {
  std::string reason;
  bool operator==(const InvalidSession&) const = default;
};

}  // namespace server_message

// One gateway message; the alternative's index is the index of its "op" name.
struct ServerMessage
    : std::variant<server_message::Hello, server_message::Ready, server_message::HeartbeatAck,
                   server_message::Dispatch, server_message::Resync, server_message::InvalidSession, VoiceEvent> {
  using variant::variant;
};

inline constexpr std::size_t kServerMessageCount = 7;

// The "op" names in variant order.
inline constexpr std::array<std::string_view, kServerMessageCount> kServerMessageOps = {
    "hello", "ready", "heartbeat_ack", "dispatch", "resync", "invalid_session", "voice"};

}  // namespace orvanta

namespace orvanta::wire {

template <class T>
struct Codec<Box<T>> {
  static bool read(Reader& r, Box<T>& out) {
    if (!out.has_value()) out = Box<T>();
    return Codec<T>::read(r, *out);
  }
  static bool from(const BufferedValue& v, Box<T>& out, Failure& f) {
    if (!out.has_value()) out = Box<T>();
    return Codec<T>::from(v, *out, f);
  }
};

template <>
struct AdjacentlyTagged<ServerMessage> {
  static constexpr std::string_view name = "ServerMessage";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "d";
  static constexpr auto variants = kServerMessageOps;
};

// The contents of the messages with members: objects only, every member
// required; "struct variant ServerMessage::<Name>".
#define ORVANTA_SERVER_MESSAGE(TYPE, ...)                               \
  template <>                                                           \
  struct Record<server_message::TYPE> {                                 \
    using E = server_message::TYPE;                                     \
    static constexpr std::string_view name = "ServerMessage::" #TYPE;   \
    static constexpr bool struct_variant = true;                        \
    static constexpr bool object_only = true;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);        \
  };

ORVANTA_SERVER_MESSAGE(Hello, field("protocol_version", &E::protocol_version),
                       field("heartbeat_interval_ms", &E::heartbeat_interval_ms))
ORVANTA_SERVER_MESSAGE(Ready, field("user", &E::user), field("snapshot", &E::snapshot))
ORVANTA_SERVER_MESSAGE(Dispatch, field("seq", &E::seq), field("event", &E::event))
ORVANTA_SERVER_MESSAGE(Resync, field("snapshot", &E::snapshot))
ORVANTA_SERVER_MESSAGE(InvalidSession, field("reason", &E::reason))

#undef ORVANTA_SERVER_MESSAGE

}  // namespace orvanta::wire
