/*
 * Replays gateway frames, one per line, into a single community state and writes one user's view
 * of it as a line of JSON. The arguments are checked before any input is read. The state stays
 * empty until a ready or resync frame fills it, and dispatched events then change it in place. The
 * view is built once, after the input ends, so a run that fails leaves the output stream
 * untouched.
 */
#include "client/view/view_tool.hpp"

#include <charconv>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "community/apply_event.hpp"

namespace orvanta {
namespace {

// Parsing stops at the first character that is not a digit, so "12x" is caught by the end check,
// while "-1", "x1" and values over 64 bits come back as an error code.
std::optional<std::uint64_t> parse_user(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

int run_view_tool(std::span<const std::string_view> args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<std::uint64_t> user;
  if (args.size() == 2 && args[0] == "--user") user = parse_user(args[1]);
  if (!user) {
    err << "usage: orvanta-wire view --user N < frames.jsonl\n";
    return 2;
  }
  std::optional<Community> community;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so reported numbers match the lines of the input.
    ++number;
    if (blank(line)) continue;
    auto msg = server_message_from_json(line);
    if (!msg) {
      err << "Zeile " << number << ": Gateway: unlesbare Nachricht: " << msg.error().text() << '\n';
      // Without a state there is nothing later events could be applied to, so a bad line is only
      // survivable after the first snapshot.
      if (!community) return 1;
      continue;
    }
    if (auto* ready = std::get_if<server_message::Ready>(&*msg)) {
      community = community_from_snapshot(take_initial_snapshot(ready->snapshot));
    } else if (auto* resync = std::get_if<server_message::Resync>(&*msg)) {
      community = community_from_snapshot(take_initial_snapshot(resync->snapshot));
    } else if (!community) {
      err << "Zeile " << number << ": erwartet \"ready\" oder \"resync\" als erste Nachricht\n";
      return 1;
    } else if (auto* dispatch = std::get_if<server_message::Dispatch>(&*msg)) {
      // An empty state has already returned in the branch above, so the dereference holds here.
      // Other kinds of frame fall through unchanged.
      apply_event(*community, dispatch->event);
    }
  }
  if (!community) {
    err << "keine Nachricht gelesen\n";
    return 1;
  }
  std::string json;
  serialize_server_view(json, build_server_view(*community, UserId{*user}));
  out << json << '\n';
  return 0;
}

}  // namespace orvanta
