// The types that `orvanta-wire decode TYPE` knows, by their record names.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sdk/records/diagnostic.hpp"

namespace orvanta::testkit {

struct DecodeOutcome {
  bool ok = false;
  // The one-line diagnostic form, or the failure text with its position.
  std::string text;
};

// Decodes `json` (one whole document) on the direct path, or on the buffered
// path when `buffered` is set.
using DecodeFn = DecodeOutcome (*)(std::string_view json, bool buffered);

template <class T>
DecodeOutcome decode_as(std::string_view json, bool buffered) {
  auto r = buffered ? wire::decode_json_buffered<T>(json) : wire::decode_json<T>(json);
  if (!r) return {false, r.error().text()};
  return {true, diagnostic(*r)};
}

// Name -> decoder, ordered by name. New decodable types are added in types.cpp.
const std::map<std::string, DecodeFn, std::less<>>& decodable_types();

}  // namespace orvanta::testkit
