/*
 * Turns request lines into Request values and builds the answer, event and channel lines that go
 * back, with base64 carrying raw bytes inside the JSON. parse_request yields a command, a shell
 * event or a Refusal, which refusal_line turns into an ordinary error line. A raw body is either
 * decoded whole into the payload or left on disk behind a FileSource, which keeps the descriptor
 * and the read position. The line builders share no state and add no line end, so the caller has
 * to write it.
 */
#include "testkit/headless/headless_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvanta::headless {

using client::Json;

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two left-over bytes are filled up with zero bits, and "=" replaces the digits that
  // would hold no data. The single byte 0x4D gives v = 0x4D0000, digits 19 and 16, so "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes strictly: whitespace, missing padding or a foreign character gives nullopt instead of
// partial bytes. Empty text is valid and gives an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Any other "=" goes on to
      // the checks below and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit digits make 24 bits, of which padding drops the lowest 8 or 16. "TQ==" gives
    // 0x4D0000 and yields one byte; "TR==" gives 0x4D1000 and is refused for its stray bits, so
    // each byte sequence has just one accepted spelling.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 255));
    // Bits below the padding must be zero.
    if ((pad == 1 && (n & 255) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

namespace {

// `text` cut to at most kMaxRefusalText bytes without splitting a UTF-8
// sequence.
std::string clipped(std::string text) {
  if (text.size() <= kMaxRefusalText) return text;
  // text[end] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's lead byte: a two-byte character at 299 and 300 leaves 299 bytes. The ellipsis
  // comes on top of the limit.
  std::size_t end = kMaxRefusalText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

}  // namespace

Result<std::shared_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  // Checks the opened descriptor rather than the path, so the type and size belong to the very
  // file that will be read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(std::string("keine gewöhnliche Datei"));
  }
  // The constructor is private, which rules out make_shared. The size is fixed here; bytes
  // appended to the file later are not read.
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

std::size_t FileSource::read(char* buffer, std::size_t capacity) {
  // at_ never passes size_, so the subtraction cannot wrap. The minimum is taken in 64 bits before
  // narrowing to size_t.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - at_));
  while (want > 0) {
    // Reads at an explicit offset and leaves the descriptor's own position alone, which is why
    // rewind only has to reset at_. A short read is returned as it is; zero can mean the end, a
    // read error or a file that has shrunk.
    const ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(at_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    at_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  return 0;
}

bool FileSource::rewind() {
  at_ = 0;
  return true;
}

Result<Request, Refusal> parse_request(std::string_view line) {
  Json id = nullptr;
  // Captures id by reference, so the same lambda answers with null at first and with the request's
  // id once that is assigned below.
  auto refuse = [&id](std::string text) { return unexpected(Refusal{id, clipped(std::move(text))}); };
  auto parsed = client::parse_json(line);
  if (!parsed) return refuse("unreadable request: " + parsed.error());
  if (!parsed->is_object()) return refuse("request must be a JSON object");
  Request req;
  if (auto found = parsed->find("id"); found != parsed->end()) {
    // The parser turns a whole number beyond 64 bits into a rounded float.
    if (found->is_number_float()) return refuse("\"id\" must be a whole number of at most 64 bits");
    req.id = *found;
  }
  // Looked up before "cmd", so a line with both is a shell event. Without "payload" the event
  // carries null.
  if (auto event = parsed->find("shell_event"); event != parsed->end()) {
    if (!event->is_string()) return refuse("\"shell_event\" must be a string");
    req.shell_event = event->get<std::string>();
    if (auto payload = parsed->find("payload"); payload != parsed->end()) req.shell_payload = *payload;
    return req;
  }
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return refuse("request needs \"cmd\" as a string");
  // A command from here on: its refusals answer its id.
  id = req.id;
  req.command = cmd->get<std::string>();
  // The first of "body_file", "body_b64" and "args" that is present decides the payload; the
  // others are ignored without a refusal.
  if (auto file = parsed->find("body_file"); file != parsed->end()) {
    if (!file->is_string()) return refuse("\"body_file\" must be a string");
    auto source = FileSource::open(file->get<std::string>());
    if (!source) return refuse("\"body_file\": " + source.error());
    req.stream = std::move(*source);
    // Empty bytes rather than JSON keep this a raw-body call; the content itself comes from the
    // stream.
    req.payload = client::Bytes();
  } else if (auto body = parsed->find("body_b64"); body != parsed->end()) {
    if (!body->is_string()) return refuse("\"body_b64\" must be a string");
    auto bytes = base64_decode(body->get<std::string>());
    if (!bytes) return refuse("\"body_b64\" is not base64");
    req.payload = std::move(*bytes);
  } else if (auto args = parsed->find("args"); args != parsed->end()) {
    req.payload = *args;
  } else {
    req.payload = Json::object();
  }
  if (auto headers = parsed->find("headers"); headers != parsed->end()) {
    if (!headers->is_object()) return refuse("\"headers\" must be an object");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return refuse("header \"" + name + "\" must be a string");
      req.headers.emplace(name, value.get<std::string>());
    }
  }
  return req;
}

std::string refusal_line(const Refusal& refusal) { return err_line(refusal.id, Json(refusal.text)); }

// result_json is inserted unparsed, which keeps its member order. It must already be valid JSON
// without a raw line break, or the one-object-per-line framing breaks.
std::string ok_line(const Json& id, std::string_view result_json) {
  return "{\"id\":" + client::dump_compact(id) + ",\"ok\":" + std::string(result_json) + "}";
}

// The base64 alphabet has no character that JSON must escape, so the text can go straight between
// the quotes.
std::string ok_bytes_line(const Json& id, const std::vector<std::uint8_t>& bytes) {
  return "{\"id\":" + client::dump_compact(id) + ",\"ok_b64\":\"" + base64_encode(bytes) + "\"}";
}

std::string err_line(const Json& id, const Json& rejection) {
  return "{\"id\":" + client::dump_compact(id) + ",\"err\":" + client::dump_compact(rejection) +
         "}";
}

// The name is dumped as a JSON string to get its quotes and escapes, while the payload must
// already be JSON text.
std::string event_line(std::string_view name, std::string_view payload_json) {
  return "{\"event\":" + client::dump_compact(Json(std::string(name))) +
         ",\"payload\":" + std::string(payload_json) + "}";
}

std::string channel_bytes_line(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  return "{\"channel\":" + std::to_string(channel) + ",\"b64\":\"" +
         base64_encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) + "\"}";
}

std::string channel_json_line(std::uint64_t channel, std::string_view json) {
  return "{\"channel\":" + std::to_string(channel) + ",\"json\":" + std::string(json) + "}";
}

std::string channel_end_line(std::uint64_t channel) {
  return "{\"channel\":" + std::to_string(channel) + ",\"end\":true}";
}

}  // namespace orvanta::headless
