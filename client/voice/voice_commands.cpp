/*
 * Turns the front end's voice calls into actions on the one running voice session and carries that
 * session from join to end. Structured arguments are checked at dispatch and read again in the
 * handler. A join replaces the old session, starts the audio engine and spawns a task that owns
 * engine, state and receivers; later calls reach that task through the command queue in the
 * manager's slot. The join holds session_lock from emptying the slot until it is filled again, so
 * commands sent meanwhile wait for the outcome. When the session ends, its task tears down state
 * and engine, signals SessionDone and, unless replaced, frees its slot.
 */
#include "client/voice/voice_commands.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/instances/instances.hpp"
#include "client/screen/screen.hpp"
#include "client/voice/mic_test.hpp"
#include "client/voice/session.hpp"
#include "client/video/video_channel.hpp"
#include "client/video/video_keyframes.hpp"
#include "media/device.hpp"
#include "media/gain.hpp"

namespace orvanta::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log_target::kVoice;

// ---------------------------------------------------------------- arguments

template <class T>
using Read = Result<T, std::string>;

Read<bool> read_bool(const Json& v) {
  auto r = readers::boolean()(v);
  if (!r) return unexpected(std::move(r.error()));
  return r->get<bool>();
}

Read<float> read_f32(const Json& v) {
  auto r = readers::number()(v);
  if (!r) return unexpected(std::move(r.error()));
  // Beyond the f32 range a number becomes infinite, as the page's reader does.
  return static_cast<float>(r->get<double>());
}

// JSON null succeeds as an empty optional, so null and a missing key both leave a device unnamed;
// any other value must pass the text reader.
Read<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto r = readers::text()(v);
  if (!r) return unexpected(std::move(r.error()));
  return std::optional<std::string>(r->get<std::string>());
}

// The index of a key is its place in the array form, its case in read_join_member and its number
// in join_member_optional, so all three must change together.
const std::array<const char*, 10> kJoinKeys = {"instance", "channel", "mode",  "threshold", "noiseSuppression",
                                               "autoGain", "input",   "output", "muted",    "deafened"};

// Reads member `i` of the join arguments into `out`.
Read<void> read_join_member(std::size_t i, const Json& v, JoinArgs& out) {
  auto fail = [](std::string e) -> Read<void> { return unexpected(std::move(e)); };
  switch (i) {
    case 0: {
      auto r = readers::u32()(v);
      if (!r) return fail(r.error());
      out.instance = r->get<std::uint32_t>();
      return {};
    }
    case 1: {
      auto r = readers::u64()(v);
      if (!r) return fail(r.error());
      out.channel = ChannelId{r->get<std::uint64_t>()};
      return {};
    }
    case 2: {
      auto r = read_voice_mode(v);
      if (!r) return fail(r.error());
      out.mode = *r;
      return {};
    }
    case 3: {
      auto r = read_f32(v);
      if (!r) return fail(r.error());
      out.threshold = *r;
      return {};
    }
    // The four flags share one reader and the index then picks the field, for example 8 writes
    // muted.
    case 4:
    case 5:
    case 8:
    case 9: {
      auto r = read_bool(v);
      if (!r) return fail(r.error());
      (i == 4 ? out.noise_suppression : i == 5 ? out.auto_gain : i == 8 ? out.muted : out.deafened) = *r;
      return {};
    }
    // Only indices 6 and 7, input and output, get here; both may be null.
    default: {
      auto r = read_opt_text(v);
      if (!r) return fail(r.error());
      (i == 6 ? out.input : out.output) = std::move(*r);
      return {};
    }
  }
}

// Indices 4 to 7 are noiseSuppression, autoGain, input and output. Left out of the object form,
// they keep the JoinArgs defaults: true, true and no device name.
bool join_member_optional(std::size_t i) { return i >= 4 && i <= 7; }

// ---------------------------------------------------------------- the screen share's way in

