// The wire rules of the call bridge between the page and the shell, free of
// any GTK or WebKit type:
//
//   origin:   the front end is served from "orvanta-ui://app/"; only pages of
//             that origin in the top frame of window "main" may call. WebKit
//             hands scheme handlers no Origin header, so the referrer must
//             name the embedded origin (and an Origin header, if any, must be
//             it); the top frame proves itself with the window's secret.
//   calls:    POST orvanta-ui://app/__orvanta/ipc with the headers
//               X-Orvanta-Command  the command, percent-encoded
//               X-Orvanta-Token    the window's secret, known only to the
//                                  script injected into the top frame
//               X-Orvanta-Page     the page load's random id
//               X-Orvanta-Headers  the call headers as a percent-encoded JSON
//                                  object of texts (raw-body calls)
//               X-Orvanta-Body-Size the length of a raw body that the page
//                                  hands over as a file or blob: the body
//                                  then reaches the program as a stream
//                                  read while the command runs
//             and a JSON text or raw bytes as body. The reply's header
//             X-Orvanta-Reply says "json", "bytes" or "error" (the body then
//             holds the rejection value as JSON text); any other answer means
//             the call was not delivered.
//   channels: the shell runs `__ORVANTA_SHELL__.__channel(page, [[id, index,
//             kind, payload], ...])` in the page; kind 0 is bytes (payload in
//             base64), 1 is JSON text, 2 ends the channel (no payload).
//   events:   the shell runs `__ORVANTA_SHELL__.__deliver([[name, json], ...])`
//             in the page, in the order the backend emitted them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/webkit/channel_hub.hpp"
#include "platform/webkit/page_calls.hpp"

namespace orvanta::platform::webkit {

inline constexpr std::string_view kScheme = "orvanta-ui";
inline constexpr std::string_view kOrigin = "orvanta-ui://app";
inline constexpr std::string_view kIpcPath = "/__orvanta/ipc";

inline constexpr std::uint8_t kFrameBytes = 0;
inline constexpr std::uint8_t kFrameJson = 1;
inline constexpr std::uint8_t kFrameEnd = 2;

// Whether the URI belongs to the embedded front end's origin.
bool is_embedded_uri(std::string_view uri);

// Navigation policy: the top frame may only show the embedded origin;
// sub-frames may also hold empty documents ("about:blank", "about:srcdoc").
bool navigation_allowed(std::string_view uri, bool main_frame);

// The Origin header of a call: only the embedded origin is accepted.
bool origin_allowed(std::string_view origin);

// The call headers of a raw-body call: a percent-encoded JSON object whose
// members are texts. Empty input gives no headers.
Result<std::map<std::string, std::string>, std::string> parse_call_headers(std::string_view encoded);

// The X-Orvanta-Body-Size header: decimal digits only, at most 2^63 - 1.
std::optional<std::uint64_t> parse_body_size(std::string_view text);

// Replaces every "__CHANNEL__:<n>" text inside `value` by
// "__CHANNEL__:<map(n)>"; a reference that `map` refuses (nullopt) is left
// unchanged.
void rewrite_channel_refs(Json& value,
                          const std::function<std::optional<std::uint64_t>(std::uint64_t)>& map);

// The scripts that hand a batch of channel messages to the page: one call per
// run of messages of the same page load, in order.
std::string channel_batch_script(const std::vector<ChannelMessage>& batch);

// A JavaScript string literal for `text` (UTF-8), safe inside any script.
std::string js_string_literal(std::string_view text);

// The script that hands a batch of events to the page.
std::string event_batch_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace orvanta::platform::webkit
