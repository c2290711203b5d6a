/*
 * Feeds MicTestLoop frames of known level one at a time and checks what each step plays, what it
 * reports and what state it keeps. Two helpers carry most of the setup: one builds a loop, the
 * other turns a run of steps into a pattern string. The settings go in with each step, so a test
 * can change them between frames on a living loop. Gate hold, meter window, suppressor and gain
 * carry over from frame to frame, so the order of frames matters and unrelated cases need a loop
 * of their own.
 */
#include "media/mic_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "media/tests/scripted_suppressor.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

using test::level_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Moves the loop out of the creation result, so the caller alone owns its state. Tests that count
// or script suppressors pass their own factory.
MicTestLoop loop(std::optional<float> threshold, SuppressorFactory s = make_noise_suppressor) {
  auto l = MicTestLoop::create(threshold, std::move(s));
  EXPECT_TRUE(l);
  return std::move(*l);
}

// Which frames were played ('p') or not ('.') for a run of frame levels.
std::string played(MicTestLoop& l, const std::vector<float>& levels, MicTestSettings settings) {
  std::string out;
  for (float level : levels) {
    // Built anew for each level because step takes the frame by reference and may rewrite its
    // samples.
    Frame f = level_frame(level);
    auto step = l.step(f, settings);
    if (step.playback) {
      EXPECT_EQ(step.playback->size(), kFrameSamples);
    }
    out += step.playback ? 'p' : '.';
  }
  return out;
}

// Expands pairs of level and count into one level per frame: {{-90, 3}, {-5, 2}} becomes -90, -90,
// -90, -5, -5.
std::vector<float> run(std::initializer_list<std::pair<float, int>> parts) {
  std::vector<float> out;
  for (auto [level, count] : parts) out.insert(out.end(), static_cast<std::size_t>(count), level);
  return out;
}

// Opening takes two loud frames in a row, and the second is the first one played. With threshold
// -40, two frames at -30 and sixteen at -50 give one '.', then 'p' for the second loud frame and
// fifteen held ones, then '.' as the hold ends. While the gate is open a single loud frame is
// enough to restart the hold.
TEST(MicTestLoop, GatePatternOfTheLoopback) {
  struct Case {
    const char* what;
    // Decides whether there is a gate at all. Without a value the cell is ignored: the first case
    // plays -90 frames although its cell holds -10.
    std::optional<float> threshold;  // at start
    float cell;                      // the threshold cell's value
    std::vector<float> levels;
    std::string expected;
  };
  const Case cases[] = {
      {"no threshold plays everything", std::nullopt, -10.0f, run({{-90.0f, 3}, {-5.0f, 2}}), "ppppp"},
      {"a single loud frame is not played", -40.0f, -40.0f, run({{-50.0f, 2}, {-30.0f, 1}, {-50.0f, 2}}), "....."},
      {"two loud frames open, fifteen quiet ones follow", -40.0f, -40.0f,
       run({{-30.0f, 2}, {-50.0f, 16}}), "." + std::string(16, 'p') + "."},
      {"a loud frame while open restarts the hold", -40.0f, -40.0f,
       run({{-30.0f, 2}, {-50.0f, 5}, {-30.0f, 1}, {-50.0f, 16}}), "." + std::string(22, 'p') + "."},
      {"-80 works as -70", -80.0f, -80.0f, run({{-75.0f, 3}, {-69.0f, 2}}), "....p"},
      {"0 works as -10", 0.0f, 0.0f, run({{-12.0f, 3}, {-5.0f, 2}}), "....p"},
      {"the gate reads the cell each frame", -40.0f, -60.0f, run({{-50.0f, 3}}), ".pp"},
  };
  for (const auto& c : cases) {
    // A new loop per case, since an open gate or a running hold would shift the next pattern.
    auto l = loop(c.threshold);
    EXPECT_EQ(played(l, c.levels, {c.cell, false, false}), c.expected) << c.what;
  }
}

