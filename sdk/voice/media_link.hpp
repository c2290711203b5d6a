// The UDP link to a voice channel's media relay: the relay's address from the
// voice `ready` ("host:port", an IPv6 host in brackets), a socket bound to
// the matching wildcard address and connected to the relay, the Hello with
// the ticket, and the relay's Welcome naming the participant id of the ready.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/result.hpp"

namespace orvanta {

inline constexpr std::size_t kTicketSize = 16;
inline constexpr int kLinkSocketBuffer = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kWelcomeWait{5000};

struct MediaLinkError {
  enum class Kind : std::uint8_t { Transport, UnexpectedReply };
  Kind kind = Kind::UnexpectedReply;
  std::string detail;  // the system's text of a transport failure
  bool operator==(const MediaLinkError&) const = default;
};

// "SFU: {}" with the system's text, or "unerwartete Antwort der SFU".
std::string display_media_link_error(const MediaLinkError& e);

// Host and port of a relay address; false when there is no port.
bool split_relay_address(std::string_view address, std::string& host, std::string& port);

// Resolves, binds, sets 4 MiB socket buffers (a refusal is ignored),
// connects, sends the Hello and waits up to `wait` for the Welcome. Any
// reply other than a Welcome for `participant` is UnexpectedReply.
boost::asio::awaitable<Result<boost::asio::ip::udp::socket, MediaLinkError>> open_media_link(
    std::string address, std::array<std::uint8_t, kTicketSize> ticket, std::uint32_t participant,
    std::chrono::milliseconds wait = kWelcomeWait);

}  // namespace orvanta
