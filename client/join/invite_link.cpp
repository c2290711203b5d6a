/*
 * Reads and writes invite links as plain text. Parsing trims the input, splits it into host and
 * code according to its prefix, and accepts it only if the code normalises to ten valid
 * characters; the host is kept as written. The builders do the reverse from a base URL but insert
 * the code unchanged. Views returned by the trimming helpers point into the caller's text, so that
 * text must outlive them, whereas the parsed result owns its strings.
 */
#include "client/join/invite_link.hpp"

#include <cstdint>

namespace orvanta::client {
namespace {

constexpr std::string_view kClientPrefix = "orvanta://join/";
// I, L, O and U are absent. The first three are folded to digits before the lookup, so U is the
// one letter that makes a code invalid.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; sets `len` to its byte length.
// Malformed bytes count as one non-space character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Yields the six payload bits of a continuation byte, or -1 if the text ends first or the byte
  // is of another kind. For E3 80 80 the pieces combine to 0x3000 with a length of 3.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) { len = 2; return ((b & 0x1F) << 6) | c1; }
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) { len = 3; return ((b & 0x0F) << 12) | (c1 << 6) | c2; }
  } else if ((b & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) { len = 4; return ((b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3; }
  }
  // A length of 1 keeps callers moving forward, and U+FFFD is not white space, so trimming stops
  // at a malformed byte instead of removing it.
  len = 1;
  return 0xFFFD;
}

// Byte length of the white space code point that ends at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Needs end above 0. It steps back over at most four bytes to a possible lead byte, then
  // requires the decoded character to finish exactly at end. For "a" followed by C2 A0, end 3
  // leads to start 1, a length of 2 and a match; for 20 80 the space ends one byte early, so 0 is
  // returned.
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = 0;
  char32_t c = decode_at(s, start, len);
  return (start + len == end && is_white_space(c)) ? len : 0;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin means text made up of white space alone gives an empty view and is not
  // scanned twice.
  while (end > begin) {
    std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> normalize_invite_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Folding follows upper-casing, so i, l and o are covered as well: "ab1o-lmnpqr" becomes
    // "AB101MNPQR".
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out.push_back(c);
    // Gives up at the eleventh kept character, so long input is not read to its end; spaces and
    // hyphens do not count.
    if (out.size() > 10) return std::nullopt;
  }
  if (out.size() != 10) return std::nullopt;
  for (char c : out)
    if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  return out;
}

std::optional<InviteLink> parse_invite_link(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  std::string_view host, code;
  if (s.starts_with(kClientPrefix)) {
    // Trailing slashes go before the separator is searched for, so a link with a host but no code
    // has no slash left and is rejected.
    std::string_view rest = strip_trailing_slashes(s.substr(kClientPrefix.size()));
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, slash);
    code = rest.substr(slash + 1);
  } else {
    std::string_view rest;
    if (s.starts_with("https://")) rest = s.substr(8);
    else if (s.starts_with("http://")) rest = s.substr(7);
    else return std::nullopt;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, slash);
    std::string_view path = strip_trailing_slashes(rest.substr(slash + 1));
    if (!path.starts_with("invite/")) return std::nullopt;
    code = path.substr(7);
  }
  // Shared by both forms: a further slash inside the code is refused here, and a query or fragment
  // after it fails normalisation because ? and # are outside the alphabet.
  if (host.empty() || code.find('/') != std::string_view::npos) return std::nullopt;
  auto normalised = normalize_invite_code(code);
  if (!normalised) return std::nullopt;
  return InviteLink{std::string(host), std::move(*normalised)};
}

std::string client_invite_link(std::string_view base_url, std::string_view code) {
  std::string_view site = base_url;
  // The scheme must be removed first, or the search for the path would stop at the slashes of
  // "://". What remains, such as host:8443/app, is then cut to host:8443.
  if (auto p = site.find("://"); p != std::string_view::npos) site = site.substr(p + 3);
  if (auto p = site.find('/'); p != std::string_view::npos) site = site.substr(0, p);
  std::string out(kClientPrefix);
  out.append(site).append("/").append(code);
  return out;
}

std::string browser_invite_link(std::string_view base_url, std::string_view code) {
  // Unlike the client link, this one keeps the scheme and any path of the base URL; stripping its
  // end avoids a double slash before "invite".
  std::string out(strip_trailing_slashes(base_url));
  out.append("/invite/").append(code);
  return out;
}

}  // namespace orvanta::client
