// The line protocol of orvanta-headless.
//
// Requests, one JSON object per line on standard input:
//   {"id":N,"cmd":"name","args":{...}}
//   {"id":N,"cmd":"name","body_b64":"...","headers":{"name":"value",...}}
//   {"id":N,"cmd":"name","body_file":"/path","headers":{...}}
//     the raw body read from that file in blocks while the command runs,
//     never held whole (large uploads)
//   {"id":N,"shell_event":"deep-link://new-url","payload":PAYLOAD}
//     raises an event of the window shell (the deep-link facility's, for
//     example) on the backend's event bus; answered {"id":N,"ok":null}.
// Answers and events, one JSON object per line on standard output:
//   {"id":N,"ok":RESULT}   {"id":N,"ok_b64":"..."}   {"id":N,"err":REJECTION}
//   {"event":"orvanta://...","payload":PAYLOAD}
//   {"channel":N,"b64":"..."}   {"channel":N,"json":VALUE}   {"channel":N,"end":true}
//     one message on, or the end of, the byte channel a command was given as
//     "__CHANNEL__:N" (video_subscribe, for example)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "core/byte_source.hpp"

namespace orvanta::headless {

// Standard base64 with "=" padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct Request {
  client::Json id;  // echoed back as given
  std::string command;
  client::Payload payload;
  client::Headers headers;
  std::shared_ptr<ByteSource> stream;  // "body_file"
  // Set for a shell event line instead of a command.
  std::optional<std::string> shell_event;
  client::Json shell_payload;
};

// A regular file read front to back as a raw body; owns its descriptor.
class FileSource final : public ByteSource {
 public:
  // The file at `path`, or the system's text for why it cannot be read.
  static Result<std::shared_ptr<FileSource>, std::string> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  bool rewind() override;
  int file_descriptor() const override { return fd_; }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// A request line that cannot be carried out.
struct Refusal {
  // The request's id once the line is known to be a command (it has "cmd"),
  // null before.
  client::Json id;
  // What is wrong with the line. Parts of the line it quotes are cut short:
  // a malformed line of megabytes is not echoed back whole.
  std::string text;
};

// Longest text of a refusal, in bytes (cut at a character boundary, then
// "…" added).
inline constexpr std::size_t kMaxRefusalText = 300;

// Parses one request line. An "id" must be a string, null, or a whole number
// that fits 64 bits; a larger number is refused rather than echoed rounded.
Result<Request, Refusal> parse_request(std::string_view line);

std::string ok_line(const client::Json& id, std::string_view result_json);
std::string ok_bytes_line(const client::Json& id, const std::vector<std::uint8_t>& bytes);
std::string err_line(const client::Json& id, const client::Json& rejection);
std::string refusal_line(const Refusal& refusal);
std::string event_line(std::string_view name, std::string_view payload_json);
std::string channel_bytes_line(std::uint64_t channel, std::span<const std::uint8_t> bytes);
std::string channel_json_line(std::uint64_t channel, std::string_view json);
std::string channel_end_line(std::uint64_t channel);

}  // namespace orvanta::headless
