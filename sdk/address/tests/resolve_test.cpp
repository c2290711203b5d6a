/*
 * Checks which candidate resolve_server settles on, against a real plain-HTTP test server on
 * loopback. A loopback address yields an HTTPS and then an HTTP candidate, and the server's port
 * speaks only HTTP, so the first probe fails and the second meets the scripted reply. The debug
 * lines count the candidates that were given up.
 */
#include "sdk/address/address.hpp"
#include "sdk/address/tests/run.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace orvanta::address {
namespace {

using testing::run;
using testkit::TestServer;

// The sink captures this, so the destructor takes it out before lines and mutex go away.
class AddressResolve : public ::testing::Test {
 protected:
  AddressResolve() {
    set_debug_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~AddressResolve() override { set_debug_sink(nullptr); }
  // "127.0.0.1:<port>": local, so HTTPS first (refused by the plain port),
  // then HTTP.
  std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string https() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

  TestServer server;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// With one candidate there is nothing to choose, so it is returned unprobed: no debug line appears
// although no test server was started on port 1.
TEST_F(AddressResolve, SchemeGivenTakesTheOnlyCandidateWithoutRequest) {
  auto got = run(resolve_server(" https://127.0.0.1:1/x/ "));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base_url, "https://127.0.0.1:1/x");
  EXPECT_FALSE(got->token);
  EXPECT_TRUE(lines.empty());
}

TEST_F(AddressResolve, FirstAnsweringCandidateWins) {
  auto got = run(resolve_server(address()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base_url, http());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(https() + " antwortet nicht: Server nicht erreichbar: ")) << lines[0];
  EXPECT_EQ(server.requests().size(), 1u);  // the HTTP probe; the HTTPS one never got through
}

// Even a 401 shows that a server answers there, so the search ends; the one debug line belongs to
// the HTTPS attempt.
TEST_F(AddressResolve, AnErrorReplyCountsAsAnAnswer) {
  server.script({{"path", "/api/v1/instance"},
                 {"status", 401},
                 {"body", {{"code", "unauthorized"}, {"message", "nope"}}}});
  auto got = run(resolve_server(address()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base_url, http());
  EXPECT_EQ(lines.size(), 1u);
}

// Both candidates fail and leave a line each. The error returned is that of the HTTP probe, the
// 404, and not the earlier HTTPS failure.
TEST_F(AddressResolve, EveryCandidateFailingGivesTheLastError) {
  server.script({{"path", "/api/v1/instance"}, {"status", 404}, {"body", ""}});
  auto got = run(resolve_server(address()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::MissingEndpoint);
  EXPECT_EQ(lines.size(), 2u);
}

// A 200 status is not enough: a body that is not JSON makes the candidate count as unreachable.
TEST_F(AddressResolve, NonJsonPageCountsAsNoAnswer) {
  server.script({{"path", "/api/v1/instance"}, {"status", 200}, {"body", "<html>hi</html>"}});
  auto got = run(resolve_server(address()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::Unreachable);
}

TEST_F(AddressResolve, InvalidAddressSendsNothing) {
  auto got = run(resolve_server("ftp://x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::InvalidUrl);
}

}  // namespace
}  // namespace orvanta::address
