/*
 * Runs the microphone test on a thread of its own, from the start command to the stop. The engine
 * feeds captured frames into a channel; frame_loop takes them out, runs them through the test
 * chain, sends level events to the page and pushes the result to the playback sink. Settings reach
 * the running loop through shared atomic cells, and the slot's mutex guards which test is running.
 * A test has to be ended through stop_handle before its handle is destroyed, because destroying a
 * joinable std::thread terminates the program.
 */
#include "client/voice/mic_test.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "client/app/app.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/instances/instances.hpp"
#include "client/voice_manager/manager.hpp"
#include "client/voice/sounds.hpp"
#include "client/voice/status.hpp"
#include "media/device.hpp"
#include "media/gain.hpp"
#include "media/mic_loop.hpp"

namespace orvanta::client {

namespace {

VoiceLevelEvent level_event(std::optional<float> dbfs, bool open) {
  VoiceLevelEvent event{std::nullopt, open};
  if (dbfs) event.dbfs = static_cast<double>(*dbfs);
  return event;
}

// How long the loop waits for a frame before it looks for a stop again.
constexpr std::chrono::milliseconds kFrameWait{50};

void stop_handle(MicTestHandle& h) {
  // The thread may still be pushing into the engine's playback sink, so it is joined before the
  // engine goes. The join waits for the step in progress and at most one kFrameWait.
  h.abort->store(true);
  if (h.task.joinable()) h.task.join();
  h.engine.reset();
}

void frame_loop(App& app, media::MicTestLoop loop, media::FrameReceiver frames,
                std::shared_ptr<media::SharedPlaybackSink> playback, std::shared_ptr<MicTestCells> cells,
                std::shared_ptr<std::atomic<bool>> abort) {
  while (!abort->load()) {
    auto frame = frames.receive(kFrameWait);
    if (!frame) {
      // An empty result means either a timeout or a closed channel. After a timeout the loop goes
      // round to check `abort` again; a closed channel ends it.
      if (frames.closed()) return;
      continue;
    }
    const media::MicTestSettings settings{cells->threshold.load(), cells->noise_suppression.load(),
                                          cells->auto_gain.load()};
    auto step = loop.step(*frame, settings);
    if (step.report) app.events().send<PageEvent::VoiceLevel>(level_event(step.report->dbfs, step.report->open));
    if (step.playback && playback) {
      std::lock_guard lock(playback->mutex);
      media::push_playback(playback->sink, *step.playback);
    }
  }
}

Task<CommandResult> voice_test_start(Invocation& call) {
  const auto input = call.opt_text("input");
  const auto output = call.opt_text("output");
  std::optional<float> threshold;
  if (call.has("threshold")) threshold = static_cast<float>(call.value("threshold").get<double>());
  const bool noise_suppression = call.opt_boolean("noiseSuppression").value_or(false);
  const bool auto_gain = call.opt_boolean("autoGain").value_or(false);

  {
    auto& voice = voice_manager_of(call.app);
    // Released at the end of this block, so the voice lock and the test slot's lock are not held
    // together here.
    std::lock_guard lock(voice.slot_mu);
    if (voice.session) co_return unexpected(ui_error(UiErrorCode::AudioDevice));
  }

  auto& slot = mic_test_slot_of(call.app);
  // Held until the function returns, so a second start or a stop waits until this one has stored
  // its test or failed. There is no co_await below, so the lock is not kept across a suspension.
  std::lock_guard lock(slot.mu);
  if (slot.running) {
    // The old test ends before the new engine opens its devices. If the start then fails, no test
    // is running.
    stop_handle(*slot.running);
    slot.running.reset();
  }

  auto [sender, receiver] = media::make_frame_channel();
  auto engine = media::start_audio_engine(media::system_backend(), input, output, std::move(sender));
  if (!engine) {
    if (engine.error().empty()) co_return unexpected(ui_error(UiErrorCode::AudioDevice));
    co_return unexpected(ui_error(UiErrorCode::AudioDevice, engine.error()));
  }
  auto loop = media::MicTestLoop::create(threshold);
  if (!loop) co_return unexpected(ui_error(UiErrorCode::AudioDevice, media::display_media_error(loop.error())));

  // Filled before the thread starts, so the first frame already runs with the requested settings.
  auto cells = std::make_shared<MicTestCells>();
  cells->threshold.store(threshold ? media::clamp_threshold(*threshold) : 0.0f);
  cells->noise_suppression.store(noise_suppression);
  cells->auto_gain.store(auto_gain);

  MicTestHandle handle;
  handle.cells = cells;
  handle.abort = std::make_shared<std::atomic<bool>>(false);
  // Taken before the engine is moved into the handle, because the local engine is not to be used
  // after that.
  auto playback = engine->playback();
  handle.engine.emplace(std::move(*engine));
  try {
    // The thread keeps a reference to the App, so it has to be joined while the App still exists.
    // If the thread cannot be created, the handle is dropped with nothing to join.
    handle.task = std::thread(frame_loop, std::ref(call.app), std::move(*loop), std::move(receiver), playback, cells,
                              handle.abort);
    // Linux allows 16 bytes for a thread name including the terminating zero. This one has 15
    // characters; a longer one would be refused.
    pthread_setname_np(handle.task.native_handle(), "orvanta-mictest");
  } catch (const std::system_error& e) {
    log_warn(log_target::kVoice, std::string("Mikrofontest nicht gestartet: ") + e.what());
    co_return unexpected(ui_error(UiErrorCode::AudioDevice, e.what()));
  }
  // The slot was emptied above under the same lock, so this does not assign over a thread that is
  // still joinable.
  slot.running = std::move(handle);
  co_return null_result();
}

}  // namespace

MicTestSlot::~MicTestSlot() {
  if (running) stop_handle(*running);
}

// Creates the slot on first use, so stopping or changing a setting works before a test was ever
// started.
MicTestSlot& mic_test_slot_of(App& app) {
  if (auto s = app.states().try_get<MicTestSlot>()) return *s;
  app.states().manage(std::make_shared<MicTestSlot>());
  return *app.states().get<MicTestSlot>();
}

void stop_mic_test(App& app) {
  auto& slot = mic_test_slot_of(app);
  std::optional<MicTestHandle> taken;
  {
    std::lock_guard lock(slot.mu);
    // The exchange empties the slot; moving out of the optional alone would leave it engaged.
    // Stopping happens after the lock is released, so setting changes do not wait for the thread
    // to join, and a second stop finds nothing.
    taken = std::exchange(slot.running, std::nullopt);
  }
  if (taken) stop_handle(*taken);
}

namespace {
// The lock keeps the test in the slot while its cells are written. The frame loop reads them
// without that lock, which is why they are atomics. With no test running the value is not kept.
template <class F>
void with_running_cells(App& app, F&& f) {
  auto& slot = mic_test_slot_of(app);
  std::lock_guard lock(slot.mu);
  if (slot.running) f(*slot.running->cells);
}
}  // namespace

void mic_test_set_threshold(App& app, float clamped_dbfs) {
  with_running_cells(app, [&](MicTestCells& c) { c.threshold.store(clamped_dbfs); });
}
void mic_test_set_noise_suppression(App& app, bool on) {
  with_running_cells(app, [&](MicTestCells& c) { c.noise_suppression.store(on); });
}
void mic_test_set_auto_gain(App& app, bool on) {
  with_running_cells(app, [&](MicTestCells& c) { c.auto_gain.store(on); });
}

// Built from the same event as the frame loop's reports, so the two cannot differ in their fields.
std::string voice_level_payload(std::optional<float> dbfs, bool open) {
  return written_result(level_event(dbfs, open)).text;
}

void register_audio_commands(CommandTable& table) {
  table.bind_sync("sounds_own_set", sounds_own_set);
  table.bind_sync("sounds_own_get", sounds_own_get);
  table.bind_sync("sounds_own_remove", sounds_own_remove);
  table.bind_async("voice_test_start", voice_test_start);
  table.bind_async("voice_test_stop", [](Invocation& call) -> Task<CommandResult> {
    stop_mic_test(call.app);
    co_return null_result();
  });
}

}  // namespace orvanta::client
