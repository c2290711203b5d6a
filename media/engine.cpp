/*
 * Runs one capture and one playback stream on a dedicated thread and keeps both going.
 * start_audio_engine spawns the frame pump and the audio thread, then blocks on a Reply until both
 * streams are open or one has failed. From then on the audio thread wakes every 500 ms, asks
 * device_needs_reopen about each slot and replaces a bad one through reopen. Device callbacks
 * report to it through the atomics of DeviceWatchdog. The capture ring and the playback sink are
 * swapped under their mutexes, because the pump and the engine's owner hold the same objects
 * across a reopen.
 */
#include "media/engine.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "media/log.hpp"
#include "core/exception_text.hpp"

namespace orvanta::media {
namespace {

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr std::uint64_t kStallMs = 2000;

// A time before start counts as 0; cast to unsigned, a negative count would become an enormous
// elapsed time.
std::uint64_t millis_since(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The ids stay as configured even while a slot runs on a fallback device, so each reopen tries the
// configured device first.
struct AudioThreadState {
  StreamSlot input;
  StreamSlot output;
  std::optional<std::string> input_id;
  std::optional<std::string> output_id;
  std::shared_ptr<CaptureSource> capture;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<SharedPlaybackSink> playback;
  std::uint32_t tick = 0;
};

// Copies of a std::function must share one overrun count, so state and mutex sit behind shared
// pointers. The mutex keeps the count and the report time consistent if errors arrive on different
// threads.
ErrorCallback error_callback(std::string label, std::shared_ptr<DeviceWatchdog> watchdog) {
  auto state = std::make_shared<StreamErrorState>();
  state->label = std::move(label);
  state->watchdog = std::move(watchdog);
  auto mutex = std::make_shared<std::mutex>();
  return [state, mutex](const DeviceError& e) {
    std::lock_guard lock(*mutex);
    stream_error_callback(*state, e, Clock::now());
  };
}

template <class T>
CaptureCallback capture_callback(CaptureSink sink, std::shared_ptr<DeviceWatchdog> watchdog,
                                 std::shared_ptr<WakeSignal> wake) {
  struct State {
    std::vector<float> converted;
    CaptureSink sink;
  };
  auto st = std::make_shared<State>(State{{}, std::move(sink)});
  return [st, watchdog, wake](const void* data, std::size_t samples) {
    watchdog->stamp(Clock::now());
    // clear() leaves the capacity in place, so later blocks of the same size reuse the buffer
    // instead of allocating in the device callback.
    st->converted.clear();
    const T* in = static_cast<const T*>(data);
    for (std::size_t k = 0; k < samples; ++k) st->converted.push_back(to_float(in[k]));
    capture_downmix(st->sink, st->converted);
    // Devices deliver in blocks smaller than a frame (a null sink's monitor
    // every few milliseconds): the pump is woken only once it has a whole
    // frame to take.
    if (st->sink.ring.occupied() >= kFrameSamples) wake->notify();
  };
}

template <class T>
PlaybackCallback playback_callback(RingConsumer ring, unsigned channels, std::shared_ptr<DeviceWatchdog> watchdog) {
  auto consumer = std::make_shared<RingConsumer>(std::move(ring));
  return [consumer, channels, watchdog](void* data, std::size_t samples) {
    watchdog->stamp(Clock::now());
    fill_playback(*consumer, channels, static_cast<T*>(data), samples);
  };
}

// Calls make with a value of the sample type of a format the engine
// accepts; false for every other format.
template <class Make>
bool with_sample_type(const std::string& format, Make&& make) {
  // The value only carries a type: for "i16" the caller's lambda sees decltype(sample) as
  // std::int16_t and instantiates its callback with it. At most one branch runs, which matters
  // because the callers' lambdas move the sink or the ring consumer away.
  if (format == "i16") make(std::int16_t{});
  else if (format == "u16") make(std::uint16_t{});
  else if (format == "i32") make(std::int32_t{});
  else if (format == "f32") make(float{});
  else return false;
  return true;
}

Result<StreamSlot, std::string> start_slot(std::unique_ptr<Stream> stream, std::shared_ptr<DeviceWatchdog> watchdog,
                                           bool fallback) {
  // Stamping here starts the stall clock at the start of the stream. Without it, a build that took
  // 1500 ms would leave the first block only about 500 ms to arrive.
  watchdog->stamp(Clock::now());
  if (auto r = stream->start(); !r) {
    stream->close();
    return unexpected(error_text(r.error()));
  }
  return StreamSlot{std::move(stream), std::move(watchdog), fallback};
}

Result<StreamSlot, std::string> open_input_stream(AudioBackend& backend, AudioThreadState& st) {
  auto found = find_audio_device(backend, st.input_id, Direction::capture);
  if (!found) return unexpected(std::move(found).error());
  if (!found->device.capture)
    return unexpected(error_text({DeviceErrorKind::unsupported_operation, "Device does not support input"}));
  auto config = backend.default_config(found->device, Direction::capture);
  if (!config) return unexpected(error_text(config.error()));
  auto watchdog = std::make_shared<DeviceWatchdog>(Clock::now());
  auto [producer, consumer] = make_ring(kCaptureRingSamples);
  CaptureSink sink{{}, {}, std::move(producer), config->channels, capture_resampler(config->rate)};
  {
    // The pump was handed this same CaptureSource and keeps it across reopens, so only the
    // consumer inside is exchanged. Samples still waiting in the old ring are not carried over.
    std::lock_guard lock(st.capture->mutex);
    st.capture->ring = std::move(consumer);
  }
  CaptureCallback data;
  if (!with_sample_type(config->format, [&](auto sample) {
        data = capture_callback<decltype(sample)>(std::move(sink), watchdog, st.wake);
      }))
    return unexpected("Mikrofonformat " + config->format + " wird nicht unterstützt");
  auto stream = backend.build_capture(found->device, *config, std::move(data), error_callback("Mikrofon", watchdog));
  if (!stream) return unexpected(error_text(stream.error()));
  return start_slot(std::move(*stream), std::move(watchdog), found->fallback);
}

Result<StreamSlot, std::string> open_output_stream(AudioBackend& backend, AudioThreadState& st) {
  auto found = find_audio_device(backend, st.output_id, Direction::playback);
  if (!found) return unexpected(std::move(found).error());
  if (!found->device.playback)
    return unexpected(error_text({DeviceErrorKind::unsupported_operation, "Device does not support output"}));
  auto config = backend.default_config(found->device, Direction::playback);
  if (!config) return unexpected(error_text(config.error()));
  auto [producer, consumer] = make_ring(playback_ring_samples(config->rate));
  {
    // Producer, resampler and rate are replaced in one step, so whoever pushes under this mutex
    // never pairs a new ring with the old device's rate. A reported rate of 0 is stored as 1.
    std::lock_guard lock(st.playback->mutex);
    st.playback->sink = PlaybackSink{{}, std::move(producer), playback_resampler(config->rate),
                                     std::max<std::uint32_t>(config->rate, 1)};
  }
  auto watchdog = std::make_shared<DeviceWatchdog>(Clock::now());
  unsigned channels = std::max<unsigned>(config->channels, 1);
  PlaybackCallback data;
  if (!with_sample_type(config->format, [&](auto sample) {
        data = playback_callback<decltype(sample)>(std::move(consumer), channels, watchdog);
      }))
    return unexpected("Ausgabeformat " + config->format + " wird nicht unterstützt");
  auto stream = backend.build_playback(found->device, *config, std::move(data), error_callback("Ausgabe", watchdog));
  if (!stream) return unexpected(error_text(stream.error()));
  return start_slot(std::move(*stream), std::move(watchdog), found->fallback);
}

using Opener = Result<StreamSlot, std::string> (*)(AudioBackend&, AudioThreadState&);

// Empties the slot before opening, so a failed attempt leaves a null stream, which
// device_needs_reopen answers with true at the next tick: the retry needs no state of its own. The
// old stream is closed and destroyed first, so the two never hold the device at the same time.
void reopen(AudioBackend& backend, AudioThreadState& st, StreamSlot& slot, Opener open, const char* reopened,
            const std::string& unavailable) {
  StreamSlot old = std::move(slot);
  slot = StreamSlot{};
  // Remembered so that only the attempt that lost a stream warns. A device gone for 10 seconds
  // costs about 20 attempts but one warning, since the later ones find the slot already empty.
  bool had_stream = old.stream != nullptr;
  if (old.stream) old.stream->close();
  old = StreamSlot{};
  auto opened = open(backend, st);
  if (opened) {
    log_line(LogLevel::info, reopened);
    slot = std::move(*opened);
  } else if (had_stream) {
    log_line(LogLevel::warning, unavailable + opened.error());
  }
}

struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;  // set on failure
};

// Opens input, then output, and answers the waiting caller once: with the error text of the first
// failure, or with none when both streams run. Only then does the watchdog loop begin.
void audio_engine_thread(std::shared_ptr<AudioBackend> backend, std::shared_ptr<Reply> reply,
                         std::shared_ptr<StopState> stop, std::optional<std::string> input_id,
                         std::optional<std::string> output_id, std::shared_ptr<CaptureSource> capture,
                         std::shared_ptr<WakeSignal> wake, std::shared_ptr<SharedPlaybackSink> playback) {
  auto answer = [&](std::optional<std::string> error) {
    {
      std::lock_guard lock(reply->mutex);
      reply->done = true;
      reply->error = std::move(error);
    }
    reply->cv.notify_all();
  };
  AudioThreadState st{{}, {}, std::move(input_id), std::move(output_id), std::move(capture), std::move(wake),
                      std::move(playback), 0};
  auto in = open_input_stream(*backend, st);
  if (!in) return answer(std::move(in).error());
  st.input = std::move(*in);
  auto out = open_output_stream(*backend, st);
  if (!out) {
    // The guard that closes both streams does not exist yet, so the input is closed by hand.
    st.input.stream->close();
    return answer(std::move(out).error());
  }
  st.output = std::move(*out);
  // The streams close however the loop ends, a failure included.
  struct CloseStreams {
    AudioThreadState& st;
    ~CloseStreams() {
      if (st.input.stream) st.input.stream->close();
      if (st.output.stream) st.output.stream->close();
    }
  } close_streams{st};
  answer(std::nullopt);

  for (;;) {
    {
      std::unique_lock lock(stop->mutex);
      // The predicate is tested before sleeping too, so a stop requested during a slow reopen ends
      // the loop without another tick.
      if (stop->cv.wait_until(lock, Clock::now() + kTick, [&] { return stop->stopped; })) break;
    }
    ++st.tick;
    // Every fourth tick, about every 2 seconds, the backend may be asked whether a missing
    // configured device is back. The counter may wrap, as 2^32 is a multiple of 4.
    bool due = st.tick % 4 == 0;
    auto now = Clock::now();
    if (device_needs_reopen(*backend, st.input, st.input_id, due, now))
      reopen(*backend, st, st.input, open_input_stream, "Mikrofon neu geöffnet", "Mikrofon nicht verfügbar: ");
    // Reopening the microphone can take a while, so the output is judged against a fresh time.
    now = Clock::now();
    if (device_needs_reopen(*backend, st.output, st.output_id, due, now))
      reopen(*backend, st, st.output, open_output_stream, "Ausgabegerät neu geöffnet",
             "Ausgabegerät nicht verfügbar: ");
  }
}

// A thread that ends without answering (an escaping exception) leaves the
// caller a text instead of a wait without end; false when it had answered.
bool answer_if_silent(Reply& reply) {
  {
    std::lock_guard lock(reply.mutex);
    if (reply.done) return false;
    reply.done = true;
    reply.error = "Audio-Thread beendet";
  }
  reply.cv.notify_all();
  return true;
}

}  // namespace

void DeviceWatchdog::stamp(Clock::time_point now) {
  // Relaxed order is enough because the number stands alone; no other data is published through
  // it.
  last_callback.store(millis_since(start, now), std::memory_order_relaxed);
}

// Overruns are bundled: the first is logged at once, later ones only counted until 10 seconds have
// passed. If 30 more follow within 9 seconds and another at 11, that last one logs 31. The total
// goes out with an overrun, not by a timer.
void stream_error_callback(StreamErrorState& state, const DeviceError& error, Clock::time_point now) {
  switch (error_group(error.kind)) {
    case ErrorGroup::overrun:
      ++state.overruns;
      if (!state.last_report || now - *state.last_report >= std::chrono::seconds(10)) {
        log_line(LogLevel::warning,
                 state.label + ": " + std::to_string(state.overruns) + " Aussetzer (Puffer über- oder unterlaufen)");
        state.overruns = 0;
        state.last_report = now;
      }
      return;
    case ErrorGroup::logged_only:
      log_line(LogLevel::warning, state.label + ": " + error_text(error));
      return;
    case ErrorGroup::other:
      log_line(LogLevel::warning, state.label + ": " + error_text(error) + "; Gerät wird neu geöffnet");
      // Only a flag is set, and the audio thread reopens at its next tick. Stream::close stops
      // every callback before it returns, so closing from inside this one could wait on itself.
      state.watchdog->error.store(true, std::memory_order_relaxed);
      return;
  }
}

bool device_needs_reopen(AudioBackend& backend, const StreamSlot& slot, const std::optional<std::string>& configured,
                         bool check_due, Clock::time_point now) {
  if (!slot.stream) return true;
  const auto& wd = *slot.watchdog;
  if (wd.error.load(std::memory_order_relaxed)) return true;
  std::uint64_t elapsed = millis_since(wd.start, now);
  std::uint64_t last = wd.last_callback.load(std::memory_order_relaxed);
  // The device thread may stamp after `now` was taken. With elapsed 5000 and last 5003 the
  // unsigned difference would wrap and condemn a healthy stream, hence the first test; with last
  // 2900 the gap of 2100 counts as a stall.
  if (elapsed >= last && elapsed - last > kStallMs) return true;
  if (configured && check_due && slot.fallback) {
    auto own = parse_device_id(backend, *configured);
    if (!own) return false;
    auto found = backend.find(*own);
    // A failed lookup counts as still missing, so the running fallback stream is left alone.
    return found && found->has_value();
  }
  return false;
}

// `fallback` is set only when the id parses but its device cannot be found, which is what makes
// the watchdog look for it later. An id that does not parse gets the default device without that
// mark. The lookup covers both directions, so the openers check the device's capability
// themselves.
Result<FoundDevice, std::string> find_audio_device(AudioBackend& backend, const std::optional<std::string>& id,
                                                   Direction dir) {
  bool fallback = false;
  if (id) {
    if (auto own = parse_device_id(backend, *id)) {
      auto found = backend.find(*own);
      if (found && found->has_value()) return FoundDevice{std::move(**found), false};
      fallback = true;
    }
  }
  auto def = backend.default_device(dir);
  if (!def) return unexpected(std::string(dir == Direction::capture ? "kein Mikrofon gefunden"
                                                                     : "kein Ausgabegerät gefunden"));
  return FoundDevice{std::move(*def), fallback};
}

AudioEngine& AudioEngine::operator=(AudioEngine&& o) noexcept {
  if (this != &o) {
    // Both threads must be joined first: move-assigning to a joinable std::thread terminates the
    // program.
    stop();
    stop_ = std::move(o.stop_);
    playback_ = std::move(o.playback_);
    wake_ = std::move(o.wake_);
    audio_ = std::move(o.audio_);
    pump_ = std::move(o.pump_);
  }
  return *this;
}

// Signals both threads before joining either. The flag is set under the mutex so the audio thread
// cannot miss it between testing the predicate and sleeping. A second call, or one on a moved-from
// engine, finds nothing to join. It must not be called from the failure callback, which runs on
// the audio thread and cannot join itself.
void AudioEngine::stop() {
  if (stop_) {
    {
      std::lock_guard lock(stop_->mutex);
      stop_->stopped = true;
    }
    stop_->cv.notify_all();
  }
  if (wake_) wake_->close();
  if (audio_.joinable()) audio_.join();
  if (pump_.joinable()) pump_.join();
}

Result<AudioEngine, std::string> start_audio_engine(std::shared_ptr<AudioBackend> backend,
                                                    std::optional<std::string> input,
                                                    std::optional<std::string> output, FrameSender frames,
                                                    EngineFailure on_failure) {
  auto stop = std::make_shared<StopState>();
  auto reply = std::make_shared<Reply>();
  auto capture = std::make_shared<CaptureSource>();
  // The pump starts before the input stream opens and needs a ring to look at; this one has no
  // producer and stays empty.
  capture->ring = make_ring(kCaptureRingSamples).second;
  auto wake = std::make_shared<WakeSignal>();
  // The placeholder sink plays nowhere until the output stream replaces it.
  auto playback = std::make_shared<SharedPlaybackSink>();
  playback->sink = PlaybackSink{{}, make_ring(playback_ring_samples(kEngineRate)).first, Resampler{}, kEngineRate};
  std::thread pump;
  std::thread audio;
  try {
    pump = std::thread(capture_frame_pump, capture, wake, std::move(frames));
    pthread_setname_np(pump.native_handle(), "orvanta-pump");
    audio = std::thread([=, input = std::move(input), output = std::move(output),
                         on_failure = std::move(on_failure)]() mutable {
      std::exception_ptr failure;
      try {
        audio_engine_thread(backend, reply, stop, std::move(input), std::move(output), capture, wake, playback);
      } catch (...) {
        failure = std::current_exception();
      }
      // An unanswered caller is released first and gets the failure as the start's result. A
      // thread that had answered and ended without an exception has nothing to report.
      if (answer_if_silent(*reply) || !failure) return;
      // The engine was running: its owner learns that it stopped.
      const std::string text = "Audio-Thread beendet: " + exception_text(failure);
      log_line(LogLevel::warning, text);
      if (on_failure) on_failure(text);
    });
    pthread_setname_np(audio.native_handle(), "orvanta-audio");
  } catch (const std::system_error& e) {
    // Its destructor stops and joins whichever threads did start; destroying a joinable
    // std::thread would terminate the program. The null sink is fine, as stop() does not touch it.
    AudioEngine unwound(stop, nullptr, wake, std::move(audio), std::move(pump));
    return unexpected(std::string(e.what()));
  }
  {
    std::unique_lock lock(reply->mutex);
    // There is no time limit, so each way out of the audio thread has to answer. Once `done` is
    // set the error is not written again, which is why it is read below without the lock.
    reply->cv.wait(lock, [&] { return reply->done; });
  }
  if (reply->error) {
    AudioEngine dropped(stop, nullptr, wake, std::move(audio), std::move(pump));
    return unexpected(std::move(*reply->error));
  }
  return AudioEngine(std::move(stop), std::move(playback), std::move(wake), std::move(audio), std::move(pump));
}

}  // namespace orvanta::media
