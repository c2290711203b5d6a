/*
 * Carries a typed server address from raw text to a connected API client. resolve_server awaits
 * server_candidates, which has parse_address classify the text as a complete URL or a host,
 * queries SRV when the host calls for it, and merges the results in assemble_candidates. The text
 * and IP helpers are pure functions over string views, so they can be used without a network. The
 * shared state is the debug sink and its mutex, through which failed probes are reported.
 */
#include "sdk/address/address.hpp"

#include "sdk/api/instance_info.hpp"
#include "sdk/wire/error.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace orvanta::address {

namespace asio = boost::asio;

// ---------------------------------------------------------------- debug sink

namespace {

std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;

}  // namespace

void set_debug_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

namespace detail {
void debug_line(std::string_view line) {
  std::lock_guard lock(g_sink_mutex);
  // The sink runs while the mutex is held, so lines from several threads arrive one at a time. A
  // sink must not call debug_line or set_debug_sink itself, because std::mutex is not recursive.
  if (g_sink) g_sink(line);
}
}  // namespace detail

// ---------------------------------------------------------------- text helpers

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. A stray continuation byte matches no pattern
  // and yields 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e3 80 80 the lead leaves 3, which becomes 0xc0 and
    // then 0x3000, the ideographic space.
    cp = (cp << 6) | (d & 0x3f);
  }
  return len;
}