class SessionVideoQueue final : public VideoFrameQueue {
 public:
  explicit SessionVideoQueue(VoiceCommandSender sender) : sender_(std::move(sender)) {}
  bool push(capture::VideoFrame frame, capture::VideoSource source) override {
    // True does not mean the frame will be sent: a full video backlog drops its oldest frame and
    // still reports true. False means the session's receiver is gone.
    return sender_.push(voice_command::VideoFrame{source, std::move(frame)});
  }

 private:
  // A strong sender: while this queue object lives, the session's command queue does not count as
  // closed, even after the slot is emptied.
  VoiceCommandSender sender_;
};

// Looks up the session on each request instead of holding one, so a single registered link serves
// every later session.
class SessionScreenLink final : public ScreenVoiceLink {
 public:
  explicit SessionScreenLink(App& app) : app_(app) {}
  std::shared_ptr<VideoFrameQueue> session_queue() override {
    auto sender = running_session_sender(app_);
    // The slot can still hold a session whose receiver is already gone, because the task frees the
    // slot only after its teardown. Such a session counts as none.
    if (!sender || !sender->receiver_alive()) return nullptr;
    return std::make_shared<SessionVideoQueue>(std::move(*sender));
  }
  void send_video(const std::function<std::vector<std::uint8_t>()>& build) override {
    send_on_video_channel(*video_channel_slot(app_), build);
  }

 private:
  App& app_;
};

// Looking up and registering must be one step, or two joins could both register a link. The join
// calls this after giving up session_lock, hence a mutex of its own.
void ensure_screen_link(App& app) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (app.states().try_get<ScreenVoiceLink>()) return;
  app.states().manage<ScreenVoiceLink>(std::make_shared<SessionScreenLink>(app));
}

// ---------------------------------------------------------------- the session task

std::string optional_text_diagnostic(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}

Task<void> voice_session_task(App& app, std::unique_ptr<VoiceSessionState> state, VoiceCommandReceiver commands,
                              media::FrameReceiver frames, std::unique_ptr<media::AudioEngine> engine,
                              std::shared_ptr<SessionDone> done) {
  // Copied out now because the state is destroyed before the slot is released and the end is
  // reported.
  const InstanceId instance = state->instance;
  const std::uint64_t generation = state->generation;
  auto run = run_voice_session(*state, std::move(commands), std::move(frames));
  SessionEnd end = co_await std::move(run);
  // The state holds the playback taken from the engine, so it goes before the engine does.
  state.reset();
  engine.reset();  // waits for the audio thread and the frame pump
  // Set only after the engine is gone, since end_voice_session relies on it to know that the audio
  // has stopped.
  done->set();
  // The join that replaced this session has already emptied the slot. Reporting an end here could
  // reach the front end after the new session's first status.
  if (end.kind == SessionEnd::Kind::Replaced) co_return;
  auto release = release_session_slot(app, generation);
  co_await std::move(release);
  if (end.error) log_warn(kTarget, "Voice-Sitzung beendet: " + ui_error_debug(*end.error));
  emit_voice_state(app, instance, nullptr, end.error ? &*end.error : nullptr);
}

// ---------------------------------------------------------------- commands

