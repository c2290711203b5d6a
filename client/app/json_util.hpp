// JSON helpers shared by the settings, the saved logins, command arguments
// and results.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace orvanta::client {

using Json = nlohmann::json;                // objects keep their members sorted by name
using OrderedJson = nlohmann::ordered_json;  // objects keep their members in insertion order

// Reading lives in the core so that lower layers share it.
using orvanta::kMaxJsonDepth;
using orvanta::parse_json;
using orvanta::ParseOptions;

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Pretty JSON text with two blanks of indentation and no final line break.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// How a reader error names the value it got: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);
// "invalid type: <described value>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace orvanta::client
