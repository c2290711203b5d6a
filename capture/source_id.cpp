/*
 * Turns source ids into text such as "m:3" or "w:77" and back.
 */
#include "capture/capture.hpp"

namespace orvanta::capture {

std::optional<SourceId> parse_source_id(std::string_view text) {
  auto colon = text.find(':');
  // A colon at index 1 also proves that text[0] exists; npos fails the same test.
  if (colon != 1) return std::nullopt;
  SourceId id;
  if (text[0] == 'm') {
    id.kind = SourceKind::monitor;
  } else if (text[0] == 'w') {
    id.kind = SourceKind::window;
  } else {
    return std::nullopt;
  }
  std::string_view digits = text.substr(2);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so value never wraps: 18446744073709551615 is still taken, ending
    // it in 6 is not.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  id.handle = value;
  return id;
}

std::string format_source_id(const SourceId& id) {
  return (id.kind == SourceKind::monitor ? "m:" : "w:") + std::to_string(id.handle);
}

}  // namespace orvanta::capture
