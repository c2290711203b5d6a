/*
 * Hands each event to the sink first and then to the listeners registered under exactly that name,
 * all on the calling thread. Typed sends and `raise` meet in `deliver`; only `raise` checks the
 * name at run time. A connection status becomes the same payload record for the event and for its
 * text form.
 */
#include "client/app/events.hpp"

#include "client/app/page_payloads.hpp"

namespace orvanta::client {

bool EventBus::raise(std::string_view name, std::string_view payload_json) {
  if (!valid_event_name(name)) return false;
  deliver(name, payload_json);
  return true;
}

void EventBus::deliver(std::string_view name, std::string_view payload_json) {
  if (sink_) sink_->deliver(name, payload_json);
  // Matching listeners are copied as shared pointers and run without `mu_` held, since one that
  // calls `listen` or sends another event would otherwise deadlock.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, l] : listeners_) {
      if (n == name) targets.push_back(l);
    }
  }
  for (const auto& l : targets) (*l)(payload_json);
}

void EventBus::listen(std::string name, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(std::move(name), std::make_shared<Listener>(std::move(listener)));
}

ConnectionState connection_state(const ConnectionStatus& status) {
  // Without a reason, the reconnecting and disconnected states carry an Internal error.
  UiError reason = status.reason.value_or(ui_error(UiErrorCode::Internal));
  switch (status.state) {
    case ConnectionStatus::State::Connected: return ConnectedState{};
    case ConnectionStatus::State::Reconnecting: return ReconnectingState{std::move(reason)};
    case ConnectionStatus::State::Disconnected: return DisconnectedState{std::move(reason)};
  }
  return ConnectedState{};
}

std::string connection_event_payload(std::uint32_t instance, const ConnectionStatus& status) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(ConnectionPayload{instance, connection_state(status)});
  return out;
}

void emit_connection(EventBus& bus, std::uint32_t instance, const ConnectionStatus& status) {
  bus.send<PageEvent::Connection>(ConnectionPayload{instance, connection_state(status)});
}

}  // namespace orvanta::client
