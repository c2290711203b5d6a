// The microphone test: an audio engine on the chosen devices whose captured
// frames run through the sending chain (suppression, gate, gain, Opus) and
// back through the decoder to the output, so the user hears what others
// would hear, with a level meter ("orvanta://voice-level") every fifth
// frame. At most one test runs; its slot is a managed state of the App.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/app/dispatcher.hpp"
#include "media/engine.hpp"

namespace orvanta::client {

// The settings the voice commands may change while a test runs; the test
// reads them once per frame.
struct MicTestCells {
  std::atomic<float> threshold{0.0f};
  std::atomic<bool> noise_suppression{false};
  std::atomic<bool> auto_gain{false};
};

struct MicTestHandle {
  std::shared_ptr<MicTestCells> cells;
  std::shared_ptr<std::atomic<bool>> abort;
  std::thread task;  // the frame loop; joined when the test stops
  std::optional<media::AudioEngine> engine;
};

struct MicTestSlot {
  MicTestSlot() = default;
  MicTestSlot(const MicTestSlot&) = delete;
  MicTestSlot& operator=(const MicTestSlot&) = delete;
  ~MicTestSlot();  // ends a test still running
  std::mutex mu;  // held from taking an old test out to storing the new one
  std::optional<MicTestHandle> running;
};

MicTestSlot& mic_test_slot_of(App& app);

// Ends a running test (nothing when none runs): the frame loop stops, then
// the engine. A voice join calls this too.
void stop_mic_test(App& app);

// The voice settings commands pass their values on to a running test.
void mic_test_set_threshold(App& app, float clamped_dbfs);
void mic_test_set_noise_suppression(App& app, bool on);
void mic_test_set_auto_gain(App& app, bool on);

// {"dbfs":…,"open":…} of one meter report.
std::string voice_level_payload(std::optional<float> dbfs, bool open);

// The microphone test and the own-sound commands.
void register_audio_commands(CommandTable& table);

}  // namespace orvanta::client
