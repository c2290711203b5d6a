// Named events with compact JSON payloads: the backend's own to the front end
// (`PageEvent`, page_event_list.hpp), and those the desktop raises (a second
// start's links) or the page emits. The window's shell implements `EventSink`
// and marshals to its own thread; the headless front prints the events; tests
// record them. Backend listeners of an event run at once, on the emitting
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/page_event_list.hpp"
#include "client/app/ui_error.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

// Letters, digits, "-", "/", ":" and "_", at least one character.
constexpr bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

#define ORVANTA_PAGE_EVENT_ENUM(name, text) name,
enum class PageEvent : std::uint8_t { ORVANTA_PAGE_EVENTS(ORVANTA_PAGE_EVENT_ENUM) };
#undef ORVANTA_PAGE_EVENT_ENUM

#define ORVANTA_PAGE_EVENT_NAME(name, text) std::string_view(text),
inline constexpr std::string_view kPageEventNames[] = {ORVANTA_PAGE_EVENTS(ORVANTA_PAGE_EVENT_NAME)};
#undef ORVANTA_PAGE_EVENT_NAME

constexpr bool page_event_names_well_formed() {
  for (std::size_t i = 0; i < std::size(kPageEventNames); ++i) {
    if (!valid_event_name(kPageEventNames[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kPageEventNames[j] == kPageEventNames[i]) return false;
    }
  }
  return true;
}
static_assert(page_event_names_well_formed(), "a page event's name is invalid or listed twice");

// "orvanta://state" ... "orvanta://screen-ended"
constexpr std::string_view page_event_name(PageEvent event) {
  return kPageEventNames[static_cast<std::size_t>(event)];
}

inline constexpr std::size_t kPageEventCount = std::size(kPageEventNames);

// The record each of the backend's events carries, given by the subsystem
// that sends the event beside the record's description:
//   template <> struct PageEventPayload<PageEvent::Sound> { using type = SoundPayload; };
// `EventBus::send` takes only that record, and the page's type of the payload
// is written from the same description (client/commands/reply_types.cpp).
template <PageEvent E>
struct PageEventPayload;

// The deep-link facility's event, raised by the shell or a second start:
// payload a JSON array of URL texts.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event to every web view that listens. Failures are the
  // sink's to drop.
  virtual void deliver(std::string_view name, std::string_view payload_json) = 0;
};


class EventBus {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;

  explicit EventBus(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Sends one of the backend's events to the sink, then to the backend's own
  // listeners of it, its payload written from the record's description;
  // `text` is where it is written, kept for the next payload of its size.
  template <PageEvent E>
  void send(const typename PageEventPayload<E>::type& payload, std::string& text) {
    text.clear();
    wire::JsonWriter w(text);
    w.value(payload);
    deliver(page_event_name(E), text);
  }
  template <PageEvent E>
  void send(const typename PageEventPayload<E>::type& payload) {
    std::string text;
    send<E>(payload, text);
  }

  // The same for an event by name: one the shell raises or the page emits.
  // Returns false (and sends nothing) for an invalid name.
  bool raise(std::string_view name, std::string_view payload_json);

  // Adds a backend listener for the rest of the run.
  void listen(PageEvent event, Listener listener) { listen(std::string(page_event_name(event)), std::move(listener)); }
  void listen(std::string name, Listener listener);

 private:
  void deliver(std::string_view name, std::string_view payload_json);

  std::shared_ptr<EventSink> sink_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Listener>>> listeners_;
};

// Emits "orvanta://connection" {"instance", "status"} (page_payloads.hpp).
void emit_connection(EventBus& bus, std::uint32_t instance, const ConnectionStatus& status);

}  // namespace orvanta::client
