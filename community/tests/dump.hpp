// Test helpers: the whole community as JSON, and a partial comparison that
// checks only the members an expectation names (arrays must match in
// length, element by element).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "community/community.hpp"

namespace orvanta::testing {

nlohmann::json dump(const Community& c);

// Empty when `actual` holds every member of `expected` with equal values;
// otherwise the differences, one per line, with their paths.
std::string mismatch(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& path = "");

// The text of a file under the source tree.
std::string read_source_file(const std::string& relative);

}  // namespace orvanta::testing
