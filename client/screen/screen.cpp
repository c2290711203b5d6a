/*
 * Runs at most one stored screen share beside a voice session and answers the page's screen
 * commands. screen_start checks its arguments, starts the capture on a blocking task and then puts
 * the share into the slot of ScreenState, unless a stop came in between. From there encoded frames
 * pass through deliver_screen_frame to the preview and to the session's queue, and a capture that
 * ends by itself is reported once. The state's mutex guards the slot, while the preview flag and
 * the stop counter are atomics.
 */
#include "client/screen/screen.hpp"

#include <array>

#include "capture/capture_error.hpp"
#include "capture/sources.hpp"
#include "capture/thumbnails.hpp"
#include "client/app/blocking_outcome.hpp"
#include "client/app/log.hpp"
#include "client/screen/screen_replies.hpp"
#include "core/desktop_session.hpp"

namespace orvanta::client {

namespace {


UiError capture_error_to_ui_error(const capture::CaptureError& e) {
  // A screen depth the capture cannot read has a text of its own: the user
  // can change it in the system's display settings.
  UiErrorCode code =
      e.kind == capture::CaptureError::Kind::depth ? UiErrorCode::ScreenDepth : UiErrorCode::ScreenCapture;
  std::string text = capture::display_text(e);
  if (text.empty()) return ui_error(code);
  return ui_error(code, std::move(text));
}

// The payload of "orvanta://screen-ended": the error that ended the share,
// none when it ended without one (the source went away).
std::optional<UiError> screen_ended_error(const std::optional<capture::CaptureError>& cause) {
  if (!cause) return std::nullopt;
  return capture_error_to_ui_error(*cause);
}

capture::CaptureStarter capture_starter(App& app) {
  if (auto hooks = app.states().try_get<ScreenCaptureHooks>(); hooks && hooks->starter) {
    return hooks->starter;
  }
  return capture::start_capture;
}

// The reader checks type and range before the value is taken out, so a height of -1 is refused
// with a message instead of being converted.
Result<std::uint32_t, std::string> read_u32_member(const Json& v) {
  auto read = readers::u32()(v);
  if (!read) return unexpected(std::move(read.error()));
  return read->get<std::uint32_t>();
}

ScreenSourceEntry source_entry(const capture::ScreenSource& s) {
  const auto kind = s.id.kind == capture::SourceKind::monitor ? ScreenSourceKind::Monitor : ScreenSourceKind::Window;
  return {capture::format_source_id(s.id), kind, s.name, s.app, s.width, s.height, s.primary};
}

JsonText flag_result(bool value) { return JsonText{value ? "true" : "false"}; }

}  // namespace

// Created on first use. The log sink and report_end are set before the state is handed to the
// application, and the pointer is then fetched again because the local one has been moved away.
// report_end refers to the application, so it must not run after the application is gone.
std::shared_ptr<ScreenState> screen_state(App& app) {
  if (auto s = app.states().try_get<ScreenState>()) return s;
  // The capture's own lines (a share the system ended, a device that failed)
  // go to the program's log; they come from the capture's threads.
  capture::set_log_sink([](LogLevel level, std::string_view text) {
    log(level == LogLevel::warning ? Level::Warn : Level::Info, "orvanta_client_lib::screen", text);
  });
  auto state = std::make_shared<ScreenState>();
  state->report_end = [&app](const std::optional<UiError>& error) { app.events().send<PageEvent::ScreenEnded>(error); };
  app.states().manage<ScreenState>(std::move(state));
  return app.states().get<ScreenState>();
}

// Both forms fill the same four slots in the order width, height, fps, bitrate, so
// [320,180,30,400000] equals the object with those members. Extra object members are ignored,
// whereas an array must have exactly four elements. The frame rate is not limited here.
Result<capture::ScreenOptions, std::string> read_screen_options(const Json& value) {
  static constexpr std::array<const char*, 4> kMembers = {"width", "height", "fps", "bitrate"};
  std::array<std::uint32_t, 4> out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto it = value.find(kMembers[i]);
      if (it == value.end()) return unexpected(std::string("missing field `") + kMembers[i] + "`");
      auto v = read_u32_member(*it);
      if (!v) return unexpected(std::move(v.error()));
      out[i] = *v;
    }
  } else if (value.is_array()) {
    if (value.size() != kMembers.size()) {
      return unexpected("invalid length " + std::to_string(value.size()) +
                        ", expected struct ScreenOptions with 4 elements");
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto v = read_u32_member(value[i]);
      if (!v) return unexpected(std::move(v.error()));
      out[i] = *v;
    }
  } else {
    return unexpected(invalid_type(value, "struct ScreenOptions"));
  }
  return capture::ScreenOptions{out[0], out[1], out[2], out[3]};
}

