// Feeds arbitrary bytes to the page's side of the call bridge: the call
// headers of raw-body calls, percent-encoded texts, the origin and navigation
// checks, channel references inside JSON arguments, and the scripts that
// carry texts back into the page.
//
// Checked: a string literal made for a script is one whole literal that no
// text can end early or break across lines; decoding never grows a text; only
// the embedded origin passes the origin and top-frame checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/percent.hpp"
#include "platform/webkit/bridge_protocol.hpp"

namespace {

using namespace orvanta;
using namespace orvanta::platform::webkit;

// Whether `literal` is one double-quoted script string: it ends only at its
// last byte and holds no raw line break, no "<" and no control character.
bool one_safe_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const auto c = static_cast<unsigned char>(literal[i]);
    if (c == '\\') {
      if (i + 2 >= literal.size()) return false;  // escapes the closing quote
      ++i;
      continue;
    }
    if (c == '"' || c == '<' || c < 0x20 || c == 0x7f) return false;
    if (literal.substr(i).starts_with("\u2028") || literal.substr(i).starts_with("\u2029")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (!one_safe_literal(js_string_literal(text))) std::abort();

  (void)parse_call_headers(text);
  if (auto decoded = percent_decode(text); decoded && decoded->size() > text.size()) std::abort();

  (void)is_embedded_uri(text);
  if (navigation_allowed(text, true) && !is_embedded_uri(text)) std::abort();
  (void)navigation_allowed(text, false);
  if (origin_allowed(text) && text != kOrigin) std::abort();

  if (auto args = parse_json(text)) {
    Json copy = *args;
    rewrite_channel_refs(copy, [](std::uint64_t id) -> std::optional<std::uint64_t> {
      if (id % 2) return std::nullopt;
      return id / 2;
    });
    (void)copy.dump();
  }

  std::vector<ChannelMessage> batch;
  for (std::size_t i = 0; i + 1 < size && batch.size() < 8; i += 2) {
    ChannelMessage m;
    m.page = std::string(text.substr(i, 1));
    m.page_id = data[i + 1];
    m.index = static_cast<std::uint32_t>(i);
    m.kind = data[i + 1] & 1 ? kFrameJson : kFrameBytes;
    m.end = (data[i + 1] & 6) == 6;
    m.payload = m.kind == kFrameJson ? std::string(text.substr(i)) : "AAAA";
    batch.push_back(std::move(m));
  }
  (void)channel_batch_script(batch);
  (void)event_batch_script({{std::string(text.substr(0, size / 2)), std::string(text.substr(size / 2))}});
  return 0;
}
