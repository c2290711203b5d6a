// libFuzzer target over whole gateway frames. Besides "no crash", it checks
// that the two roads agree:
//   - a frame that decodes straight from the text decodes to the same message
//     when the whole frame is buffered first;
//   - the input as a dispatched event (and as a voice event) gives the same
//     outcome with "op" first and with "d" first, except where the road with
//     "op" first refuses a variant index as the tag, or where the buffered
//     road stops earlier on malformed JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/events/events.hpp"

namespace {

using orvanta::ServerMessage;

std::string outcome(const orvanta::wire::Decoded<ServerMessage>& r) {
  return r ? orvanta::diagnostic(*r) : r.error().message();
}

void same_roads(std::string_view op, std::string_view content, std::string_view prefix, std::string_view suffix) {
  std::string inner = std::string(prefix) + std::string(content) + std::string(suffix);
  std::string op_first = "{\"op\":\"" + std::string(op) + "\",\"d\":" + inner + "}";
  std::string d_first = "{\"d\":" + inner + ",\"op\":\"" + std::string(op) + "\"}";
  auto a = orvanta::server_message_from_json(op_first);
  auto b = orvanta::server_message_from_json(d_first);
  if (a) {
    // the buffered road accepts all the direct road accepts
    if (!b || outcome(a) != outcome(b)) __builtin_trap();
    return;
  }
  if (!orvanta::wire::parse_buffered(d_first)) return;  // malformed JSON: reader texts may differ
  if (a.error().message().find("variant identifier") != std::string::npos) return;
  if (b || a.error().message() != b.error().message()) __builtin_trap();
}

void whole_frame(std::string_view text) {
  auto direct = orvanta::server_message_from_json(text);
  auto buffered = orvanta::wire::decode_json_buffered<ServerMessage>(text);
  if (direct) {
    if (!buffered || outcome(direct) != outcome(buffered)) __builtin_trap();
  } else {
    (void)direct.error().text();
  }
}

}  // namespace

// The first byte may pick a frame around the rest of the input, so that the
// fuzzer starts inside a known event variant or message kind rather than
// having to find the names first:
//   0..81    a domain event of variant k/2, object form (even) or array form
//            (odd), the input being its members or elements;
//   82..101  the same for the voice event kinds;
//   102..106 the content of a ready, resync, hello, invalid_session or
//            dispatch message.
// Every input is also decoded as a whole frame and as an event as it stands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  whole_frame(text);
  same_roads("dispatch", text, "{\"seq\":1,\"event\":", "}");
  same_roads("voice", text, "", "");
  if (size == 0) return 0;

  unsigned k = data[0];
  std::string_view rest = text.substr(1);
  auto tagged = [&](std::string_view tag, std::string_view name, bool array) {
    std::string q = "\"" + std::string(name) + "\"";
    return array ? "[" + q + "," + std::string(rest) + "]"
                 : "{\"" + std::string(tag) + "\":" + q + "," + std::string(rest) + "}";
  };
  if (k < 2 * orvanta::kDomainEventCount) {
    same_roads("dispatch", tagged("type", orvanta::kDomainEventTypes[k / 2], k % 2), "{\"seq\":1,\"event\":", "}");
  } else if ((k -= 2 * orvanta::kDomainEventCount) < 2 * orvanta::kVoiceEventCount) {
    same_roads("voice", tagged("kind", orvanta::kVoiceEventKinds[k / 2], k % 2), "", "");
  } else if ((k -= 2 * orvanta::kVoiceEventCount) < 5) {
    static const char* const kFrames[5][2] = {
        {"{\"op\":\"ready\",\"d\":{\"user\":1,\"snapshot\":", "}}"},
        {"{\"d\":{\"snapshot\":", "},\"op\":\"resync\"}"},
        {"{\"op\":\"hello\",\"d\":", "}"},
        {"{\"d\":", ",\"op\":\"invalid_session\"}"},
        {"[\"dispatch\",", "]"},
    };
    whole_frame(std::string(kFrames[k][0]) + std::string(rest) + kFrames[k][1]);
  }
  return 0;
}