bool deliver_screen_frame(capture::EncodedFrame&& encoded, std::uint64_t me, ScreenState& state,
                          ScreenVoiceLink& link, VideoFrameQueue& queue) {
  capture::VideoFrame frame = capture::to_video_frame(std::move(encoded));
  // The preview comes first because the push moves the frame away. The builder refers to the local
  // frame, so send_video has to call it before returning. Its outcome does not affect the result,
  // which tells the capture whether to go on.
  if (state.preview.load()) {
    link.send_video(
        [&] { return capture::send_preview_frame(me, capture::VideoSource::screen, frame); });
  }
  return queue.push(std::move(frame), capture::VideoSource::screen);
}

// Counting the stop and emptying the slot happen under the lock that screen_start takes to store
// its share. So either the share is already stored and is taken here, or the start sees the
// changed counter and gives up.
void stop_screen_share(App& app) {
  auto state = screen_state(app);
  state->preview.store(false);
  std::optional<capture::ScreenShare> share;
  {
    std::lock_guard lock(state->mu);
    state->stops.fetch_add(1);
    share = std::move(state->share);
    // A moved-from optional still holds a value, so without the reset the slot would look
    // occupied.
    state->share.reset();
  }
  // Stopping waits for the share's threads, so it happens after the lock is released and other
  // commands need not wait for it.
  if (share) share->stop();
}

bool request_screen_keyframe(App& app) {
  auto state = screen_state(app);
  std::lock_guard lock(state->mu);
  if (!state->share) return false;
  state->share->want_keyframe();
  return true;
}

