// Strict standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding to a multiple
// of four, unused bits of the last symbol zero, no white space).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvanta::wire {

// Failure texts:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet, or "=" before the end
//   "Invalid input length: {symbols}"           a symbol count no base64 text can have
//   "Invalid last symbol {byte}, offset {offset}."  non-zero unused bits
//   "Invalid padding"                          missing or wrong "=" padding
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& v) { return base64_encode(v.data(), v.size()); }

}  // namespace orvanta::wire
