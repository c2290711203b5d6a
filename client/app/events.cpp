#include "client/app/events.hpp"

namespace orvanta::client {

void EventBus::emit(PageEvent event, std::string_view payload_json) {
  deliver(page_event_name(event), payload_json);
}

bool EventBus::raise(std::string_view name, std::string_view payload_json) {
  if (!valid_event_name(name)) return false;
  deliver(name, payload_json);
  return true;
}

void EventBus::deliver(std::string_view name, std::string_view payload_json) {
  if (sink_) sink_->deliver(name, payload_json);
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

void emit_connection(EventBus& bus, std::uint32_t instance, const ConnectionStatus& status) {
  bus.emit(PageEvent::Connection, connection_event_payload(instance, status));
}

}  // namespace orvanta::client