namespace {

// Checks run in the order source, options, voice session, and no capture is started before they
// have passed. A share that is already running is replaced only after the new one has started, so
// a failed start leaves it and its preview as they were. The answer is true for a stored share and
// false for one given up or cancelled.
Task<CommandResult> screen_start(Invocation& call) {
  App& app = call.app;
  auto source = capture::parse_source_id(call.text("source"));
  if (!source) co_return unexpected(ui_error(UiErrorCode::NotFound));
  auto options = read_screen_options(call.value("options"));
  if (!options) co_return unexpected(ui_error(UiErrorCode::InvalidInput, options.error()));
  std::uint64_t me = call.u64("me");

  auto link = app.states().try_get<ScreenVoiceLink>();
  std::shared_ptr<VideoFrameQueue> queue;
  // This queue stays with the share for its whole life; once push answers false, the share ends
  // instead of moving to a newer session.
  if (link) queue = link->session_queue();
  if (!queue) co_return unexpected(ui_error(UiErrorCode::NoVoiceSession));

  auto state = screen_state(app);
  // Taken before the capture starts. If it reads 4 here and a stop raises it to 5 meanwhile, the
  // comparison below fails and the new share is dropped.
  std::uint64_t stops_before = state->stops.load();
  capture::ScreenOptions opts = *options;
  opts.fps = capture::clamp_fps(opts.fps);

  // Frames and the end count only once the share is in its slot: a stop that
  // comes while the capture starts keeps every frame from leaving, and a
  // share that ended before it was stored reports when it is stored.
  struct Admission {
    std::atomic<bool> admitted{false};
    std::atomic<bool> reported{false};
    std::mutex mu;
    std::optional<capture::CaptureError> cause;  // guarded by mu
  };
  auto admission = std::make_shared<Admission>();
  // The share lives in the state's slot, so its callbacks hold the state
  // weakly: a strong hold would keep the state, and the share with it, alive
  // for ever.
  std::weak_ptr<ScreenState> weak_state = state;
  capture::EncodedFrameCallback on_frame = [weak_state, link, queue, me,
                                            admission](capture::EncodedFrame&& f) {
    // True keeps the capture running although the frame is dropped; false would end the share.
    if (!admission->admitted.load()) return true;
    auto s = weak_state.lock();
    return s && deliver_screen_frame(std::move(f), me, *s, *link, *queue);
  };
  auto report_end = [weak_state, admission] {
    auto s = weak_state.lock();
    // The exchange comes last, so the report is marked as made only when there is a state to
    // receive it.
    if (!s || !s->report_end || admission->reported.exchange(true)) return;
    std::optional<UiError> error;
    {
      std::lock_guard lock(admission->mu);
      error = screen_ended_error(admission->cause);
    }
    s->report_end(error);
  };
  // The cause is stored before the flag is read, so whichever side reports finds it. Before
  // admission nothing is sent, and the start reports after it has stored the share.
  capture::EndCallback on_end = [admission, report_end](const std::optional<capture::CaptureError>& cause) {
    {
      std::lock_guard lock(admission->mu);
      admission->cause = cause;
    }
    if (admission->admitted.load()) report_end();
  };
  auto encoder = std::make_unique<capture::ScreenEncoder>(opts.fps, opts.bitrate);
  auto starter = capture_starter(app);

  // Awaited through named values: GCC 12 mishandles temporaries made inside
  // a co_await's argument list.
  auto work = [source = *source, opts, encoder = std::move(encoder), on_frame, on_end,
               starter]() mutable {
    return capture::start_share(source, opts, std::move(encoder), std::move(on_frame),
                                std::move(on_end), starter);
  };
  auto outcome = blocking_outcome(TaskRuntime::global(), "screen_start", std::move(work));
  auto started = co_await std::move(outcome);
  if (!started) co_return unexpected(ui_error(UiErrorCode::ScreenCapture, started.error()));
  if (!*started) {
    const auto& e = started->error();
    if (e.kind == capture::CaptureError::Kind::source_not_found) {
      co_return unexpected(ui_error(UiErrorCode::NotFound));
    }
    if (e.kind == capture::CaptureError::Kind::cancelled) co_return flag_result(false);
    co_return unexpected(capture_error_to_ui_error(e));
  }

  capture::ScreenShare share = std::move(**started);
  std::optional<capture::ScreenShare> replaced;
  bool ended_while_starting = false;
  {
    std::lock_guard lock(state->mu);
    if (state->stops.load() != stops_before) {
      // The user pressed stop while this share was starting.
      share.stop();
      co_return flag_result(false);
    }
    // Switched off only once the new share is certain, since a failed start has to leave the
    // running share's preview on.
    state->preview.store(false);
    // Admission comes before the look at ended(). A capture that ends after this line reports
    // through its callback, and one that ended earlier is reported below.
    admission->admitted.store(true);
    ended_while_starting = share.ended();
    // Frames encoded before admission were dropped, possibly the first keyframe among them, and a
    // decoder can only begin at one.
    share.want_keyframe();
    replaced = std::move(state->share);
    state->share = std::move(share);
  }
  if (replaced) replaced->stop();
  if (ended_while_starting) report_end();
  co_return flag_result(true);
}

}  // namespace

