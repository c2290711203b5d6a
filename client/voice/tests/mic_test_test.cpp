/*
 * Drives the microphone test's commands and setters against a test App, without a working sound
 * server. Both refusals of a start, a running voice session and a failing engine, answer with the
 * code audio_device and must leave the slot empty. A running test is imitated by filling the slot
 * by hand, which lets the setters be seen writing into its shared cells.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/instances/instances.hpp"
#include "client/voice/tests/command_caller.hpp"
#include "client/voice_manager/manager.hpp"

namespace orvanta::client {
namespace {

using testing::AudioCommands;

// Stopping can be repeated: the second call finds the same empty slot and gives the same answer.
TEST(MicTest, StopWithoutATestAnswersNull) {
  AudioCommands c;
  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
}

TEST(MicTest, RefusedWhileAVoiceSessionRuns) {
  AudioCommands c;
  {
    auto& voice = voice_manager_of(*c.t.app);
    std::lock_guard lock(voice.slot_mu);
    // An entry in the session slot is enough for the refusal; no session has to run behind it. The
    // null detail sets this case apart from an engine failure, which carries text.
    voice.session = ActiveSession{VoiceCommandSender{}, 0, 1};
  }
  EXPECT_EQ(c.call("voice_test_start", Json{{"threshold", -40}}), R"(err:{"code":"audio_device","detail":null})");
  EXPECT_FALSE(mic_test_slot_of(*c.t.app).running);
}

TEST(MicTest, WithoutASoundServerTheEnginesTextIsTheDetail) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/orvanta-no-sound-server", 1);
  AudioCommands c;
  auto answer = c.call("voice_test_start", Json::object());
  // Only the start of the answer is compared, as the rest is the engine's own wording.
  EXPECT_EQ(answer.rfind(R"(err:{"code":"audio_device","detail":")", 0), 0u) << answer;
  EXPECT_FALSE(mic_test_slot_of(*c.t.app).running);
  EXPECT_TRUE(c.t.sink->take().empty());
}

TEST(MicTest, LevelPayload) {
  EXPECT_EQ(voice_level_payload(-45.5f, true), R"({"dbfs":-45.5,"open":true})");
  EXPECT_EQ(voice_level_payload(std::nullopt, false), R"({"dbfs":null,"open":false})");
  // A level that a float holds only roughly is written with the digits the
  // settings writer gives it.
  for (float dbfs : {-42.3f, -0.1f, -96.33f}) {
    OrderedJson settings_form;
    // Widened to double, -42.3f is written as -42.29999923706055, and the payload must show the
    // same digits.
    settings_form["dbfs"] = static_cast<double>(dbfs);
    settings_form["open"] = false;
    EXPECT_EQ(voice_level_payload(dbfs, false), settings_form.dump());
  }
}

TEST(MicTest, SettingsReachOnlyARunningTest) {
  AudioCommands c;
  // Nothing runs: the calls change nothing and do not fail.
  mic_test_set_threshold(*c.t.app, -30.0f);
  mic_test_set_noise_suppression(*c.t.app, true);
  mic_test_set_auto_gain(*c.t.app, true);
  EXPECT_FALSE(mic_test_slot_of(*c.t.app).running);
  auto& slot = mic_test_slot_of(*c.t.app);
  {
    std::lock_guard lock(slot.mu);
    slot.running.emplace();
    slot.running->cells = std::make_shared<MicTestCells>();
    slot.running->abort = std::make_shared<std::atomic<bool>>(false);
  }
  mic_test_set_threshold(*c.t.app, -30.0f);
  mic_test_set_noise_suppression(*c.t.app, true);
  mic_test_set_auto_gain(*c.t.app, true);
  EXPECT_EQ(slot.running->cells->threshold.load(), -30.0f);
  EXPECT_TRUE(slot.running->cells->noise_suppression.load());
  EXPECT_TRUE(slot.running->cells->auto_gain.load());
  // Stop also has to cope with this slot, which was given only cells and an abort flag.
  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
  EXPECT_FALSE(slot.running);
}

}  // namespace
}  // namespace orvanta::client
