#include "client/app/events.hpp"

namespace orvanta::client {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventBus::emit(std::string_view name, std::string_view payload_json) {
  if (!valid_event_name(name)) return false;
  if (sink_) sink_->deliver(name, payload_json);
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, l] : listeners_) {
      if (n == name) targets.push_back(l);
    }
  }
  for (const auto& l : targets) (*l)(payload_json);
  return true;
}

void EventBus::listen(std::string name, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(std::move(name), std::make_shared<Listener>(std::move(listener)));
}

void emit_connection(EventBus& bus, std::uint32_t instance, const ConnectionStatus& status) {
  bus.emit("orvanta://connection", connection_event_payload(instance, status));
}

}  // namespace orvanta::client
