// Reading JSON text without exceptions and with a bound on nesting, for every
// layer that takes JSON from outside (files, the page, the network).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orvanta {

// Deepest nesting of arrays and objects accepted by `parse_json`.
inline constexpr int kMaxJsonDepth = 128;

struct ParseOptions {
  int max_depth = kMaxJsonDepth;
  // Fail on an object that names one member twice ("duplicate field `x`").
  bool reject_duplicates = false;
};

// Parses one JSON text (white space around it allowed). Never throws.
Result<nlohmann::json, std::string> parse_json(std::string_view text, ParseOptions options = {});

}  // namespace orvanta