void register_screen_commands(CommandTable& table) {
  // A refused value is answered as an argument error before the command runs. An accepted one is
  // passed on unchanged, so the commands read it again themselves.
  ArgReader options_reader = [](const Json& v) -> Result<Json, std::string> {
    auto read = read_screen_options(v);
    if (!read) return unexpected(std::move(read.error()));
    return v;
  };
  table.bind_reader("screen_start", "options", options_reader);
  table.bind_reader("screen_update", "options", options_reader);

  table.bind_async("screen_native", [](Invocation&) -> Task<CommandResult> {
    auto outcome = blocking_outcome(TaskRuntime::global(), "screen_native", [] { return capture::native_capture(); });
    auto asked = co_await std::move(outcome);
    const auto native = asked ? *asked : capture::NativeCapture::none;
    // Portal: the system's own dialog chooses the source, so the page
    // offers only the kind, with neither a list nor thumbnails.
    std::optional<NativeCapture> answer;
    if (native == capture::NativeCapture::picker) answer = NativeCapture::Picker;
    if (native == capture::NativeCapture::portal) answer = NativeCapture::Portal;
    co_return written_result(answer);
  });

  table.bind_async("screen_sources", [](Invocation&) -> Task<CommandResult> {
    auto outcome =
        blocking_outcome(TaskRuntime::global(), "screen_sources", [] { return capture::list_screen_sources(); });
    auto listed = co_await std::move(outcome);
    if (!listed) co_return unexpected(ui_error(UiErrorCode::ScreenCapture, listed.error()));
    if (!*listed) co_return unexpected(capture_error_to_ui_error(listed->error()));
    std::vector<ScreenSourceEntry> out;
    for (const auto& s : **listed) out.push_back(source_entry(s));
    co_return written_result(out);
  });

  table.bind_async("screen_thumbnails", [](Invocation& call) -> Task<CommandResult> {
    std::vector<std::string> ids;
    for (const auto& v : call.value("ids")) {
      if (v.is_string()) {
        ids.push_back(v.get<std::string>());
      } else {
        // A value that is no string becomes an empty id, so that the answers keep the positions of
        // the ids.
        ids.emplace_back();
      }
    }
    auto starter = capture_starter(call.app);
    std::vector<std::optional<std::string>> thumbs(ids.size());
    // A capture under Wayland opens the system's dialog: no thumbnails there.
    if (desktop_session() == DesktopSession::wayland) co_return written_result(thumbs);
    auto outcome = blocking_outcome(TaskRuntime::global(), "screen_thumbnails",
                                    [ids, starter] { return capture::capture_thumbnails(ids, starter); });
    auto taken = co_await std::move(outcome);
    // Without an outcome every entry stays null.
    if (taken) thumbs = std::move(*taken);
    co_return written_result(thumbs);
  });

  table.bind_async("screen_start", screen_start);

  table.bind_async("screen_stop", [](Invocation& call) -> Task<CommandResult> {
    stop_screen_share(call.app);
    co_return null_result();
  });

  table.bind_sync("screen_update", [](Invocation& call) -> CommandResult {
    auto options = read_screen_options(call.value("options"));
    if (!options) return unexpected(ui_error(UiErrorCode::InvalidInput, options.error()));
    std::uint32_t fps = capture::clamp_fps(options->fps);
    auto encoder = std::make_unique<capture::ScreenEncoder>(fps, options->bitrate);
    auto state = screen_state(call.app);
    std::lock_guard lock(state->mu);
    if (state->share) state->share->update(*options, std::move(encoder));
    return null_result();
  });

  table.bind_sync("screen_preview", [](Invocation& call) -> CommandResult {
    bool on = call.boolean("on");
    auto state = screen_state(call.app);
    // The flag is set before the keyframe is asked for, so that this keyframe already goes to the
    // preview, where decoding can begin with it.
    state->preview.store(on);
    if (on) {
      std::lock_guard lock(state->mu);
      if (state->share) state->share->want_keyframe();
    }
    return null_result();
  });
}

}  // namespace orvanta::client
