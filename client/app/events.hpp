// Named events from the backend to the front end ("orvanta://settings_changed",
// "orvanta://connection", ...) with compact JSON payloads. The window's shell
// implements `EventSink` and marshals to its own thread; the headless front
// prints the events; tests record them. Backend listeners of an event run at
// once, on the emitting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/ui_error.hpp"

namespace orvanta::client {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event to every web view that listens. Failures are the
  // sink's to drop.
  virtual void deliver(std::string_view name, std::string_view payload_json) = 0;
};

// Letters, digits, "-", "/", ":" and "_", at least one character.
bool valid_event_name(std::string_view name);

class EventBus {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;

  explicit EventBus(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Sends the event to the sink, then to the backend's own listeners of that
  // name. Returns false (and sends nothing) for an invalid name.
  bool emit(std::string_view name, std::string_view payload_json);

  // Adds a backend listener for the rest of the run.
  void listen(std::string name, Listener listener);

 private:
  std::shared_ptr<EventSink> sink_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Listener>>> listeners_;
};

// Emits "orvanta://connection" {"instance", "status"}; failures are dropped.
void emit_connection(EventBus& bus, std::uint32_t instance, const ConnectionStatus& status);

}  // namespace orvanta::client