TEST(MicTestLoop, ReportsTheLoudestOfEveryFiveFramesAndWhetherOnePassed) {
  auto l = loop(-40.0f);
  // The first window peaks at -45, below the threshold of -40, so it reports closed. In the second
  // window the first -30 frame is held back and the next one opens the gate, so it reports -30 and
  // open.
  const float levels[] = {-50.0f, -45.0f, -60.0f, -55.0f, -52.0f, -30.0f, -30.0f, -50.0f, -50.0f, -50.0f};
  std::vector<LevelReport> reports;
  for (std::size_t k = 0; k < std::size(levels); ++k) {
    Frame f = level_frame(levels[k]);
    auto step = l.step(f, {-40.0f, false, true});
    // Only the fifth and tenth steps (k = 4 and k = 9) complete a window.
    EXPECT_EQ(step.report.has_value(), (k + 1) % 5 == 0) << k;
    if (step.report) reports.push_back(*step.report);
  }
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[0].dbfs);
  EXPECT_NEAR(*reports[0].dbfs, -45.0f, 1e-3f);
  EXPECT_FALSE(reports[0].open);
  // Measured before the automatic gain, which raises the played frames.
  ASSERT_TRUE(reports[1].dbfs);
  EXPECT_NEAR(*reports[1].dbfs, -30.0f, 1e-3f);
  EXPECT_TRUE(reports[1].open);
}

TEST(MicTestLoop, WindowOfLevelsThatAreNotNumbersReportsNone) {
  auto l = loop(-40.0f);
  std::optional<LevelReport> report;
  for (int k = 0; k < 5; ++k) {
    Frame f = level_frame(-30.0f);
    // One bad sample spoils the level of the whole frame. The rest stays at -30, which would open
    // the gate from the second frame on, so the closed report below comes from the NaN.
    f[3] = kNaN;
    // Overwritten by each step; what remains is the result of the fifth, which completes the
    // window.
    report = l.step(f, {-40.0f, false, false}).report;
  }
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->dbfs);
  EXPECT_FALSE(report->open);
}

TEST(MicTestLoop, EveryReportIsOpenWithoutAThreshold) {
  auto l = loop(std::nullopt);
  int reports = 0;
  for (int k = 0; k < 20; ++k) {
    // Both levels lie below the cell's -10, so a gate that read the cell would stay shut.
    Frame f = level_frame(k % 2 ? -90.0f : -20.0f);
    auto step = l.step(f, {-10.0f, false, false});
    if (step.report) {
      ++reports;
      EXPECT_TRUE(step.report->open);
    }
  }
  // Twenty frames in windows of five.
  EXPECT_EQ(reports, 4);
}

TEST(MicTestLoop, SwitchingSuppressionOrGainOffAndOnStartsThemAfresh) {
  auto script = std::make_shared<test::SuppressorScript>();
  script->probabilities = {1.0f};
  auto l = loop(std::nullopt, test::scripted(script));
  const MicTestSettings on{-40.0f, true, true}, off{-40.0f, false, false};
  for (int k = 0; k < 10; ++k) {
    Frame f = level_frame(-40.0f);
    (void)l.step(f, on);
  }
  // Ten quiet frames have driven the gain up, so the low value at the end can only come from a
  // fresh start.
  EXPECT_GT(l.gain()->gain, 5.0f);
  Frame f = level_frame(-40.0f);
  (void)l.step(f, off);
  // One step with both settings off is enough to discard the two objects.
  EXPECT_FALSE(l.denoiser());
  EXPECT_FALSE(l.gain());
  f = level_frame(-40.0f);
  (void)l.step(f, on);
  // One suppressor for the first run and one for switching back on; the step in between creates
  // none.
  EXPECT_EQ(script->created, 2u);
  // A fresh suppressor starts with a silent block.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(f[i], 0.0f) << i;
  EXPECT_LE(l.gain()->gain, 1.0f);
}

