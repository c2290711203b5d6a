/*
 * Loads JSON test vectors and decodes their hex fields, reporting a missing file or bad hex as a
 * gtest failure, and sums up run and skipped cases in one line when a tally goes out of scope.
 */
#include "e2ee/tests/vectors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace orvanta::e2ee::testing {

nlohmann::json load_vectors(const std::string& relative_path) {
  std::string path = std::string(ORVANTA_VECTORS_DIR) + "/" + relative_path;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "test vectors not found: " << path;
    // With an empty array a loop over the entries runs zero times, so the test ends with the
    // failure already recorded.
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(in);
}

Bytes hx(const nlohmann::json& v) {
  if (v.is_null()) return {};
  auto r = from_hex(v.get<std::string>());
  if (!r) {
    ADD_FAILURE() << "bad hex in vectors";
    return {};
  }
  return *r;
}

Tally::~Tally() {
  int total_skipped = 0;
  std::ostringstream detail;
  for (const auto& [why, n] : skipped_) {
    // The sum is still 0 at the first reason, which therefore gets no leading comma.
    detail << (total_skipped ? ", " : "") << why << ": " << n;
    total_skipped += n;
  }
  std::ostringstream line;
  line << "vectors " << file_ << ": " << run_ << " run, " << total_skipped << " skipped";
  if (total_skipped) line << " (" << detail.str() << ")";
  std::cout << line.str() << std::endl;
  ::testing::Test::RecordProperty("vectors", line.str());
}

Res<mls::CipherSuite> supported_suite(const nlohmann::json& entry, Tally& tally) {
  auto id = entry["cipher_suite"].get<std::uint16_t>();
  auto cs = mls::CipherSuite::create(id);
  if (!cs) tally.skipped("suite " + std::to_string(id));
  return cs;
}

}  // namespace orvanta::e2ee::testing
