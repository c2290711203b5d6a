// The payloads of the events the program's core sends: a connection's state,
// a changed settings section and a waiting join link. Each is a record
// described once, as the events of the other subsystems are; see
// `PageEventPayload` in events.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/app/events.hpp"
#include "client/app/reply_records.hpp"

namespace orvanta::client {

// A connection's state as the page reads it: "connected", or
// "reconnecting" / "disconnected" with the error that ended the connection.
struct ConnectedState : wire::UnitVariant {};
struct ReconnectingState {
  UiError reason;
};
struct DisconnectedState {
  UiError reason;
};
struct ConnectionState : std::variant<ConnectedState, ReconnectingState, DisconnectedState> {
  using variant::variant;
};
// A status without its reason reads as an internal error.
ConnectionState connection_state(const ConnectionStatus& status);

struct ConnectionPayload {
  std::uint32_t instance = 0;
  ConnectionState status;
};
// {"instance":N,"status":{"state":"..."[,"reason":{...}]}}
std::string connection_event_payload(std::uint32_t instance, const ConnectionStatus& status);

struct SettingsChangedPayload {
  std::string section;
  AnyJson value;
};

template <>
struct PageEventPayload<PageEvent::Connection> {
  using type = ConnectionPayload;
};
template <>
struct PageEventPayload<PageEvent::SettingsChanged> {
  using type = SettingsChangedPayload;
};
template <>
struct PageEventPayload<PageEvent::Join> {
  using type = NoPayload;
};

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::ReconnectingState> {
  static constexpr std::string_view name = "ConnectionState::Reconnecting";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("reason", &client::ReconnectingState::reason));
};
template <>
struct Record<client::DisconnectedState> {
  static constexpr std::string_view name = "ConnectionState::Disconnected";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("reason", &client::DisconnectedState::reason));
};
template <>
struct InternallyTagged<client::ConnectionState> {
  static constexpr std::string_view name = "ConnectionStatus";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 3> variants = {"connected", "reconnecting", "disconnected"};
};
template <>
struct Record<client::ConnectionPayload> {
  static constexpr std::string_view name = "ConnectionPayload";
  static constexpr auto fields = std::make_tuple(field("instance", &client::ConnectionPayload::instance),
                                                 field("status", &client::ConnectionPayload::status));
};
template <>
struct Record<client::SettingsChangedPayload> {
  static constexpr std::string_view name = "SettingsChangedPayload";
  static constexpr auto fields = std::make_tuple(field("section", &client::SettingsChangedPayload::section),
                                                 field("value", &client::SettingsChangedPayload::value));
};

}  // namespace orvanta::wire
