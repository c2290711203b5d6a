// The file name of an upload travels percent-encoded in both directions:
// from the front end in a call header, and to the server in "x-filename".
#pragma once

#include <string>
#include <string_view>

namespace orvanta::files {

// "%" and two hex digits (any case) become that byte; every other byte,
// "+" and a "%" without two hex digits included, stays. The bytes are then
// read as UTF-8, each maximal invalid subpart becoming one U+FFFD.
std::string percent_decode(std::string_view text);

// Every byte except A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case
// hex digits.
std::string percent_encode(std::string_view text);

// Bytes as UTF-8 text: valid sequences unchanged, each maximal invalid
// subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvanta::files
