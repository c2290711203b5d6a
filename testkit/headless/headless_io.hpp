// The line protocol of orvanta-headless.
//
// Requests, one JSON object per line on standard input:
//   {"id":N,"cmd":"name","args":{...}}
//   {"id":N,"cmd":"name","body_b64":"...","headers":{"name":"value",...}}
//   {"id":N,"shell_event":"deep-link://new-url","payload":PAYLOAD}
//     raises an event of the window shell (the deep-link facility's, for
//     example) on the backend's event bus; answered {"id":N,"ok":null}.
// Answers and events, one JSON object per line on standard output:
//   {"id":N,"ok":RESULT}   {"id":N,"ok_b64":"..."}   {"id":N,"err":REJECTION}
//   {"event":"orvanta://...","payload":PAYLOAD}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/dispatcher.hpp"

namespace orvanta::headless {

// Standard base64 with "=" padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct Request {
  client::Json id;  // echoed back as given
  std::string command;
  client::Payload payload;
  client::Headers headers;
  // Set for a shell event line instead of a command.
  std::optional<std::string> shell_event;
  client::Json shell_payload;
};

// Parses one request line; the error names what is wrong with it.
Result<Request, std::string> parse_request(std::string_view line);

std::string ok_line(const client::Json& id, std::string_view result_json);
std::string ok_bytes_line(const client::Json& id, const std::vector<std::uint8_t>& bytes);
std::string err_line(const client::Json& id, const client::Json& rejection);
std::string event_line(std::string_view name, std::string_view payload_json);

}  // namespace orvanta::headless