TEST(MicTestLoop, FrameOfTheWrongLengthIsDroppedBySuppression) {
  auto script = std::make_shared<test::SuppressorScript>();
  auto l = loop(std::nullopt, test::scripted(script));
  // Five frames would fill a meter window if they counted, so the missing report shows that they
  // were dropped before the meter.
  for (int k = 0; k < 5; ++k) {
    Frame f(100, 0.1f);
    auto step = l.step(f, {-40.0f, true, false});
    EXPECT_FALSE(step.report);
    EXPECT_FALSE(step.playback);
  }
  // Without suppression the frame counts for the meter but is not played.
  std::optional<LevelReport> report;
  for (int k = 0; k < 5; ++k) {
    Frame f(100, 0.1f);
    auto step = l.step(f, {-40.0f, false, false});
    EXPECT_FALSE(step.playback);
    report = step.report;
  }
  ASSERT_TRUE(report);
  // A constant 0.1 is 20 * log10(0.1) = -20 dB, whatever the length of the frame.
  EXPECT_NEAR(*report->dbfs, -20.0f, 1e-3f);
}

// The meter shows the level the gate decides on: the frame's after noise
// suppression and before automatic gain. A steady tone that suppression
// takes away reads as low as what is left of it, so a threshold set against
// the meter acts as the meter shows.
TEST(MicTestLoop, TheMeterShowsTheLevelTheGateDecidesOn) {
  struct Case {
    const char* what;
    bool suppression;
    std::function<Frame(std::size_t)> source;
  };
  // The sample offset k * kFrameSamples keeps the phase continuous across frames.
  auto tone = [](std::size_t k) { return test::tone_frame(0.1f, 440.0, k * kFrameSamples); };
  // The source sits behind a shared pointer, so both cases that copy this function draw from one
  // running signal. The frame index is not needed.
  auto speech = [s = std::make_shared<test::SpeechSource>()](std::size_t) { return s->frame(); };
  auto noise = [s = std::make_shared<test::NoiseSource>(0.05f)](std::size_t) { return s->frame(); };
  const Case cases[] = {
      {"steady tone, suppression on", true, tone},   {"steady tone, suppression off", false, tone},
      {"speech, suppression on", true, speech},      {"speech, suppression off", false, speech},
      {"steady noise, suppression on", true, noise}, {"steady noise, suppression off", false, noise},
  };
  for (const Case& c : cases) {
    auto l = loop(-40.0f);
    // The gate's input, made beside the loop with a suppressor of its own.
    std::optional<Denoiser> gate_side;
    // Made by the same factory as the loop's default and fed the same frames from the start, so
    // both suppressors have the same history.
    if (c.suppression) gate_side.emplace(make_noise_suppressor());
    float loudest = -std::numeric_limits<float>::infinity();
    int reports = 0;
    for (std::size_t k = 0; k < 100; ++k) {
      Frame f = c.source(k);
      // Copied before the step, which may change the frame in place.
      Frame gate_input = f;
      if (gate_side) ASSERT_TRUE(denoise_frame(*gate_side, gate_input)) << c.what;
      loudest = std::max(loudest, frame_level_dbfs(gate_input));
      auto step = l.step(f, {-40.0f, c.suppression, true});
      if (!step.report) continue;
      ++reports;
      // A window of digital silence leaves the loudest level at minus infinity; the report then
      // carries no level.
      if (std::isfinite(loudest)) {
        ASSERT_TRUE(step.report->dbfs) << c.what << ", frame " << k;
        EXPECT_NEAR(*step.report->dbfs, loudest, 1e-3f) << c.what << ", frame " << k;
      } else {
        EXPECT_FALSE(step.report->dbfs) << c.what << ", frame " << k;
      }
      // Restarts together with the loop's own window, directly after a report.
      loudest = -std::numeric_limits<float>::infinity();
    }
    EXPECT_EQ(reports, 20) << c.what;
  }
}

}  // namespace
}  // namespace orvanta::media
