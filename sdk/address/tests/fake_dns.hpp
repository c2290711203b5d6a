// A tiny DNS responder on 127.0.0.1 (UDP, its own thread) for SRV tests: it
// answers every query with the configured SRV records, a name error, or not
// at all, and records the names asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testing {

struct FakeSrv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // dotted name; "" or "." is the root name
};

class FakeDns {
 public:
  enum class Mode { Answer, NameError, Silent };

  FakeDns();
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  void answer(std::vector<FakeSrv> records);
  void set_mode(Mode mode);
  // "127.0.0.1:<port>", as the lookup options expect it.
  std::string server() const;
  std::vector<std::string> queries() const;

 private:
  void run();
  std::vector<std::uint8_t> reply(const std::uint8_t* q, std::size_t n);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Answer;
  std::vector<FakeSrv> records_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace orvanta::testing