Task<CommandResult> voice_join(Invocation& call) {
  App& app = call.app;
  // The reader bound at dispatch only checks and passes the raw JSON on, so the arguments are
  // parsed again here.
  auto read = read_join_args(call.value("args"));
  if (!read) co_return unexpected(ui_error(UiErrorCode::InvalidInput, read.error()));
  JoinArgs args = std::move(*read);
  auto& voice = voice_manager_of(app);

  // The map holds weak pointers; an entry whose owner has ended locks to null and counts as not
  // connected, just like a missing one.
  std::shared_ptr<gateway::OutgoingSender> gateway_sender;
  {
    std::lock_guard lock(voice.gateways_mu);
    if (auto it = voice.gateways.find(args.instance); it != voice.gateways.end()) gateway_sender = it->second.lock();
  }
  if (!gateway_sender) co_return unexpected(ui_error(UiErrorCode::NotConnected));
  // Taking a shared pointer lets entries_mu go before the community's own mutex is locked, so the
  // two are not nested.
  std::shared_ptr<CommunitySlot> community;
  {
    auto& reg = instances_of(app);
    std::lock_guard lock(reg.entries_mu);
    if (Instance* e = reg.find(args.instance)) community = e->community;
  }
  if (!community) co_return unexpected(ui_error(UiErrorCode::NotConnected));
  UserId me;
  {
    std::lock_guard lock(community->mu);
    if (!community->state) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    me = community->state->me;
  }

  // Comes after the checks, so a join refused for bad arguments or a missing connection leaves a
  // microphone test and the running session alone.
  stop_mic_test(app);

  // Held across the engine start. An early return frees it through the guard, and waiting commands
  // then find an empty slot and fail with NoVoiceSession.
  AsyncMutex::Guard guard = co_await voice.session_lock.lock();
  {
    // Declared before the lock and so destroyed after it: if this was the last sender, closing the
    // queue calls the receiver's wake function without slot_mu held.
    std::optional<ActiveSession> replaced;
    std::lock_guard lock(voice.slot_mu);
    replaced = std::exchange(voice.session, std::nullopt);
    if (replaced) replaced->commands.push(voice_command::Replaced{});
  }
  // fetch_add returns the old value, so the first session gets 0 and the next 1. A join whose
  // engine fails uses up its number too.
  const std::uint64_t generation = voice.next_generation.fetch_add(1);
  auto [frame_tx, frame_rx] = media::make_frame_channel();
  log_debug(kTarget, "Voice: Kanal " + std::to_string(args.channel.value) + " betreten (Modus " +
                         (args.mode == VoiceMode::PushToTalk ? "PushToTalk" : "VoiceActivity") + ", Eingabe " +
                         optional_text_diagnostic(args.input) + ", Ausgabe " +
                         optional_text_diagnostic(args.output) + ")");

  // The engine waits for both devices; that wait holds a blocking thread,
  // not one of the task pool's.
  // A failure of the audio thread ends the session with its text.
  auto [command_tx, command_rx] = make_voice_command_queue();
  // The callback gets a weak sender, so the engine does not keep the command queue open; once the
  // strong senders are gone, a failure report is simply dropped.
  media::EngineFailure on_failure = [commands = command_tx.weak()](const std::string& text) {
    commands.push(voice_command::AudioFailed{text});
  };
  auto start = [input = args.input, output = args.output, tx = std::move(frame_tx),
                on_failure = std::move(on_failure)]() mutable {
    return std::optional(
        media::start_audio_engine(media::system_backend(), input, output, std::move(tx), std::move(on_failure)));
  };
  auto starting = run_blocking(TaskRuntime::global(), std::move(start));
  auto started = co_await std::move(starting);
  auto& engine = *started;
  // The old session has already been told to stop, so a failure here leaves no session in the
  // slot.
  if (!engine) {
    log_warn(kTarget, "Voice: Audiogeräte nicht nutzbar: " + engine.error());
    if (engine.error().empty()) co_return unexpected(ui_error(UiErrorCode::AudioDevice));
    co_return unexpected(ui_error(UiErrorCode::AudioDevice, engine.error()));
  }

  auto state = std::make_unique<VoiceSessionState>(args.instance, me, args.channel, generation, Clock::now());
  state->mode = args.mode;
  state->threshold = media::clamp_threshold(args.threshold);
  state->noise_suppression = args.noise_suppression;
  state->auto_gain = args.auto_gain;
  // Deafening implies muting, while the user's own choice is kept apart: muted false with deafened
  // true gives muted true and muted_before_deafen false.
  state->muted = args.muted || args.deafened;
  state->deafened = args.deafened;
  state->muted_before_deafen = args.muted;
  state->gateway = *gateway_sender;
  state->playback = engine->playback();
  const InstanceId instance = args.instance;
  // The sink outlives this coroutine, so it copies the instance; the App it refers to must outlive
  // the session.
  state->status_sink = [&app, instance](const VoiceStatus& status) { emit_voice_state(app, instance, &status, nullptr); };

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  state->keyframe = video_keyframe_callback(app, strand);
  state->video_sink = remote_video_sink(app);
  auto done = std::make_shared<SessionDone>();
  auto task = voice_session_task(app, std::move(state), std::move(command_rx), std::move(frame_rx),
                                 std::make_unique<media::AudioEngine>(std::move(*engine)), done);
  // The task may run, and even end, before the slot is filled below. Releasing the slot needs
  // session_lock, still held here, so it cannot come too early and leave a dead session behind.
  asio::co_spawn(strand, std::move(task), asio::detached);
  {
    std::lock_guard lock(voice.slot_mu);
    voice.session = ActiveSession{std::move(command_tx), generation, instance, std::move(done)};
  }
  guard.release();
  ensure_screen_link(app);
  co_return null_result();
}

