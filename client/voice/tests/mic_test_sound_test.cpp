// The microphone test against a private sound server: a tone on the
// monitored sink stands for the voice, the speakers sink's monitor shows
// what the user hears.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/voice/tests/command_caller.hpp"
#include "media/engine.hpp"
#include "media/pulse_backend.hpp"
#include "media/tests/pulse_daemon.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Level {
  std::optional<double> dbfs;
  bool open;
  Clock::time_point at;
};

class MicTestSound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.log(); }

  // Collects voice-level events until `done` holds for the list (bounded,
  // as a guard against a hang).
  std::vector<Level>& collect(const std::function<bool(const std::vector<Level>&)>& done) {
    const auto end = Clock::now() + 20s;
    while (!done(levels) && Clock::now() < end) {
      for (auto& [name, payload] : c.t.sink->take()) {
        if (name != "orvanta://voice-level") continue;
        auto j = nlohmann::json::parse(payload);
        EXPECT_EQ(payload.find("{\"dbfs\":"), 0u) << payload;
        levels.push_back({j["dbfs"].is_null() ? std::nullopt : std::optional<double>(j["dbfs"].get<double>()),
                          j["open"].get<bool>(), Clock::now()});
      }
      std::this_thread::sleep_for(5ms);
    }
    return levels;
  }

  static auto at_least(std::size_t n) {
    return [n](const std::vector<Level>& l) { return l.size() >= n; };
  }

  media::test::PulseDaemon daemon;
  testing::AudioCommands c;
  std::vector<Level> levels;
};

TEST_F(MicTestSound, ToneOpensTheGateAndSilenceClosesItAfterTheHold) {
  ASSERT_EQ(daemon.pactl("load-module module-sine sink=mic frequency=440"), 0);
  EXPECT_EQ(c.call("voice_test_start",
                   Json{{"input", "pulse:mic.monitor"}, {"output", "pulse:speakers"}, {"threshold", -50}}),
            "ok:null");
  auto& got = collect([](const std::vector<Level>& l) {
    return l.size() >= 12 && l.back().open && l.back().dbfs && *l.back().dbfs > -40.0;
  });
  ASSERT_GE(got.size(), 12u);
  // One report per five 20 ms frames: eight reports take about 800 ms of
  // audio; the bounds only catch a wrong rate, not a slow machine.
  const auto span = got.back().at - got[got.size() - 9].at;
  EXPECT_GT(span, 400ms);
  EXPECT_LT(span, 4s);
  const std::size_t loud = got.size();

  ASSERT_EQ(daemon.pactl("unload-module module-sine"), 0);
  collect([&](const std::vector<Level>& l) {
    return l.size() >= loud + 8 && !l.back().open;
  });
  ASSERT_GE(got.size(), loud + 8);
  // Once closed it stays closed, and the meter shows silence.
  std::size_t first_closed = loud;
  while (first_closed < got.size() && got[first_closed].open) ++first_closed;
  ASSERT_LT(first_closed, got.size());
  for (std::size_t i = first_closed; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].open) << i;
  }
  ASSERT_TRUE(got.back().dbfs);
  EXPECT_LT(*got.back().dbfs, -90.0);
  // The hold keeps the gate open 300 ms after the tone: at least the
  // report that saw the tone end and the next two show it open.
  EXPECT_GE(first_closed, loud + 2);

  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
  EXPECT_FALSE(mic_test_slot_of(*c.t.app).running);
  c.t.sink->take();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.t.sink->take().empty());
}

// A 24-bit device ("deep") is opened in a format the engine takes, so the
// test runs on it like on any other.
TEST_F(MicTestSound, StartsOnATwentyFourBitDeviceAndReportsTheLevel) {
  ASSERT_EQ(daemon.pactl("load-module module-sine sink=deep frequency=440"), 0);
  EXPECT_EQ(c.call("voice_test_start", Json{{"input", "pulse:deep.monitor"}, {"output", "pulse:deep"}}), "ok:null");
  auto& got = collect([](const std::vector<Level>& l) { return !l.empty() && l.back().dbfs && *l.back().dbfs > -40.0; });
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(got.back().dbfs);
  EXPECT_GT(*got.back().dbfs, -40.0);
  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
}

TEST_F(MicTestSound, WhatPassesIsPlayedAndASecondStartReplacesTheFirst) {
  ASSERT_EQ(daemon.pactl("load-module module-sine sink=mic frequency=440"), 0);
  const Json args{{"input", "pulse:mic.monitor"}, {"output", "pulse:speakers"}, {"noiseSuppression", false},
                  {"autoGain", true}};
  EXPECT_EQ(c.call("voice_test_start", args), "ok:null");
  EXPECT_EQ(c.call("voice_test_start", args), "ok:null");
  // One engine: one recording stream on the sound server.
  std::string outputs;
  ASSERT_EQ(daemon.pactl("list short source-outputs", &outputs), 0);
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), '\n'), 1) << outputs;

  // Listen on the output's monitor with an engine of our own.
  auto [frames, receiver] = media::make_frame_channel();
  auto listener = media::start_audio_engine(std::make_shared<media::PulseBackend>(daemon.server(), 2s),
                                            "pulse:speakers.monitor", "pulse:mic", std::move(frames));
  ASSERT_TRUE(listener) << listener.error();
  float peak = 0.0f;
  const auto end = Clock::now() + 20s;
  while (peak < 0.05f && Clock::now() < end) {
    auto f = receiver.receive(1s);
    if (!f) continue;
    for (float s : *f) peak = std::max(peak, std::abs(s));
  }
  EXPECT_GE(peak, 0.05f);
  // Without a threshold every report says open.
  for (const auto& l : collect(at_least(4))) EXPECT_TRUE(l.open);
  EXPECT_EQ(c.call("voice_test_stop"), "ok:null");
}

}  // namespace
}  // namespace orvanta::client
