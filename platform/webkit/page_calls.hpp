// What the windowed shell needs from the program above it, in the shell's own
// terms: a handler for the page's calls (with a reply channel for each), the
// front end's files, and a sink for events going to the page. The program
// adapts its dispatcher, asset table and event bus to these; the shell knows
// nothing of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/byte_source.hpp"

namespace orvanta::platform::webkit {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The answer to one page call. The first answer counts; later ones are
// dropped. Any thread may answer. A reply dropped without an answer fails
// the call on the page instead of leaving it pending.
class CallReply {
 public:
  virtual ~CallReply() = default;
  // `json_text` is one compact JSON text.
  virtual void resolve_json(std::string json_text) = 0;
  virtual void resolve_bytes(Bytes bytes) = 0;
  // The page's promise is rejected with `value`.
  virtual void reject(Json value) = 0;
};

// One call of the page to a command of the program. Channel references in a
// JSON payload already name run-wide handles.
struct PageCall {
  std::string command;
  std::variant<Json, Bytes> payload = Json::object();
  std::map<std::string, std::string> headers;  // raw-body calls only
  std::shared_ptr<CallReply> reply;
  // A raw body the page handed over as a file: read in blocks (blocking, on
  // any one thread at a time) while the command runs; `payload` then holds
  // no bytes.
  std::shared_ptr<ByteSource> stream;
};

// Hands one page call on; false when the name is unknown (the shell then
// rejects the call with "Command {} not found"). Runs on the main thread.
using CallHandler = std::function<bool(PageCall call)>;

// A shell facility served by the program (the updater and its resources):
// gets the operation, the call's arguments (channel references already
// turned into run-wide handles) and the reply, which it may answer later
// from any thread. Called on the main thread after the access list admitted
// the call.
using FacilityHandler =
    std::function<void(const std::string& op, Json args, std::shared_ptr<CallReply> out)>;

// One file of the front end as the page receives it.
struct PageAsset {
  std::string content_type;
  Bytes body;
};

// Answers a request path of the embedded origin (percent-encoded, without
// query or fragment); nullopt gives the page a 404. Runs on the main thread.
using AssetSource = std::function<std::optional<PageAsset>(std::string_view path)>;

// Events from the program to the page, from any thread, delivered in the
// order given.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void deliver(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace orvanta::platform::webkit