Task<CommandResult> push(Invocation& call, VoiceCommand command) {
  auto op = send_voice_command(call.app, std::move(command));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return null_result();
}

// The settings that also steer a microphone test never fail.
Task<CommandResult> push_setting(Invocation& call, VoiceCommand command) {
  auto op = send_voice_command(call.app, std::move(command));
  // Without a session the send fails, but the caller has already passed the value to the
  // microphone test, so the failure is dropped.
  static_cast<void>(co_await std::move(op));
  co_return null_result();
}

Task<CommandResult> voice_leave(Invocation& call) {
  // Runs even when no session exists; the Leave below then returns NoVoiceSession. Success means
  // the command was queued, not that the session has ended.
  stop_screen_share(call.app);
  auto op = push(call, voice_command::Leave{});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_ptt(Invocation& call) {
  auto op = push(call, voice_command::PushToTalk{call.boolean("pressed")});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_mute(Invocation& call) {
  auto op = push(call, voice_command::Mute{call.boolean("muted")});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_deafen(Invocation& call) {
  auto op = push(call, voice_command::Deafen{call.boolean("deafened")});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_mode(Invocation& call) {
  auto mode = read_voice_mode(call.value("mode"));
  if (!mode) co_return unexpected(ui_error(UiErrorCode::InvalidInput, mode.error()));
  auto op = push(call, voice_command::Mode{*mode});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_volumes(Invocation& call) {
  auto volumes = read_voice_volumes(call.value("volumes"));
  if (!volumes) co_return unexpected(ui_error(UiErrorCode::InvalidInput, volumes.error()));
  auto op = push(call, voice_command::Volumes{std::move(*volumes)});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_threshold(Invocation& call) {
  auto threshold = read_f32(call.value("threshold"));
  if (!threshold) co_return unexpected(ui_error(UiErrorCode::InvalidInput, threshold.error()));
  // The microphone test gets the clamped value, the session the raw one, which it clamps itself.
  // Doing this before the push means a join under way does not delay the test.
  mic_test_set_threshold(call.app, media::clamp_threshold(*threshold));
  auto op = push_setting(call, voice_command::Threshold{*threshold});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_noise_suppression(Invocation& call) {
  const bool on = call.boolean("enabled");
  mic_test_set_noise_suppression(call.app, on);
  auto op = push_setting(call, voice_command::NoiseSuppression{on});
  co_return co_await std::move(op);
}

Task<CommandResult> voice_auto_gain(Invocation& call) {
  const bool on = call.boolean("enabled");
  mic_test_set_auto_gain(call.app, on);
  auto op = push_setting(call, voice_command::AutoGain{on});
  co_return co_await std::move(op);
}

// An argument reader over one of the readers below: the dispatcher rejects
// the call with its text.
template <class F>
ArgReader checked(F read) {
  return [read](const Json& v) -> Result<Json, std::string> {
    auto r = read(v);
    if (!r) return unexpected(std::move(r.error()));
    // Passes on the original JSON, not the parsed value, which is why the handlers read it again.
    return v;
  };
}

}  // namespace

bool end_voice_session(App& app, std::chrono::milliseconds limit) {
  stop_mic_test(app);
  auto& voice = voice_manager_of(app);
  std::optional<ActiveSession> session;
  {
    // Takes slot_mu alone, as this plain function cannot await session_lock. The ending task later
    // finds the slot empty and leaves it so.
    std::lock_guard lock(voice.slot_mu);
    session = std::exchange(voice.session, std::nullopt);
  }
  if (!session) return true;
  session->commands.push(voice_command::Leave{});
  // This blocks the calling thread, so the session's task needs another thread to finish on.
  return !session->done || session->done->wait_for(limit);
}

// The object form needs a null value: {"push_to_talk": null} is accepted, while {"push_to_talk":
// 1} or two members fail as an invalid type.
Result<VoiceMode, std::string> read_voice_mode(const Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return unexpected(invalid_type(value, "enum VoiceMode"));
  }
  if (name == "voice_activity") return VoiceMode::VoiceActivity;
  if (name == "push_to_talk") return VoiceMode::PushToTalk;
  return unexpected("unknown variant `" + name + "`, expected one of `voice_activity`, `push_to_talk`");
}

Result<JoinArgs, std::string> read_join_args(const Json& value) {
  JoinArgs out;
  if (value.is_array()) {
    if (value.size() != kJoinKeys.size()) {
      return unexpected("invalid length " + std::to_string(value.size()) + ", expected struct JoinArgs with 10 elements");
    }
    for (std::size_t i = 0; i < kJoinKeys.size(); ++i) {
      if (auto r = read_join_member(i, value[i], out); !r) return unexpected(std::move(r.error()));
    }
    return out;
  }
  if (!value.is_object()) return unexpected(invalid_type(value, "struct JoinArgs"));
  // Walks the known keys rather than the object's, so the error reported is the first in kJoinKeys
  // order, whatever order the caller wrote.
  for (std::size_t i = 0; i < kJoinKeys.size(); ++i) {
    auto it = value.find(kJoinKeys[i]);
    if (it == value.end()) {
      if (join_member_optional(i)) continue;
      return unexpected(std::string("missing field `") + kJoinKeys[i] + "`");
    }
    if (auto r = read_join_member(i, *it, out); !r) return unexpected(std::move(r.error()));
  }
  return out;
}

Result<std::map<UserId, float>, std::string> read_voice_volumes(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::map<UserId, float> out;
  for (const Json& pair : value) {
    if (!pair.is_array()) return unexpected(invalid_type(pair, "a tuple of size 2"));
    if (pair.size() != 2) return unexpected("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    auto user = readers::u64()(pair[0]);
    if (!user) return unexpected(std::move(user.error()));
    auto volume = read_f32(pair[1]);
    if (!volume) return unexpected(std::move(volume.error()));
    // Finiteness is tested first because clamp would turn infinity into 2.0 and let NaN through.
    // So 3.5 becomes 2.0, -1 becomes 0 and NaN becomes 1.0.
    float gain = std::isfinite(*volume) ? std::clamp(*volume, 0.0f, 2.0f) : 1.0f;
    out.insert_or_assign(UserId{user->get<std::uint64_t>()}, gain);
  }
  return out;
}

void register_voice_commands(CommandTable& table) {
  table.bind_reader("voice_join", "args", checked(read_join_args));
  table.bind_reader("voice_mode", "mode", checked(read_voice_mode));
  table.bind_reader("voice_volumes", "volumes", checked(read_voice_volumes));
  // Only checks for a number; the handler narrows it to float. The commands with a boolean
  // argument bind no reader here and fetch it with call.boolean.
  table.bind_reader("voice_threshold", "threshold", readers::number());
  table.bind_async("voice_join", voice_join);
  table.bind_async("voice_leave", voice_leave);
  table.bind_async("voice_ptt", voice_ptt);
  table.bind_async("voice_mute", voice_mute);
  table.bind_async("voice_deafen", voice_deafen);
  table.bind_async("voice_mode", voice_mode);
  table.bind_async("voice_volumes", voice_volumes);
  table.bind_async("voice_threshold", voice_threshold);
  table.bind_async("voice_noise_suppression", voice_noise_suppression);
  table.bind_async("voice_auto_gain", voice_auto_gain);
}

}  // namespace orvanta::client
