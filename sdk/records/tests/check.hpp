// Table helpers: a case gives the JSON and what each path yields: the
// diagnostic form of the decoded value, or the failure text (without position).
#pragma once

#include <gtest/gtest.h>

#include "sdk/records/diagnostic.hpp"

namespace orvanta::testing {

struct Case {
  const char* json;
  const char* direct;
  const char* buffered = nullptr;  // nullptr: as on the direct path
};

template <class T>
std::string outcome_direct(std::string_view json) {
  auto r = wire::decode_json<T>(json);
  return r ? diagnostic(*r) : r.error().message();
}
template <class T>
std::string outcome_buffered(std::string_view json) {
  auto r = wire::decode_json_buffered<T>(json);
  return r ? diagnostic(*r) : r.error().message();
}

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_direct<T>(c.json), c.direct) << "direct path: " << c.json;
    EXPECT_EQ(outcome_buffered<T>(c.json), c.buffered ? c.buffered : c.direct) << "buffered path: " << c.json;
  }
}

}  // namespace orvanta::testing
