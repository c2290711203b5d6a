// A small direct JSON writer: compact output appended to one byte buffer.
// Texts escape only the quotation mark, the backslash and control
// characters (\b \t \n \f \r, else \u00xx); everything else, "/" and
// non-ASCII bytes included, is copied unchanged.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::json_out {

inline void raw(std::string& out, std::string_view s) { out.append(s); }

inline void u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void boolean(std::string& out, bool v) { out.append(v ? "true" : "false"); }

inline void string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// `"key":` — keys are the writer's own constant names, written unescaped.
inline void key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

}  // namespace orvanta::json_out
