// Access to the external test vectors (read at run time, never copied into
// the repository) and a per-file tally of run and skipped cases.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "e2ee/error.hpp"
#include "e2ee/mls/cipher_suite.hpp"

namespace orvanta::e2ee::testing {

// Parses <vectors dir>/<relative path>; fails the current test when missing.
nlohmann::json load_vectors(const std::string& relative_path);

// Hex string member of a JSON object as bytes.
Bytes hx(const nlohmann::json& v);

// Counts cases per vector file; the destructor prints one summary line and
// records it as a test property, e.g. "vectors mls/key-schedule.json: 1 run,
// 6 skipped (suite 2: 1, suite 4: 1, ...)".
class Tally {
 public:
  explicit Tally(std::string file) : file_(std::move(file)) {}
  ~Tally();
  void ran(int n = 1) { run_ += n; }
  void skipped(const std::string& why) { ++skipped_[why]; }
  int run() const { return run_; }

 private:
  std::string file_;
  int run_ = 0;
  std::map<std::string, int> skipped_;
};

// The cipher suite of a vector entry when we implement it; otherwise none, and
// the entry is counted as skipped for its suite.
Res<mls::CipherSuite> supported_suite(const nlohmann::json& entry, Tally& tally);

}  // namespace orvanta::e2ee::testing
