// The program's side of the windowed shell: the dispatcher, the embedded
// front end and the event bus adapted to the shell's own interfaces, and a
// gate that keeps calls from reaching a dispatcher that is gone.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/app/events.hpp"
#include "client/assets/assets.hpp"
#include "platform/webkit/page_calls.hpp"

namespace orvanta::client::shell {

// A responder that answers through the shell's reply of the call; dropping
// it unanswered drops the reply unanswered.
std::shared_ptr<Responder> page_responder(std::shared_ptr<platform::webkit::CallReply> reply);

// The page's call as the dispatcher takes it.
Call dispatcher_call(platform::webkit::PageCall call);

// Hands the page's calls to `invoke`.
platform::webkit::CallHandler page_call_handler(std::function<bool(Call)> invoke);

using FacilityCall =
    std::function<void(const std::string& op, const Json& args, std::shared_ptr<Responder> out)>;
// Serves a shell facility with a body written against the dispatcher's
// responder.
platform::webkit::FacilityHandler page_facility(FacilityCall call);

// The asset path of the document that answers a request for the start page
// ("/" or "/index.html"), or empty for the start page itself; asked on every
// such request.
using StartDocument = std::function<std::string()>;

// The embedded front end as the shell serves it; `table` must outlive the
// shell (the generated table is static data). `start`, when given, chooses
// the start document; one it names that is missing gives the start page.
platform::webkit::AssetSource page_assets(const assets::AssetTable* table, StartDocument start = {});

// The event bus's sink that hands events to the page.
std::shared_ptr<EventSink> page_event_sink(std::shared_ptr<platform::webkit::PageEvents> events);

// Passes calls to a target from any thread until closed; afterwards every
// call is refused (false) without reaching the target. Closing waits for the
// calls already passing, so the target may be destroyed once it returns.
class CallGate {
 public:
  explicit CallGate(std::function<bool(Call)> target) : target_(std::move(target)) {}

  bool invoke(Call call);
  bool open() const;
  void close();

 private:
  mutable std::shared_mutex mu_;
  std::function<bool(Call)> target_;
};

}  // namespace orvanta::client::shell
