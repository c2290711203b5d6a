// The developer command `orvanta-wire view --user N`: replays gateway frames
// and prints the server view the front end would get.
//
// Standard input holds one JSON frame per line: a "ready" or "resync" frame
// first, then any number of gateway frames ("dispatch" is applied, "ready" and
// "resync" replace the state, other kinds are passed over). A line that does
// not decode is reported on the error stream and skipped, as the gateway
// does. After the last line the view JSON for user N is printed on one line.
// Exit codes: 0 done, 1 no usable first frame, 2 usage error.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace orvanta {

// `args` are the words after "view".
int run_view_tool(std::span<const std::string_view> args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace orvanta
