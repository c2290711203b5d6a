// Invite codes and the two link forms that carry them: the program's own
// "orvanta://join/<host>/<code>" and the browser form
// "http(s)://<host>/invite/<code>". Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::client {

// The host exactly as written in the link and the normalised code.
struct InviteLink {
  std::string host;
  std::string code;
  bool operator==(const InviteLink&) const = default;
};

// Removes characters with the Unicode White_Space property from both ends of
// UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Drops " " and "-", upper-cases ASCII letters, maps I and L to 1 and O to 0;
// valid when exactly ten characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
// remain.
std::optional<std::string> normalize_invite_code(std::string_view text);

// The (host, normalised code) of a client or browser invite link.
std::optional<InviteLink> parse_invite_link(std::string_view text);

// "orvanta://join/" + the site of the base URL (its path dropped) + "/" + code.
std::string client_invite_link(std::string_view base_url, std::string_view code);
// The base URL without trailing "/" + "/invite/" + code.
std::string browser_invite_link(std::string_view base_url, std::string_view code);

}  // namespace orvanta::client
