/*
 * Pins down the two decisions behind reconnecting: which error a closed connection shows and
 * whether it ends the session for good, and how the wait grows from one attempt to the next.
 */
#include "client/instances/connection.hpp"

#include <gtest/gtest.h>

namespace orvanta::client {
namespace {

TEST(CloseVerdict, CodesTable) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    UiError expected;
    bool final;
  };
  // An empty reason has to give the error without a detail. Codes 4010 and 1000, like a missing
  // code, come out as a lost connection that may be retried.
  const std::vector<Case> cases = {
      {4001, "abgelehnt", ui_error(UiErrorCode::SessionRejected, "abgelehnt"), true},
      {4001, "", ui_error(UiErrorCode::SessionRejected), true},
      {4002, "v9", ui_error(UiErrorCode::UnsupportedVersion, "v9"), false},
      {4003, "", ui_error(UiErrorCode::Timeout), false},
      {4004, "spät", ui_error(UiErrorCode::Timeout, "spät"), false},
      {4005, "", ui_error(UiErrorCode::ResyncRequired), false},
      {4006, "kaputt", ui_error(UiErrorCode::Protocol, "kaputt"), false},
      {4008, "weg", ui_error(UiErrorCode::Banned, "weg"), true},
      {4010, "neu", ui_error(UiErrorCode::ConnectionLost, "neu"), false},
      {1000, "", ui_error(UiErrorCode::ConnectionLost), false},
      {std::nullopt, "", ui_error(UiErrorCode::ConnectionLost), false},
      {std::nullopt, "Server antwortet nicht", ui_error(UiErrorCode::ConnectionLost, "Server antwortet nicht"), false},
      {std::nullopt, "Verbindung getrennt", ui_error(UiErrorCode::ConnectionLost, "Verbindung getrennt"), false},
  };
  for (const auto& c : cases) {
    // The third argument is the saved kick reason; no row uses 4007, so it must not turn up in any
    // result.
    auto v = close_verdict(c.code, c.reason, std::string("unbenutzt"));
    EXPECT_EQ(v.reason, c.expected) << (c.code ? *c.code : 0) << " " << c.reason;
    EXPECT_EQ(v.final, c.final) << (c.code ? *c.code : 0);
  }
}

TEST(CloseVerdict, KickUsesTheSavedReasonNotTheCloseReason) {
  EXPECT_EQ(close_verdict(4007, "close text", std::string("Spam")).reason, ui_error(UiErrorCode::Kicked, "Spam"));
  EXPECT_EQ(close_verdict(4007, "close text", std::nullopt).reason, ui_error(UiErrorCode::Kicked));
  // An empty saved reason counts as none, and even then the close text does not stand in for it.
  EXPECT_EQ(close_verdict(4007, "close text", std::string()).reason, ui_error(UiErrorCode::Kicked));
  EXPECT_TRUE(close_verdict(4007, "", std::nullopt).final);
}

TEST(Backoff, WaitsDoubleUpToThirtySeconds) {
  using std::chrono::milliseconds;
  auto schedule = [](milliseconds first, int n) {
    std::vector<long> waits;
    milliseconds d = first;
    for (int i = 0; i < n; ++i) {
      // Recorded before advancing, so the first entry is the starting delay itself, in whole
      // seconds.
      waits.push_back(d.count() / 1000);
      d = next_delay(d);
    }
    return waits;
  };
  // Doubling 16 would give 32, which the limit cuts to 30.
  EXPECT_EQ(schedule(milliseconds(1000), 8), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  // Doubling zero would stay at zero, so the step after an immediate attempt has to be one second.
  EXPECT_EQ(schedule(milliseconds(0), 8), (std::vector<long>{0, 1, 2, 4, 8, 16, 30, 30}));
}

}  // namespace
}  // namespace orvanta::client