// Works in a single forward pass: begin is set at the first non-space character and end moves past
// every later one, so inner spaces stay. An invalid byte counts as one non-space character.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    bool ws = len > 0 && is_white_space(cp);
    if (len == 0) len = 1;
    if (!ws) {
      if (begin == std::string_view::npos) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    if (len > 0 && is_white_space(cp)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The prefix must already be in lower case, since the folding is applied to s alone.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() <= prefix.size()) return false;  // must be longer than the prefix
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// One or more decimal digits, optionally after a single "+", value <= 65535.
bool valid_port(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return false;
  std::uint32_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking inside the loop keeps value small enough that a long digit string cannot overflow
    // it. Leading zeros are harmless: "00443" passes.
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- IP literals

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, i = 0;
  while (true) {
    std::size_t start = i;
    std::uint32_t value = 0;
    // Reads at most three digits per part. A fourth digit is left standing and then fails the dot
    // check or, in the last part, the end-of-text check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // Rejects an empty part, 256 and above, and forms such as "01", while a lone "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) return i == text.size() ? std::optional(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton accepts exactly the RFC 4291 text forms (no zone, no brackets).
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string buf(text);
  // inet_pton stops at the first NUL, so without this check "::1" followed by a NUL and more text
  // would pass as "::1".
  if (buf.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string ipv6_canonical(const std::array<std::uint8_t, 16>& a) {
  std::array<std::uint16_t, 8> g{};
  // The bytes are in network order: 0x20 and 0x01 form group 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  int groups = mapped ? 6 : 8;

  // Longest run of at least two zero groups; the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not shortened to "::".
  if (best_len < 2) best = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < groups;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the text already ends in a colon, so no further separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
    ++i;
  }
  if (mapped) {
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u", a[12]);
    out += buf;
    for (int i = 13; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, ".%u", a[i]);
      out += buf;
    }
  }
  return out;
}

// ---------------------------------------------------------------- parsing

HostPort split_host_port(std::string_view site) {
  if (!site.empty() && site.front() == '[') {
    std::string_view rest = site.substr(1);
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {std::string(rest), std::nullopt};
    HostPort out{std::string(rest.substr(0, close)), std::nullopt};
    // A colon with nothing after it gives a port that is present but empty, which valid_port later
    // rejects. That differs from no port at all.
    if (close + 1 < rest.size() && rest[close + 1] == ':') out.port = std::string(rest.substr(close + 2));
    return out;
  }
  // A bare IPv6 address would be cut here, "fe80::1" into "fe80:" and "1". Callers therefore put
  // brackets around it first.
  auto colon = site.rfind(':');
  if (colon == std::string_view::npos) return {std::string(site), std::nullopt};
  return {std::string(site.substr(0, colon)), std::string(site.substr(colon + 1))};
}

bool is_local_host(std::string_view site) {
  std::string host = ascii_lower(split_host_port(site).host);
  if (host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local")) return true;
  if (auto v4 = parse_ipv4(host)) {
    auto [a, b, c, d] = *v4;
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, whereas 32 & 0xf0 is 32.
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
           (a == 192 && b == 168);
  }
  if (auto v6 = parse_ipv6(host)) {
    const auto& x = *v6;
    bool loopback = std::all_of(x.begin(), x.end() - 1, [](std::uint8_t b) { return b == 0; }) && x[15] == 1;
    // Masking with 0xfe accepts both fc and fd as first byte; masking with 0xc0 accepts fe80 up to
    // febf.
    return loopback || (x[0] & 0xfe) == 0xfc || (x[0] == 0xfe && (x[1] & 0xc0) == 0x80);
  }
  return false;
}

Result<ParsedAddress, ClientError> parse_address(std::string_view address) {
  auto invalid = [&] { return unexpected(ClientError::invalid_url(std::string(address))); };

  // White space goes before the slashes, so "host/ " becomes "host". In "host /" the space remains
  // after the slash is removed, and the address is rejected.
  std::string_view s = trim_white_space(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || contains_white_space(s)) return invalid();

  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (starts_with_ci(s, scheme)) return ParsedAddress(ParsedUrl{std::string(scheme) + std::string(s.substr(scheme.size()))});
  }
  if (s.find("://") != std::string_view::npos) return invalid();

  ParsedHost out;
  auto slash = s.find('/');
  std::string_view site = s.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(s.substr(slash));

  // This must precede split_host_port, which would take the last group of an unbracketed IPv6
  // address for a port.
  if (auto v6 = parse_ipv6(site))
    out.site = "[" + ipv6_canonical(*v6) + "]";
  else
    out.site = std::string(site);

  HostPort hp = split_host_port(out.site);
  if (hp.host.empty()) return invalid();
  if (hp.port && !valid_port(*hp.port)) return invalid();

  out.local = is_local_host(out.site);
  bool ip_literal = parse_ipv4(hp.host).has_value() || parse_ipv6(hp.host).has_value();
  // Trailing dots and upper case are removed for the lookup name; the site itself keeps the typed
  // spelling.
  if (!hp.port && !out.local && !ip_literal) out.srv_host = ascii_lower(strip_trailing_dots(hp.host));
  return ParsedAddress(std::move(out));
}

// ---------------------------------------------------------------- SRV ordering

std::vector<RankedTarget> srv_targets(const std::vector<SrvRecord>& records) {
  std::vector<RankedTarget> out;
  for (const auto& r : records) {
    std::string host = strip_trailing_dots(r.target);
    if (host.empty()) continue;  // the root name: service not offered there
    out.push_back({r.priority, r.weight, SrvTarget{ascii_lower(host), r.port}});
  }
  return out;
}

void sort_srv_targets(std::vector<RankedTarget>& targets) {
  // Weight is a fixed tie-break here, not a random draw. Priority and weight pairs (10,5), (0,1),
  // (10,60) come out as (0,1), (10,60), (10,5), and full ties keep the answer order.
  std::stable_sort(targets.begin(), targets.end(), [](const RankedTarget& a, const RankedTarget& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
}

std::string srv_diagnostic(const SrvTarget& target) {
  std::string out = "SrvTarget { host: ";
  wire::append_quoted(out, target.host);
  out += ", port: " + std::to_string(target.port) + " }";
  return out;
}

std::string srv_diagnostic(const std::vector<SrvTarget>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ", ";
    out += srv_diagnostic(targets[i]);
  }
  return out + "]";
}

// ---------------------------------------------------------------- candidates

bool insert_candidate_once(std::set<std::string>& seen, std::string_view candidate) {
  // The set holds the folded text, while assemble_candidates returns the spelling of the first
  // occurrence.
  return seen.insert(ascii_lower(candidate)).second;
}

std::vector<std::string> assemble_candidates(const ParsedHost& parsed, const std::vector<SrvTarget>& targets) {
  std::vector<std::string> all;
  for (const auto& t : targets) {
    std::string site;
    // Brackets keep an IPv6 target apart from the port appended next.
    if (auto v6 = parse_ipv6(t.host))
      site = "[" + ipv6_canonical(*v6) + "]";
    else
      site = t.host;
    // 443 is the HTTPS default. Leaving it out lets an SRV target example.org:443 match a typed
    // "example.org", so the two collapse into one candidate.
    if (t.port != 443) site += ":" + std::to_string(t.port);
    all.push_back("https://" + site + parsed.path);
    if (is_local_host(site)) all.push_back("http://" + site + parsed.path);
  }
  // The typed site is added whatever SRV returned, which is why the result is never empty.
  all.push_back("https://" + parsed.site + parsed.path);
  if (parsed.local) all.push_back("http://" + parsed.site + parsed.path);

  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& c : all)
    if (insert_candidate_once(seen, c)) out.push_back(std::move(c));
  return out;
}

asio::awaitable<Result<std::vector<std::string>, ClientError>> server_candidates(std::string address,
                                                                              LookupOptions options) {
  auto parsed = parse_address(address);
  if (!parsed) co_return unexpected(std::move(parsed).error());
  if (auto* url = std::get_if<ParsedUrl>(&*parsed)) co_return std::vector<std::string>{url->url};
  auto& host = std::get<ParsedHost>(*parsed);
  std::vector<SrvTarget> targets;
  // An empty answer needs no special handling: the candidates then come from the typed site alone.
  if (host.srv_host) targets = co_await lookup_srv(*host.srv_host, std::move(options));
  co_return assemble_candidates(host, targets);
}

// ---------------------------------------------------------------- resolve_server

asio::awaitable<Result<api::ApiClient, ClientError>> resolve_server(std::string address, LookupOptions options) {
  auto candidates = co_await server_candidates(std::move(address), std::move(options));
  if (!candidates) co_return unexpected(std::move(candidates).error());
  // With nothing to choose between, no probe is sent, so an unreachable server shows up at the
  // first real request. "localhost:8080" yields an HTTPS and an HTTP candidate and is probed.
  if (candidates->size() == 1) co_return api::new_api_client(candidates->front());

  std::optional<ClientError> last;
  for (const auto& candidate : *candidates) {
    auto client = api::new_api_client(candidate);
    // Failing to build a client ends the search at once; the remaining candidates are not tried.
    if (!client) co_return unexpected(std::move(client).error());
    auto info = co_await api::fetch_instance_info(*client, std::nullopt);
    // An Api error still proves that a server replied at this URL, so it counts as found. Other
    // errors move on to the next candidate.
    if (info || info.error().kind() == ClientError::Kind::Api) co_return std::move(*client);
    detail::debug_line(candidate + " antwortet nicht: " + info.error().display());
    // Moved out after the debug line, which still needs the error's text.
    last = std::move(info).error();
  }
  // last is set here: the list has at least two entries, and each pass that does not return stores
  // its error.
  co_return unexpected(std::move(*last));
}

}  // namespace orvanta::address
