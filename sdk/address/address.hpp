// Turning a typed server address into the ordered list of candidate base
// URLs, the DNS SRV lookup behind it ("_orvanta._tcp"), and `resolve_server`,
// which probes the candidates one after another.
//
// Rules in short: an address with "https://" or "http://" is taken as it
// stands; a bare host name without port, outside the local network and not
// an IP literal is looked up as an SRV record whose targets come first; HTTPS
// is always tried, plain HTTP only for local hosts, directly after the HTTPS
// form of the same site; duplicates (ASCII case folded) are dropped. DNS
// trouble never fails the operation: it only means that no SRV targets are
// used.
#pragma once

#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/api/client_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanta::address {

using api::ClientError;

// ---------------------------------------------------------------- IP literals

// Four decimal numbers 0..255 separated by dots, no leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// An IPv6 address without brackets or zone (the last 32 bits may be dotted).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
// The canonical text of RFC 5952 section 4: lower-case hex without leading
// zeros, the longest run (first on a tie) of two or more zero groups written
// "::", and an IPv4-mapped address (::ffff:0:0/96) ending in dotted decimal.
std::string ipv6_canonical(const std::array<std::uint8_t, 16>& address);

// ---------------------------------------------------------------- parsing

struct HostPort {
  std::string host;
  std::optional<std::string> port;
  bool operator==(const HostPort&) const = default;
};

// "[host]:port", "[host]", "host:port" (split at the last ":"), "host".
// Validates nothing.
HostPort split_host_port(std::string_view site);

// Whether the site's host (port allowed) belongs to the local network:
// "localhost", "*.localhost", "*.local", IPv4 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16, IPv6 ::1, fc00::/7, fe80::/10.
bool is_local_host(std::string_view site);

struct ParsedUrl {
  std::string url;  // the one candidate, scheme in lower case
  bool operator==(const ParsedUrl&) const = default;
};
struct ParsedHost {
  std::string site;                     // as typed, or "[canonical]" for a bare IPv6 address
  std::string path;                     // from the first "/" on, or empty
  std::optional<std::string> srv_host;  // the name to look up; absent when no lookup is due
  bool local = false;
  bool operator==(const ParsedHost&) const = default;
};
using ParsedAddress = std::variant<ParsedUrl, ParsedHost>;

// The first, DNS-free half of `server_candidates`. Fails with InvalidUrl
// carrying `address` untrimmed.
Result<ParsedAddress, ClientError> parse_address(std::string_view address);

// ---------------------------------------------------------------- SRV

struct SrvTarget {
  std::string host;  // lower-case ASCII letters, no trailing dot, never empty
  std::uint16_t port = 0;
  bool operator==(const SrvTarget&) const = default;
};

// One SRV answer record as the resolver gives it.
struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // as received, trailing dots possible; "" or "." for the root
};

struct RankedTarget {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  SrvTarget target;
};

// Usable records in answer order: trailing dots removed, the root name
// skipped, ASCII letters lower-cased. Port 0 and repeats pass.
std::vector<RankedTarget> srv_targets(const std::vector<SrvRecord>& records);
// Stable: priority ascending, then weight descending.
void sort_srv_targets(std::vector<RankedTarget>& targets);

// `SrvTarget { host: "a", port: 1 }`; a list is "[x, y]" ("[]" when empty).
std::string srv_diagnostic(const SrvTarget& target);
std::string srv_diagnostic(const std::vector<SrvTarget>& targets);

struct LookupOptions {
  // Upper bound for the whole SRV query, counted from its start.
  std::chrono::milliseconds limit{3000};
  // Tests only: name servers to ask instead of the system's configuration,
  // e.g. "127.0.0.1:5353". The product never sets this.
  std::optional<std::string> name_servers;
};

// The ordered targets of "_orvanta._tcp.<srv_host>."; the empty list on
// every failure (each failure writes one debug line).
boost::asio::awaitable<std::vector<SrvTarget>> lookup_srv(std::string srv_host, LookupOptions options = {});

// ---------------------------------------------------------------- candidates

// Adds the candidate with ASCII letters folded to lower case; true when new.
bool insert_candidate_once(std::set<std::string>& seen, std::string_view candidate);

// The second half of `server_candidates`: SRV targets first (each followed
// by its plain-HTTP form when local), then the typed site, de-duplicated.
std::vector<std::string> assemble_candidates(const ParsedHost& parsed, const std::vector<SrvTarget>& targets);

// The ordered, de-duplicated candidate base URLs of a typed address (never
// empty), or InvalidUrl carrying `address` untrimmed.
boost::asio::awaitable<Result<std::vector<std::string>, ClientError>> server_candidates(std::string address,
                                                                                     LookupOptions options = {});

// Finds the base URL under which the server's API answers: one candidate is
// taken without a request; several are probed in order with GET /instance,
// and the first that answers (an InstanceInfo or an error reply of the
// server) wins. Otherwise the last candidate's error.
boost::asio::awaitable<Result<api::ApiClient, ClientError>> resolve_server(std::string address,
                                                                        LookupOptions options = {});

// ---------------------------------------------------------------- diagnostics

// Receives the debug lines of lookups and probes ("SRV ...", "... antwortet
// nicht: ..."). The application routes them into its log; unset, they are
// dropped. Thread-safe.
void set_debug_sink(std::function<void(std::string_view line)> sink);

}  // namespace orvanta::address
