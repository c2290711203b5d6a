/*
 * Runs the nlohmann parser with a callback that watches nesting and member names while the text is
 * read, then turns the outcome into a Result. The parser's exceptions are caught here and become
 * error strings. The callback only records what it finds in local variables; the verdict falls
 * after parsing, with depth ahead of syntax errors and those ahead of duplicates.
 */
#include "core/json_read.hpp"

#include <set>
#include <vector>

namespace orvanta {

using Json = nlohmann::json;

Result<nlohmann::json, std::string> parse_json(std::string_view text, ParseOptions options) {
  bool too_deep = false;
  std::string duplicate;
  std::vector<std::set<std::string>> keys;  // member names of the open objects
  // Tracks nesting ourselves: the parser's own depth counts differently for
  // members and elements.
  int depth = 0;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Objects and arrays count alike: {"k":[0]} reaches depth 2, which max_depth = 2 still
        // accepts.
        if (++depth > options.max_depth) too_deep = true;
        if (event == Json::parse_event_t::object_start && options.reject_duplicates) {
          keys.emplace_back();
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        --depth;
        if (event == Json::parse_event_t::object_end && options.reject_duplicates &&
            !keys.empty()) {
          keys.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        if (options.reject_duplicates && !keys.empty() && duplicate.empty() &&
            parsed.is_string()) {
          // insert() reports false for a name already in the innermost open object, so equal names
          // in a parent or sibling object do not clash.
          if (!keys.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
          }
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    // Once the text is known to be refused, keep nothing more of it.
    return !too_deep;
  };
  Json out;
  try {
    out = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    // Text that is both too deep and cut short also throws, so depth is looked at before the
    // parser's own message.
    if (too_deep) return unexpected(std::string("recursion limit exceeded"));
    return unexpected(std::string(e.what()));
  }
  if (too_deep) return unexpected(std::string("recursion limit exceeded"));
  if (!duplicate.empty()) return unexpected("duplicate field `" + duplicate + "`");
  return out;
}

}  // namespace orvanta
