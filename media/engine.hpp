// The audio engine: one capture and one playback stream on the thread
// `orvanta-audio`, kept alive by a watchdog that reopens a stream that
// failed, stalled, or runs on the default device while the configured one
// is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "media/device.hpp"
#include "media/sample_pipeline.hpp"

namespace orvanta::media {

using Clock = std::chrono::steady_clock;

struct DeviceWatchdog {
  explicit DeviceWatchdog(Clock::time_point s) : start(s) {}
  Clock::time_point start;
  std::atomic<std::uint64_t> last_callback{0};  // ms from start to the latest stamp
  std::atomic<bool> error{false};
  void stamp(Clock::time_point now);
};

struct StreamSlot {
  std::unique_ptr<Stream> stream;
  std::shared_ptr<DeviceWatchdog> watchdog;
  bool fallback = false;
};

// The state of one stream's error callback.
struct StreamErrorState {
  std::optional<Clock::time_point> last_report;
  std::string label;  // "Mikrofon" or "Ausgabe"
  std::shared_ptr<DeviceWatchdog> watchdog;
  std::uint32_t overruns = 0;
};
void stream_error_callback(StreamErrorState& state, const DeviceError& error, Clock::time_point now);

// True when the slot has to be closed and opened anew; `check_due` allows
// the look for a configured device that the slot had to do without.
bool device_needs_reopen(AudioBackend& backend, const StreamSlot& slot,
                         const std::optional<std::string>& configured, bool check_due, Clock::time_point now);

struct FoundDevice {
  Device device;
  bool fallback = false;
};
Result<FoundDevice, std::string> find_audio_device(AudioBackend& backend, const std::optional<std::string>& id,
                                                   Direction dir);

// The stop channel between the owner and the audio thread.
struct StopState {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

// Called once, on the audio thread, when the thread fails after the engine
// started (the failure is logged as well); the text says what happened.
using EngineFailure = std::function<void(const std::string& text)>;

class AudioEngine {
 public:
  AudioEngine(std::shared_ptr<StopState> stop, std::shared_ptr<SharedPlaybackSink> playback,
              std::shared_ptr<WakeSignal> wake, std::thread audio, std::thread pump)
      : stop_(std::move(stop)),
        playback_(std::move(playback)),
        wake_(std::move(wake)),
        audio_(std::move(audio)),
        pump_(std::move(pump)) {}
  AudioEngine(AudioEngine&&) noexcept = default;
  AudioEngine& operator=(AudioEngine&&) noexcept;
  // Dropping the engine stops it as a stop message does.
  ~AudioEngine() { stop(); }
  // Ends the audio thread and the frame pump and waits for both: once it
  // returns, both streams are closed and no frame is sent any more.
  void stop();
  // Lock its mutex around push_playback and playback_latency.
  const std::shared_ptr<SharedPlaybackSink>& playback() const { return playback_; }

 private:
  std::shared_ptr<StopState> stop_;
  std::shared_ptr<SharedPlaybackSink> playback_;
  std::shared_ptr<WakeSignal> wake_;
  std::thread audio_;
  std::thread pump_;
};

// Opens both devices on a new audio thread and returns once they are open
// or one failed (with the text the user sees). The frame pump sends into
// `frames` until its receiver is dropped or the engine stops. A failure of
// the audio thread after the start goes to `on_failure`.
Result<AudioEngine, std::string> start_audio_engine(std::shared_ptr<AudioBackend> backend,
                                                    std::optional<std::string> input,
                                                    std::optional<std::string> output, FrameSender frames,
                                                    EngineFailure on_failure = {});

}  // namespace orvanta::media
