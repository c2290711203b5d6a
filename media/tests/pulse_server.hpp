// A GoogleTest fixture with a private sound server per test, so that tests
// that load, unload and suspend devices run in parallel without meeting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "media/pulse_backend.hpp"
#include "media/tests/pulse_daemon.hpp"

namespace orvanta::media::test {

class PulseServerTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << "the sound server did not come up:\n" << daemon_.log(); }

  int pactl(const std::string& args, std::string* out = nullptr) { return daemon_.pactl(args, out); }

  std::shared_ptr<PulseBackend> backend(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    return std::make_shared<PulseBackend>(daemon_.server(), limit);
  }

  pid_t daemon() const { return daemon_.pid(); }
  const std::string& server() const { return daemon_.server(); }

 private:
  PulseDaemon daemon_;
};

}  // namespace orvanta::media::test
