#include "platform/system/heap_trim.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using orvanta::platform::system::HeapTrimPolicy;

// Each case gives the processor time used in each interval between checks
// (the first check only primes the policy) and the intervals whose check
// trims, with a quiet mark of 100 ms and a work mark of 2 s.
TEST(HeapTrimPolicy, TrimsOnceWhenTheProgramGoesQuietAfterEnoughWork) {
  struct Case {
    const char* name;
    std::vector<int> used_ms;
    std::vector<std::size_t> trims;
  };
  const Case cases[] = {
      {"idle from the start", {5, 0, 20, 99, 0, 0}, {}},
      {"a busy spell, then quiet", {900, 1200, 40, 0, 0}, {2}},
      {"still busy: no trim while it works", {900, 900, 900, 900}, {}},
      {"too little work, then quiet", {800, 700, 10, 0}, {}},
      {"small spells add up", {800, 50, 700, 60, 600, 30, 0}, {5}},
      {"the quiet interval's own time counts", {1950, 60}, {1}},
      {"a second spell trims again", {2500, 0, 0, 3000, 10, 0}, {1, 4}},
      {"just at the quiet mark is busy", {2500, 100, 99}, {2}},
  };
  for (const auto& c : cases) {
    HeapTrimPolicy policy(100ms, 2s);
    std::chrono::nanoseconds cpu = 7s;  // what start-up used before the first check
    EXPECT_FALSE(policy.check(cpu)) << c.name;
    std::vector<std::size_t> trims;
    for (std::size_t i = 0; i < c.used_ms.size(); ++i) {
      cpu += std::chrono::milliseconds(c.used_ms[i]);
      if (policy.check(cpu)) trims.push_back(i);
    }
    EXPECT_EQ(trims, c.trims) << c.name;
  }
}
