/*
 * Converts between the text that crosses the page bridge and the shell's own values. On the way
 * in, it checks URIs and origins, parses call headers and body sizes, and swaps the page's channel
 * numbers for handles inside call arguments. On the way out, it turns batches of channel messages
 * and events into JavaScript source, with js_string_literal() quoting the page ids, names and
 * texts. The functions share no mutable state; malformed input comes back as nullopt, false or an
 * error text.
 */
#include "platform/webkit/bridge_protocol.hpp"

#include <charconv>

#include "core/json_read.hpp"
#include "core/percent.hpp"
#include "platform/webkit/byte_channels.hpp"

namespace orvanta::platform {

std::optional<std::uint64_t> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger 20-digit number passes
  // this test and is caught by the from_chars range error below.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace orvanta::platform

namespace orvanta::platform::webkit {

bool is_embedded_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' ;
}

bool navigation_allowed(std::string_view uri, bool main_frame) {
  if (is_embedded_uri(uri)) return true;
  if (main_frame) return false;
  return uri == "about:blank" || uri == "about:srcdoc";
}

// An exact comparison: even a trailing slash makes the origin differ.
bool origin_allowed(std::string_view origin) { return origin == kOrigin; }

Result<std::map<std::string, std::string>, std::string> parse_call_headers(std::string_view encoded) {
  std::map<std::string, std::string> out;
  if (encoded.empty()) return out;
  auto text = percent_decode(encoded);
  if (!text) return unexpected(std::string("call headers are not percent-encoded"));
  auto parsed = parse_json(*text);
  if (!parsed) return unexpected("call headers are not JSON: " + parsed.error());
  if (!parsed->is_object()) return unexpected(std::string("call headers must be a JSON object"));
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // Numbers, booleans, null and nested values are refused rather than converted, and one such
    // member fails the whole set.
    if (!it.value().is_string()) {
      return unexpected("call header `" + it.key() + "` must be a text");
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::optional<std::uint64_t> parse_body_size(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits, so
  // the sum below cannot wrap before the final limit is tested.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::uint64_t{0x7FFFFFFFFFFFFFFF}) return std::nullopt;
  return value;
}

// Walks arrays and objects recursively and edits in place; object keys are left alone. The whole
// text must be a reference: if `map` turns 3 into 17, "__CHANNEL__:3" becomes "__CHANNEL__:17",
// but "x __CHANNEL__:3" stays.
void rewrite_channel_refs(Json& value,
                          const std::function<std::optional<std::uint64_t>(std::uint64_t)>& map) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto id = parse_channel_ref(s)) {
      // The assignment replaces the string that `s` refers to, so `s` must not be used after it.
      if (auto handle = map(*id)) value = std::string(kChannelPrefix) + std::to_string(*handle);
    }
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) rewrite_channel_refs(v, map);
  }
}

// For page "p", channel 1, a bytes message "QQ==" and then the end give
// __channel("p",[[1,0,0,"QQ=="],[1,1,2]]). An empty batch gives an empty script.
std::string channel_batch_script(const std::vector<ChannelMessage>& batch) {
  std::string script;
  std::size_t size = 64;
  // Only a reservation to limit regrowth; escaping may make the script longer than this.
  for (const auto& m : batch) size += m.payload.size() + 48;
  script.reserve(size);
  const std::string* page = nullptr;
  for (const auto& m : batch) {
    // A change of page closes the open call and starts another, so pages A, A, B give two calls
    // and A, B, A three. Sorting by page would break the sending order.
    if (!page || *page != m.page) {
      if (page) script += "]);";
      page = &m.page;
      script += "window.__ORVANTA_SHELL__&&window.__ORVANTA_SHELL__.__channel(" +
                js_string_literal(m.page) + ",[";
    } else {
      script.push_back(',');
    }
    script += "[" + std::to_string(m.page_id) + "," + std::to_string(m.index) + ",";
    // Tested before the kind, because an end frame carries no payload whatever `kind` holds.
    if (m.end) {
      script += std::to_string(kFrameEnd) + "]";
    } else if (m.kind == kFrameBytes) {
      script += "0,\"";
      script += m.payload;  // base64: nothing to escape
      script += "\"]";
    } else {
      // The JSON goes in as a quoted string, so the page gets text to parse and not a ready
      // object.
      script += "1," + js_string_literal(m.payload) + "]";
    }
  }
  if (page) script += "]);";
  return script;
}

std::string js_string_literal(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // Keeps "</script>" from appearing literally in the output; the script engine reads the
      // escape back as "<".
      case '<': out += "\\u003c"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    // U+2028 and U+2029 end a line in older script grammars.
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment passes the first.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// Payloads are delivered as quoted JSON text, in list order. Unlike the channel script, an empty
// list still yields a call, with an empty array.
std::string event_batch_script(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string script = "window.__ORVANTA_SHELL__&&window.__ORVANTA_SHELL__.__deliver([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) script.push_back(',');
    first = false;
    script += "[" + js_string_literal(name) + "," + js_string_literal(payload) + "]";
  }
  script += "]);";
  return script;
}

}  // namespace orvanta::platform::webkit
