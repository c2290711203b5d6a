/*
 * Builds the German display text of a connection error from its kind and payload. Text that came
 * from outside is repaired to valid UTF-8 before it is quoted.
 */
#include "sdk/api/client_error.hpp"

#include "sdk/wire/error.hpp"

namespace orvanta::api {

namespace {

// Invalid UTF-8 sequences become U+FFFD so the text can be quoted.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is not read past it.
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (ok) {
      // Refuses overlong forms, surrogates and values above U+10FFFF. c0 80 decodes to 0, below
      // 0x80, so it is invalid.
      ok = (len == 1) || (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10ffff);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Advances one byte only, so valid text right after a bad byte survives; c0 80 yields two
      // replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  wire::append_quoted(out, valid_utf8(text));
  return out;
}

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "ungültige Server-Adresse " + debug_quote(text_) + ", erwartet http:// oder https://";
    case Kind::NotLoggedIn:
      return "nicht angemeldet";
    case Kind::Unreachable:
      return "Server nicht erreichbar: " + text_;
    case Kind::Api:
      // The server's message is shown without a prefix.
      return api_.message;
    case Kind::Gateway:
      return "Gateway: " + text_;
    case Kind::SessionRejected:
      return "Gateway hat die Sitzung abgelehnt: " + text_;
    case Kind::UnexpectedResponse:
      return "unerwartete Antwort vom Server: " + text_;
    case Kind::MissingEndpoint:
      return "Server kennt " + text_ + " nicht, ist er älter als der Client?";
  }
  return {};
}

}  // namespace orvanta::api
