// The file name of an upload travels percent-encoded in both directions:
// from the front end in a call header, and to the server in "x-filename".
#pragma once

#include <string>
#include <string_view>

#include "core/percent.hpp"

namespace orvanta::files {

// A file name as the page sends it: "%" and two hex digits (any case) become
// that byte; every other byte, "+" and a "%" without two hex digits
// included, stays. The bytes are then read as UTF-8, each maximal invalid
// subpart becoming one U+FFFD. The server receives it again through
// `percent_encode`.
std::string decode_file_name(std::string_view text);

// Bytes as UTF-8 text: valid sequences unchanged, each maximal invalid
// subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvanta::files
