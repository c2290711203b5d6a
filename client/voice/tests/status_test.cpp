// The voice status as the front end reads it: the group code, the round-trip
// figure, the payload of "orvanta://voice", the change detection and the
// end reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "client/voice/status.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(VoiceStatus, GroupCodeIsTheDigestsFirstEightBytesPadded) {
  // SHA-256("") = e3b0 c442 98fc 1c14 …, SHA-256("abc") = ba78 16bf 8f01 cfea …
  EXPECT_EQ(voice_group_code(bytes("")), "58288 50242 39164 07188");
  // Each pair of digest bytes is read as one big-endian number and padded to five digits, enough
  // for 65535. Here 0x16bf is 5823 and is written as 05823, so the groups keep their width.
  EXPECT_EQ(voice_group_code(bytes("abc")), "47736 05823 36609 53226");
}

TEST(VoiceStatus, RoundTripIsTheLowerMedianToATenth) {
  using D = Clock::duration;
  // Takes fractional milliseconds and cuts them to whole clock ticks, so the cases below can be
  // written as plain numbers.
  auto ms = [](double v) { return std::chrono::duration_cast<D>(std::chrono::duration<double, std::milli>(v)); };
  struct Case {
    std::vector<D> samples;
    std::optional<double> figure;
  };
  // The samples are unsorted on purpose. With an even count the lower of the two middle values
  // counts: 40, 10, 30, 20 sorts to 10, 20, 30, 40 and gives 20, not 25. The microsecond cases pin
  // the rounding, 12.34 ms down to 12.3 and 12.35 ms up to 12.4.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{ms(30), ms(10), ms(20)}, 20.0},
      {{ms(10), ms(20)}, 10.0},
      {{std::chrono::microseconds(12340)}, 12.3},
      {{std::chrono::microseconds(12350)}, 12.4},
      {{ms(40), ms(10), ms(30), ms(20)}, 20.0},
      {{ms(50), ms(40), ms(10), ms(30), ms(20)}, 30.0},
  };
  // The figures are compared exactly, so the result must be the very double that the literal 12.3
  // stands for, and no samples must give no figure instead of 0.
  for (const auto& c : cases) EXPECT_EQ(rtt_figure(c.samples), c.figure) << c.samples.size();
}

VoiceStatus sample_status() {
  VoiceStatus s;
  s.instance = 3;
  s.channel = ChannelId{5};
  s.connected = true;
  s.mode = VoiceMode::PushToTalk;
  s.muted = true;
  // Inserted as 9, 2 but expected in the payload as [2,9], so the output does not depend on who
  // spoke first.
  s.speaking = {UserId{9}, UserId{2}};
  s.group_code = "00042 12345 65535 00000";
  s.rtt_ms = 12.3;
  s.network.loss_percent = 1.5;
  // JSON has no way to write infinity or NaN. Together with receive_kbps, which stays unset, these
  // cover three ways in which a figure ends up as null.
  s.network.jitter_ms = std::numeric_limits<double>::infinity();
  s.network.send_kbps = std::nan("");
  return s;
}

// The payloads are compared as text and not as parsed JSON, because only text shows the order of
// the members. Status and error are both written even when absent, as null.
TEST(VoiceStatus, PayloadKeepsItsMemberOrderAndWritesOddFiguresAsNull) {
  EXPECT_EQ(voice_event_payload(3, nullptr, nullptr), R"({"instance":3,"status":null,"error":null})");
  UiError lost = ui_error(UiErrorCode::ConnectionLost);
  EXPECT_EQ(voice_event_payload(3, nullptr, &lost),
            R"({"instance":3,"status":null,"error":{"code":"connection_lost","detail":null}})");
  VoiceStatus s = sample_status();
  EXPECT_EQ(voice_event_payload(3, &s, nullptr),
            R"({"instance":3,"status":{"instance":3,"channel":5,"phase":"connected","mode":"push_to_talk",)"
            R"("muted":true,"deafened":false,"speaking":[2,9],"transmitting":false,)"
            R"("group_code":"00042 12345 65535 00000","rtt_ms":12.3,)"
            R"("network":{"loss_percent":1.5,"jitter_ms":null,"send_kbps":null,"receive_kbps":null}},"error":null})");
  // A status nobody has filled in yet must still write every member, with null for the unknown
  // figures and an empty list of speakers.
  VoiceStatus fresh;
  EXPECT_EQ(voice_status_json(fresh),
            R"({"instance":0,"channel":0,"phase":"connecting","mode":"voice_activity","muted":false,)"
            R"("deafened":false,"speaking":[],"transmitting":false,"group_code":null,"rtt_ms":null,)"
            R"("network":{"loss_percent":null,"jitter_ms":null,"send_kbps":null,"receive_kbps":null}})");
}

TEST(VoiceStatus, ReportsOnlyChanges) {
  StatusReporter reporter;
  std::vector<VoiceStatus> sent;
  auto sink = [&](const VoiceStatus& s) { sent.push_back(s); };
  VoiceStatus s;
  // The first refresh reports even a default status, as there is nothing earlier to compare it
  // with; the second finds no change and stays silent.
  reporter.refresh(s, sink);
  reporter.refresh(s, sink);
  EXPECT_EQ(sent.size(), 1u);
  s.speaking.insert(UserId{4});
  reporter.refresh(s, sink);
  EXPECT_EQ(sent.size(), 2u);
  // A figure that is not a number never equals itself: each refresh reports.
  s.network.loss_percent = std::nan("");
  reporter.refresh(s, sink);
  reporter.refresh(s, sink);
  // One report for the first status, one for the new speaker and two for the NaN figure make four.
  EXPECT_EQ(sent.size(), 4u);
}

TEST(VoiceStatus, EndReasons) {
  struct Case {
    VoiceSessionError error;
    UiError ui;
  };
  // Rejection and removal have codes of their own. The other three reasons share VoiceFailed, so
  // only the detail and its prefix tell the user whether the connection or the encryption failed.
  const std::vector<Case> cases = {
      {VoiceSessionError::rejected(""), ui_error(UiErrorCode::VoiceRejected)},
      {VoiceSessionError::rejected("voll"), ui_error(UiErrorCode::VoiceRejected, "voll")},
      {VoiceSessionError::removed(), ui_error(UiErrorCode::VoiceRemoved)},
      {VoiceSessionError::unexpected_reply(), ui_error(UiErrorCode::VoiceFailed, "unerwartete Antwort der SFU")},
      {VoiceSessionError::transport("Connection refused"), ui_error(UiErrorCode::VoiceFailed, "SFU: Connection refused")},
      {VoiceSessionError::encryption_failed(e2ee::E2eeError::not_member()),
       ui_error(UiErrorCode::VoiceFailed, "Verschlüsselung: nicht mehr Mitglied der Gruppe")},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_error_to_ui_error(c.error), c.ui) << ui_error_debug(c.ui);
  EXPECT_EQ(ui_error_debug(ui_error(UiErrorCode::ConnectionLost)), "UiError { code: ConnectionLost, detail: None }");
}

}  // namespace
}  // namespace orvanta::client
