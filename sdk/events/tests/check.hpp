// Table helpers for the gateway decoders: each case gives one JSON text and
// what decoding it yields, the diagnostic form of the value or the failure
// text (without position), on the road where "op" comes first and on the one
// where "d" comes first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/events/events.hpp"

namespace orvanta::testing {

struct Case {
  std::string json;
  std::string expected;
  // What the road with "d" first yields, when it differs.
  const char* buffered = nullptr;
};

inline std::string frame_outcome(std::string_view frame) {
  auto r = server_message_from_json(frame);
  return r ? diagnostic(*r) : r.error().message();
}

// `content` as the "d" of a message of kind `op`, in both member orders.
inline std::string op_first(std::string_view op, std::string_view content) {
  return "{\"op\":\"" + std::string(op) + "\",\"d\":" + std::string(content) + "}";
}
inline std::string d_first(std::string_view op, std::string_view content) {
  return "{\"d\":" + std::string(content) + ",\"op\":\"" + std::string(op) + "\"}";
}

// Dispatches `event`; a decoded message shows only its event.
inline std::string event_outcome(std::string_view event, bool buffered) {
  std::string content = "{\"seq\":7,\"event\":" + std::string(event) + "}";
  auto r = server_message_from_json(buffered ? d_first("dispatch", content) : op_first("dispatch", content));
  if (!r) return r.error().message();
  const auto* d = std::get_if<server_message::Dispatch>(&wire::as_variant(*r));
  if (!d) return "not a dispatch: " + diagnostic(*r);
  if (d->seq != 7) return "seq lost";
  return diagnostic(d->event);
}

// Sends `event` as the content of "voice"; a decoded message shows only its event.
inline std::string voice_outcome(std::string_view event, bool buffered) {
  auto r = server_message_from_json(buffered ? d_first("voice", event) : op_first("voice", event));
  if (!r) return r.error().message();
  const auto* v = std::get_if<VoiceEvent>(&wire::as_variant(*r));
  if (!v) return "not a voice message: " + diagnostic(*r);
  return diagnostic(*v);
}

template <class F>
void check_roads(const std::vector<Case>& cases, F outcome) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.json, false), c.expected) << "\"op\" first: " << c.json;
    EXPECT_EQ(outcome(c.json, true), c.buffered ? std::string(c.buffered) : c.expected) << "\"d\" first: " << c.json;
  }
}

inline void check_events(const std::vector<Case>& cases) { check_roads(cases, event_outcome); }
inline void check_voice(const std::vector<Case>& cases) { check_roads(cases, voice_outcome); }

// Whole frames, decoded as they stand.
inline void check_frames(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(frame_outcome(c.json), c.expected) << c.json;
}

}  // namespace orvanta::testing
