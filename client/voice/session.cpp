/*
 * Drives one voice session as a single coroutine that repeats one small step: take the most urgent
 * ready source, handle it, report a changed status, start again from the top. Commands and gateway
 * events change the shared state; once they have supplied the relay's details, the media link is
 * opened, and from then on captured frames go out and received datagrams come in through two
 * queues. Those queues, the command queue and the frame queue wake the loop when it sleeps. Join
 * comes first and leave last, and the socket is closed only after the leave had its chance.
 */
#include "client/voice/session.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/voice/events.hpp"
#include "client/voice/link.hpp"
#include "media/media_error.hpp"

namespace orvanta::client {

namespace asio = boost::asio;
namespace cm = gateway::client_message;

namespace {

constexpr std::string_view kTarget = log_target::kVoice;
// How long the end of a session waits for its leave to be written out.
constexpr std::chrono::milliseconds kLeaveWriteLimit{1000};

// Lets the session sleep until a queue has work or its next timer is due.
// Pushes from any thread call `notify`; the timer is only touched on the
// session's executor.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  explicit LoopWake(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  // Only the first call since the flag was last cleared posts a cancel, so a burst of pushes costs
  // one post. The posted handler holds a shared pointer, which keeps the timer alive until it has
  // run.
  void notify() {
    if (pending_.exchange(true)) return;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // A notify that came before the wait is consumed here and the wait is skipped, so its wake is
  // not lost. Its posted cancel may then end a later wait early; that is harmless because the
  // caller polls its sources again after each return.
  Task<void> wait_until(Clock::time_point at) {
    if (pending_.exchange(false)) co_return;
    timer_.expires_at(at);
    auto wait = timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // The tuple form turns a cancelled wait into a plain result instead of an exception, so a wake
    // and an expiry continue the same way.
    co_await std::move(wait);
    pending_.store(false);
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

// The callback holds the wake weakly: a queue end that outlives the session does not keep it
// alive, and calling the callback then does nothing.
std::function<void()> wake_function(const std::shared_ptr<LoopWake>& wake) {
  return [weak = std::weak_ptr<LoopWake>(wake)] {
    if (auto w = weak.lock()) w->notify();
  };
}

media::GateKind gate_kind(VoiceMode mode) {
  return mode == VoiceMode::PushToTalk ? media::GateKind::push_to_talk : media::GateKind::level;
}

bool in_group(const VoiceSessionState& s) { return s.group && s.group->group.has_value(); }

void close_link(VoiceMedia& m) {
  // The flag is set before the close, because closing makes the pending receive fail and
  // receive_failure must not take that for a lost relay.
  if (m.receive_task) m.receive_task->aborted = true;
  if (m.socket) {
    boost::system::error_code ignored;
    m.socket->close(ignored);
  }
}

class SessionLoop {
 public:
  SessionLoop(VoiceSessionState& state, VoiceCommandReceiver commands, media::FrameReceiver frames,
              asio::any_io_executor ex)
      : s_(state), commands_(std::move(commands)), frames_(std::move(frames)), ex_(ex),
        wake_(std::make_shared<LoopWake>(ex)) {
    // Audio has a queue and a limit of its own, so a flood of other datagrams cannot use up its
    // room and pass can serve it first.
    auto [audio_tx, audio_rx] = make_queue<Datagram>(kMaxQueuedDatagrams);
    auto [other_tx, other_rx] = make_queue<Datagram>(kMaxQueuedDatagrams);
    audio_tx_ = std::move(audio_tx);
    audio_rx_ = std::move(audio_rx);
    other_tx_ = std::move(other_tx);
    other_rx_ = std::move(other_rx);
    commands_.set_wake(wake_function(wake_));
    frames_.set_wake(wake_function(wake_));
    audio_rx_.set_wake(wake_function(wake_));
    other_rx_.set_wake(wake_function(wake_));
  }

  Task<SessionEnd> run() {
    s_.joined_channel = s_.channel;
    const Clock::time_point start = Clock::now();
    // Every timer starts out due, so the first passes run each tick once without waiting a period.
    playback_due_ = video_due_ = ping_due_ = stats_due_ = start;
    drop_signalling(s_);
    s_.joined_channel = s_.channel;
    s_.last_sent.muted = s_.muted;
    s_.last_sent.deafened = s_.deafened;
    {
      // The join carries the same mute and deafen values just stored in last_sent, which therefore
      // matches what the server is told.
      gateway::ClientMessage join = cm::JoinVoice{s_.channel, s_.muted, s_.deafened};
      auto op = send_gateway_message(s_.gateway, std::move(join));
      auto sent = co_await std::move(op);
      if (!sent) {
        SessionEnd end = SessionEnd::failed(gateway_send_failure(sent.error(), UiErrorCode::ConnectionLost));
        co_return co_await finish(std::move(end));
      }
    }
    refresh_session_status(s_);
    for (;;) {
      auto op = pass();
      std::optional<SessionEnd> end = co_await std::move(op);
      if (end) co_return co_await finish(std::move(*end));
    }
  }

 private:
  // Handles the first ready source; waits when none is.
  Task<std::optional<SessionEnd>> pass() {
    // Checked ahead of the timers and queues, so a dead link ends the session even while other
    // work is waiting.
    if (auto failed = receive_failure()) co_return failed;
    const Clock::time_point now = Clock::now();
    std::optional<SessionEnd> end;
    // One branch runs per pass and the chain then starts over, so playback waits for at most one
    // other step. Later branches run only when all earlier ones have nothing to do.
    if (now >= playback_due_) {
      playback_due_ = next_skipping(playback_due_, kPlaybackPeriod, now);
      playback();
    } else if (auto frame = frames_.receive(std::chrono::milliseconds(0))) {
      send_audio(*frame);
    } else if (auto datagram = audio_rx_.try_receive()) {
      handle_media_datagram(s_, *datagram, Clock::now());
    } else if (auto command = commands_.try_receive()) {
      auto op = handle_command(std::move(*command));
      end = co_await std::move(op);
    } else if (commands_.closed()) {
      end = SessionEnd::normal();
    } else if (now >= video_due_) {
      // The timer moves on even without a socket; left in the past, it would be chosen again in
      // each pass and the loop would never sleep.
      video_due_ = next_skipping(video_due_, kVideoPeriod, now);
      if (s_.media.socket) send_datagrams(video_tick(s_.media.video_pacer, s_.media.video_streams, now));
    } else if (auto datagram = other_rx_.try_receive()) {
      handle_media_datagram(s_, *datagram, Clock::now());
    } else if (now >= ping_due_) {
      // Unlike the playback and video timers this one does not skip: after a delay of 5 s, the
      // missed ticks run one after another in successive passes.
      ping_due_ += kPingPeriod;
      if (s_.media.socket) ping_tick(s_.media.ping, now, datagram_send(), s_.media.counters);
    } else if (now >= stats_due_) {
      stats_due_ += kStatsPeriod;
      s_.media.counters.dropped_datagrams = audio_rx_.dropped() + other_rx_.dropped();
      if (s_.media.socket) {
        media::AudioEncoder* encoder = s_.media.pipeline ? &s_.media.pipeline->encoder() : nullptr;
        statistics_tick(s_.media.stats, s_.media.counters, max_jitter_seconds(s_.media.streams), encoder, now);
      }
    } else {
      auto wait = wake_->wait_until(std::min({playback_due_, video_due_, ping_due_, stats_due_}));
      co_await std::move(wait);
      // Nothing was handled, so the status is not refreshed; the next pass finds out what ended
      // the wait.
      co_return std::nullopt;
    }
    if (!end) refresh_session_status(s_);
    co_return end;
  }

  // The receive task ended by itself: the relay can no longer be heard.
  std::optional<SessionEnd> receive_failure() {
    const auto& task = s_.media.receive_task;
    // Only an end with an error text that the session did not cause counts. Dropping the task
    // state below makes it count once.
    if (!task || !task->ended || task->aborted || !task->failure) return std::nullopt;
    std::string text = *task->failure;
    s_.media.receive_task.reset();
    log_warn(kTarget, "Voice: Empfang vom Medienserver beendet: " + text);
    return SessionEnd::failed(voice_error_to_ui_error(VoiceSessionError::transport(std::move(text))));
  }

  // The returned function shares ownership of the socket but does not check it: callers make sure
  // that the link is open. It returns false when the system refuses the datagram, for instance on
  // a full send buffer.
  DatagramSend datagram_send() {
    return [socket = s_.media.socket](std::span<const std::uint8_t> bytes) {
      boost::system::error_code ec;
      socket->send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
      return !ec;
    };
  }

  void send_datagrams(const std::vector<Datagram>& datagrams) {
    DatagramSend send = datagram_send();
    for (const auto& d : datagrams) {
      if (send(d)) s_.media.counters.sent_bytes += d.size();
    }
  }

  void playback() {
    if (!s_.playback) return;
    PlaybackSettings settings{s_.volumes, s_.deafened};
    playback_tick(s_.media.streams, s_.media.mix, settings, *s_.playback, s_.media.counters);
  }

  // Frames before the link, the pipeline and the group all exist are
  // dropped.
  void send_audio(const media::Frame& frame) {
    VoiceMedia& m = s_.media;
    if (!m.socket || !m.pipeline || !in_group(s_)) return;
    CaptureState capture{s_.muted, s_.push_to_talk};
    auto sent = m.pipeline->send_frame(frame, capture, s_.group->keys, datagram_send(), m.counters);
    // When sending fails, the transmitting flag keeps its last value.
    if (sent) m.transmitting = *sent;
  }

  // Returns nothing when the message was accepted, so the loop goes on, or the failed end that the
  // caller must pass up.
  Task<std::optional<SessionEnd>> send(gateway::ClientMessage message) {
    auto op = send_gateway_message(s_.gateway, std::move(message));
    auto sent = co_await std::move(op);
    if (!sent) co_return SessionEnd::failed(gateway_send_failure(sent.error()));
    co_return std::nullopt;
  }

  Task<std::optional<SessionEnd>> send_state() {
    auto op = send_voice_state(s_);
    auto sent = co_await std::move(op);
    if (!sent) co_return SessionEnd::failed(std::move(sent).error());
    co_return std::nullopt;
  }

  Task<std::optional<SessionEnd>> handle_command(VoiceCommand command) {
    namespace vc = voice_command;
    if (auto* e = std::get_if<vc::Event>(&command)) {
      auto op = handle_event(e->event);
      co_return co_await std::move(op);
    }
    if (auto* c = std::get_if<vc::PushToTalk>(&command)) {
      s_.push_to_talk = c->pressed;
    } else if (auto* c = std::get_if<vc::Mute>(&command)) {
      // Unmuting while deafened lifts the deafening too, so the user is not left speaking without
      // hearing.
      if (!c->muted && s_.deafened) s_.deafened = false;
      s_.muted = c->muted;
      auto op = send_state();
      co_return co_await std::move(op);
    } else if (auto* c = std::get_if<vc::Deafen>(&command)) {
      // The saved mute is taken only on the change to deafened. Unmuted, deafen, deafen again,
      // undeafen gives saved false, muted true, no new save, muted false; saving on the repeat
      // would leave the user muted.
      if (c->deafened && !s_.deafened) {
        s_.muted_before_deafen = s_.muted;
        s_.muted = true;
      } else if (!c->deafened && s_.deafened) {
        s_.muted = s_.muted_before_deafen;
      }
      s_.deafened = c->deafened;
      auto op = send_state();
      co_return co_await std::move(op);
    } else if (auto* c = std::get_if<vc::Mode>(&command)) {
      s_.mode = c->mode;
      // Without a pipeline the setting is only stored; open_media builds the pipeline from the
      // stored values. The same holds for the other audio settings below.
      if (s_.media.pipeline) {
        s_.media.pipeline->set_threshold(s_.threshold);
        s_.media.pipeline->set_gate(gate_kind(s_.mode));
      }
    } else if (auto* c = std::get_if<vc::Volumes>(&command)) {
      s_.volumes = std::move(c->volumes);
    } else if (auto* c = std::get_if<vc::Threshold>(&command)) {
      s_.threshold = media::clamp_threshold(c->threshold);
      if (s_.media.pipeline) s_.media.pipeline->set_threshold(s_.threshold);
    } else if (auto* c = std::get_if<vc::NoiseSuppression>(&command)) {
      s_.noise_suppression = c->enabled;
      if (s_.media.pipeline) s_.media.pipeline->set_noise_suppression(c->enabled);
    } else if (auto* c = std::get_if<vc::AutoGain>(&command)) {
      s_.auto_gain = c->enabled;
      if (s_.media.pipeline) s_.media.pipeline->set_auto_gain(c->enabled);
    } else if (auto* c = std::get_if<vc::VideoSources>(&command)) {
      s_.screen = c->screen;
      s_.camera = c->camera;
      // Before the relay's details are known there is no participant number for the senders;
      // open_media then sets them up from the stored flags.
      if (s_.sfu) sync_video_senders(s_.media.video_senders, s_.screen, s_.camera, s_.sfu->participant, s_.keyframe);
      s_.last_sent.stream = c->screen;
      s_.last_sent.video = c->camera;
      gateway::ClientMessage update =
          cm::UpdateVoiceState{s_.last_sent.muted, s_.last_sent.deafened, c->screen, c->camera};
      auto op = send(std::move(update));
      co_return co_await std::move(op);
    } else if (auto* c = std::get_if<vc::VideoFrame>(&command)) {
      recover_shed_video();
      e2ee::voice::VoiceGroupSession* group = in_group(s_) ? &*s_.group : nullptr;
      send_video_frame(s_.media.video_senders, s_.media.video_pacer, group, c->source, c->frame, s_.keyframe);
    } else if (auto* c = std::get_if<vc::WatchVideo>(&command)) {
      auto key = std::make_pair(c->user, c->source);
      // Changed only when the set really changed, so watching the same source twice, or stopping
      // one not watched, sends nothing. Without a link the wish is just kept, and open_media sends
      // it later.
      bool changed = c->watching ? s_.watched.insert(key).second : s_.watched.erase(key) > 0;
      if (changed && s_.media.socket) {
        gateway::ClientMessage watch = cm::WatchVideo{c->user, c->source, c->watching};
        auto op = send(std::move(watch));
        co_return co_await std::move(op);
      }
    } else if (std::holds_alternative<vc::Leave>(command)) {
      co_return SessionEnd::normal();
    } else if (std::holds_alternative<vc::Replaced>(command)) {
      co_return SessionEnd::replaced();
    } else if (std::holds_alternative<vc::ConnectionLost>(command)) {
      co_return SessionEnd::failed(ui_error(UiErrorCode::ConnectionLost));
    } else if (auto* c = std::get_if<vc::AudioFailed>(&command)) {
      co_return SessionEnd::failed(ui_error(UiErrorCode::AudioDevice, c->text));
    }
    co_return std::nullopt;
  }

  // Frames the command queue shed leave a gap that the peers cannot decode
  // past: a keyframe from every sending source closes it.
  void recover_shed_video() {
    // The queue's count is a running total: with 3 seen and 5 now, 2 are added. The seen value is
    // updated before the callback check, so losses are counted even when no keyframe can be
    // requested.
    const std::uint64_t shed = commands_.dropped();
    if (shed == shed_seen_) return;
    s_.media.counters.shed_video_frames += shed - shed_seen_;
    shed_seen_ = shed;
    if (!s_.keyframe) return;
    for (const auto& [source, sender] : s_.media.video_senders) s_.keyframe(source);
  }

  Task<std::optional<SessionEnd>> handle_event(const VoiceEvent& event) {
    auto handled = handle_voice_event(s_, event);
    if (!handled) co_return SessionEnd::failed(voice_error_to_ui_error(handled.error()));
    // The move comes before the replies are sent and drops the old socket, so the check at the end
    // of this method can open a link for the new channel.
    if (handled->moved) move_voice_channel(s_, *s_.joined_channel, Clock::now());
    for (auto& message : handled->messages) {
      auto op = send(std::move(message));
      if (auto end = co_await std::move(op)) co_return end;
    }
    if (const auto* request = std::get_if<voice_event::KeyframeRequest>(&event); request && s_.keyframe) {
      s_.keyframe(request->source == VideoSource::Camera ? capture::VideoSource::camera : capture::VideoSource::screen);
    }
    if (s_.sfu && !s_.media.socket) {
      auto op = open_media();
      co_return co_await std::move(op);
    }
    co_return std::nullopt;
  }

  Task<std::optional<SessionEnd>> open_media() {
    // A copy, so that address, ticket and participant stay the same across the suspensions below.
    const SfuInfo info = *s_.sfu;
    auto op = open_media_link(info.sfu, info.ticket, info.participant);
    auto link = co_await std::move(op);
    if (!link) {
      const MediaLinkError& e = link.error();
      VoiceSessionError error = e.kind == MediaLinkError::Kind::Transport ? VoiceSessionError::transport(e.detail)
                                                                          : VoiceSessionError::unexpected_reply();
      co_return SessionEnd::failed(voice_error_to_ui_error(error));
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(std::move(*link));
    boost::system::error_code ignored;
    // A full send buffer loses the datagram instead of holding up the loop.
    socket->non_blocking(true, ignored);
    auto task = std::make_shared<ReceiveTaskState>();
    asio::co_spawn(ex_, udp_receive_task(socket, audio_tx_, other_tx_, task, wake_function(wake_)),
                   asio::detached);
    // Stored before the pipeline is created: if that fails, finish closes the socket through these
    // fields, which also ends the receive task.
    s_.media.socket = socket;
    s_.media.receive_task = task;

    media::SendSettings settings{gate_kind(s_.mode), s_.threshold, s_.noise_suppression, s_.auto_gain};
    auto pipeline = AudioPipeline::create(info.participant, settings);
    if (!pipeline) {
      co_return SessionEnd::failed(ui_error(UiErrorCode::VoiceFailed, media::display_media_error(pipeline.error())));
    }
    s_.media.pipeline.reset();
    s_.media.pipeline.emplace(std::move(*pipeline));
    sync_video_senders(s_.media.video_senders, s_.screen, s_.camera, info.participant, s_.keyframe);

    // Sending suspends this coroutine, so the loop walks a copy and holds no iterator into the set
    // meanwhile.
    std::vector<std::pair<UserId, VideoSource>> watched(s_.watched.begin(), s_.watched.end());
    for (const auto& [user, source] : watched) {
      gateway::ClientMessage watch = cm::WatchVideo{user, source, true};
      auto sent = send(std::move(watch));
      if (auto end = co_await std::move(sent)) co_return end;
    }
    co_return std::nullopt;
  }

  // Each end of the session passes through here, including a failed join. A replaced session sends
  // no leave and only closes its link.
  Task<SessionEnd> finish(SessionEnd end) {
    if (end.kind != SessionEnd::Kind::Replaced) {
      drop_signalling(s_);
      s_.last_sent.stream = false;
      s_.last_sent.video = false;
      gateway::ClientMessage leave = cm::LeaveVoice{};
      // The session ends whether or not the leave still reaches the server,
      // but gives it a moment to be written: when the program is ending, the
      // connection goes right after this.
      auto op = send_gateway_message(s_.gateway, std::move(leave));
      auto sent = co_await std::move(op);
      if (sent) {
        auto written = s_.gateway.flushed(kLeaveWriteLimit);
        static_cast<void>(co_await std::move(written));
      }
    }
    close_link(s_.media);
    co_return end;
  }

  // Held by reference, so the state must outlive the session's task.
  VoiceSessionState& s_;
  VoiceCommandReceiver commands_;
  media::FrameReceiver frames_;
  asio::any_io_executor ex_;
  std::shared_ptr<LoopWake> wake_;
  DatagramSender audio_tx_, other_tx_;
  DatagramReceiver audio_rx_, other_rx_;
  Clock::time_point playback_due_, video_due_, ping_due_, stats_due_;
  std::uint64_t shed_seen_ = 0;
};

// The loop lives in this function's frame, which is of this file alone.
Task<SessionEnd> run_session_loop(VoiceSessionState& state, VoiceCommandReceiver commands,
                                  media::FrameReceiver frames) {
  auto ex = co_await asio::this_coro::executor;
  SessionLoop loop(state, std::move(commands), std::move(frames), ex);
  auto op = loop.run();
  co_return co_await std::move(op);
}

}  // namespace

Clock::time_point next_skipping(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  Clock::time_point next = due + period;
  // With due 100, period 5 and now 112, next is 105, then (7 / 5 + 1) * 5 = 10 is added, giving
  // 115. A tick exactly at now counts as missed: now 105 gives 110.
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

VoiceStatus session_status(const VoiceSessionState& s) {
  VoiceStatus status;
  status.instance = s.instance;
  status.channel = s.channel;
  // Connected needs both the open link and membership in the voice group, since captured audio is
  // dropped until both exist.
  status.connected = s.media.socket != nullptr && in_group(s);
  status.mode = s.mode;
  status.muted = s.muted;
  status.deafened = s.deafened;
  status.speaking = s.media.mix.speaking;
  status.transmitting = s.media.transmitting;
  if (in_group(s)) status.group_code = voice_group_code(s.group->group->epoch_authenticator());
  status.rtt_ms = rtt_figure(s.media.rtt.samples());
  status.network = s.media.stats.network;
  return status;
}

void refresh_session_status(VoiceSessionState& s) {
  s.status.refresh(session_status(s), [&](const VoiceStatus& status) {
    if (s.status_sink) s.status_sink(status);
  });
}

void move_voice_channel(VoiceSessionState& s, ChannelId to, Clock::time_point now) {
  log_debug(kTarget, "Voice: nach Kanal " + std::to_string(to.value) + " verschoben");
  s.channel = to;
  // Closing must precede the replacement: it marks the old receive task's shared state as aborted,
  // which is out of reach once the media part is new.
  close_link(s.media);
  s.media = VoiceMedia(now);
}

Task<SessionEnd> run_voice_session(VoiceSessionState& state, VoiceCommandReceiver commands,
                                   media::FrameReceiver frames) {
  return run_session_loop(state, std::move(commands), std::move(frames));
}

}  // namespace orvanta::client
