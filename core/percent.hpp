// Percent-encoding ("%" and two hex digits for a byte), as URLs, the page's
// call headers and the file store's "x-filename" header use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// What a "%" not followed by two hex digits means.
enum class StrayPercent {
  Fail,  // the text is not percent-encoded: no result
  Keep,  // the "%" stands for itself
};

// "%" and two hex digits (any case) become that byte; every other byte,
// "+" included, stays. The result is bytes, not checked as UTF-8.
std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray = StrayPercent::Fail);

// Every byte except A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case
// hex digits.
std::string percent_encode(std::string_view bytes);

}  // namespace orvanta
