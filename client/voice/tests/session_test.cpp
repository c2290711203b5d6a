// The voice session task on one thread with an in-memory gateway queue: its
// start and every way it ends, the steering commands, the voice events that
// need no relay, and, against a small relay on the loopback interface, the
// opened media link.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/voice/link.hpp"
#include "client/voice/session.hpp"
#include "sdk/gateway/client_message.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {
namespace {

namespace asio = boost::asio;
namespace vc = voice_command;
namespace ve = voice_event;
using namespace std::chrono_literals;

// Runs the voice session coroutine, and a small UDP relay where a link is needed, on one
// io_context that moves only while a test pumps it through until or settle. Tests queue commands
// and events, pump, then read the session's state, statuses, keyframe requests and end result
// directly. No locks are needed because everything runs on the test's thread. Gateway messages are
// drained into a growing list, so expectations cover the full history since the join and not just
// the latest step.
constexpr ChannelId kChannel{5};

// Only the length matters to the tests: 16 bytes go into a Ready that should open a link, 15 into
// one that must fail the session, and 3 into events expected to be ignored.
Bytes ticket(std::size_t n) { return Bytes{std::vector<std::uint8_t>(n, 0x11)}; }

// A relay on 127.0.0.1 that welcomes every hello with `participant` and
// answers pings.
class FakeRelay {
 public:
  // Port 0 lets the system pick a free port. The socket is bound before serve starts, so address()
  // is valid straight after construction. The relay uses the session's io_context and must be
  // declared after the Session, so that its socket is destroyed while that context still exists.
  FakeRelay(asio::io_context& io, std::uint32_t participant)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), participant_(participant) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  std::size_t hellos = 0;
  std::size_t pings = 0;

 private:
  Task<void> serve() {
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
      asio::ip::udp::endpoint from;
      // as_tuple delivers a receive error as a value instead of an exception, so the loop can end
      // quietly. The buffer and the endpoint live in the coroutine frame and stay valid while it
      // is suspended.
      auto receive = socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(receive);
      if (ec) co_return;
      auto packet = parse_media_datagram(ByteView(buf.data(), n));
      if (!packet) continue;
      std::vector<std::uint8_t> reply;
      if (std::holds_alternative<media_packet::Hello>(*packet)) {
        ++hellos;
        // The id comes from the constructor and not from the hello, which lets a test make the
        // relay answer with a participant the session does not expect.
        reply = serialize_media_datagram(media_packet::Welcome{participant_});
      } else if (const auto* ping = std::get_if<media_packet::Ping>(&*packet)) {
        ++pings;
        // Counter and send time go back unchanged, since the session gets its round trip from the
        // pong.
        reply = serialize_media_datagram(media_packet::Pong{ping->counter, ping->sent_micros});
      } else {
        continue;
      }
      // This overload reports a failed send through the error code instead of throwing, which
      // would otherwise end the serving coroutine.
      boost::system::error_code ignored;
      socket_.send_to(asio::buffer(reply), from, 0, ignored);
    }
  }

  asio::ip::udp::socket socket_;
  std::uint32_t participant_;
};

struct Session {
  // Prepares the state and both queues, then spawns the session. Its body first runs when io is
  // pumped, so a test can queue commands before the session has even sent its join.
  explicit Session(bool muted = false, bool deafened = false, bool gateway_open = true)
      : state(3, UserId{42}, kChannel, 0, Clock::now()) {
    // Deafened implies muted, while the memory for undeafening keeps the caller's own choice:
    // Session(false, true) starts muted and deafened but remembers unmuted.
    state.muted = muted || deafened;
    state.deafened = deafened;
    state.muted_before_deafen = muted;
    // If this is skipped the state keeps its default sender, which makes the very first message,
    // the join, fail.
    if (gateway_open) state.gateway = gateway::OutgoingSender(gateway, nullptr);
    state.status_sink = [this](const VoiceStatus& s) { statuses.push_back(s); };
    state.keyframe = [this](capture::VideoSource s) { keyframes.push_back(s); };
    auto [tx, rx] = make_voice_command_queue();
    commands = std::move(tx);
    auto [ftx, frx] = media::make_frame_channel();
    frames = std::move(ftx);
    // The lambda is mutable because it moves the two receivers out of its captures. It also refers
    // to this, so the Session must stay where it is while io runs.
    asio::co_spawn(
        io,
        [this, rx = std::move(rx), frx = std::move(frx)]() mutable -> Task<void> {
          auto run = run_voice_session(state, std::move(rx), std::move(frx));
          // Stays empty while the session runs, so end.has_value() is how tests detect that it has
          // finished.
          end = co_await std::move(run);
        },
        asio::detached);
  }

  // Runs the session until `done` holds (false after 5 s: a guard against a
  // hang, not a measurement).
  bool until(const std::function<bool()>& done) {
    // The condition is checked before io is pumped, so one that already holds returns true without
    // running anything. To observe the effect of a new command, wait for something that is not
    // true yet.
    const auto limit = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() > limit) return false;
      io.run_for(1ms);
    }
    return true;
  }
  // Lets the session serve what is queued: 30 ms of running, then whatever
  // is still ready to run (a busy machine may not have come to it yet).
  void settle() {
    const auto limit = Clock::now() + 30ms;
    while (Clock::now() < limit) io.run_for(1ms);
    // poll runs ready handlers without waiting, and the loop ends once a call finds none. Tests
    // that assert something did not happen depend on this, as they have no event to wait for.
    while (io.poll() > 0) {
    }
  }
  // A failed ASSERT leaves only this helper, so after a refused push the test is marked as failed
  // but carries on.
  void send(VoiceCommand c) { ASSERT_TRUE(commands.push(std::move(c))); }
  void event(VoiceEvent e) { send(vc::Event{std::move(e)}); }

  // The signalling messages the session handed to the gateway so far, as
  // their wire text.
  std::vector<std::string> sent() {
    // The handler runs inside try_receive when a message is waiting. With nothing queued, text
    // stays empty and the loop stops. Earlier messages remain in the list, so repeated calls
    // return a growing history and never lose any.
    for (;;) {
      std::optional<std::string> text;
      gateway->try_receive([&](boost::system::error_code, gateway::ClientMessage m) {
        text = gateway::client_message_json(m);
      });
      if (!text) break;
      messages.push_back(*text);
    }
    return messages;
  }

  // Declared first because the gateway channel's initializer takes its executor, and because
  // members are destroyed in reverse order: io then outlives the channel and the state.
  asio::io_context io;
  std::shared_ptr<gateway::OutgoingChannel> gateway = std::make_shared<gateway::OutgoingChannel>(io.get_executor(), 64);
  VoiceSessionState state;
  VoiceCommandSender commands;
  std::optional<media::FrameSender> frames;
  std::vector<VoiceStatus> statuses;
  std::vector<capture::VideoSource> keyframes;
  std::vector<std::string> messages;
  std::optional<SessionEnd> end;
};

// Messages are compared as exact text, so field order and spacing must match the serializer. This
// is the join of a default Session, neither muted nor deafened.
const std::string kJoin = R"({"op":"join_voice","d":{"channel":5,"self_muted":false,"self_deafened":false}})";
const std::string kLeave = R"({"op":"leave_voice"})";

// An update carries all four flags even when one changed. Announcing only a screen source, for
// example, is update(false, false, true, false).
std::string update(bool muted, bool deafened, bool stream = false, bool video = false) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(R"({"op":"update_voice_state","d":{"self_muted":)") + b(muted) + R"(,"self_deafened":)" +
         b(deafened) + R"(,"self_stream":)" + b(stream) + R"(,"self_video":)" + b(video) + "}}";
}

TEST(VoiceSession, JoinsFirstReportsConnectingAndEndsWithLeaveWhenItsQueueCloses) {
  Session s(/*muted=*/false, /*deafened=*/true);
  ASSERT_TRUE(s.until([&] { return !s.statuses.empty(); }));
  EXPECT_EQ(s.sent(), std::vector<std::string>{R"({"op":"join_voice","d":{"channel":5,"self_muted":true,"self_deafened":true}})"});
  const VoiceStatus& first = s.statuses.front();
  EXPECT_EQ(first.instance, 3u);
  EXPECT_EQ(first.channel, ChannelId{5});
  EXPECT_FALSE(first.connected);
  EXPECT_TRUE(first.muted);
  EXPECT_TRUE(first.deafened);
  EXPECT_FALSE(first.group_code);
  EXPECT_FALSE(first.rtt_ms);
  EXPECT_EQ(first.network, Network{});

  // Nothing visible changes while the ticks run: one report only.
  s.settle();
  EXPECT_EQ(s.statuses.size(), 1u);

  // Assigning an empty sender drops the one the test held, which closes the queue. The session
  // must treat that as a normal leave.
  s.commands = VoiceCommandSender{};
  ASSERT_TRUE(s.until([&] { return s.end.has_value(); }));
  EXPECT_EQ(s.end->kind, SessionEnd::Kind::Normal);
  EXPECT_EQ(s.sent().back(), kLeave);
  EXPECT_FALSE(s.state.joined_channel);
}

TEST(VoiceSession, EveryWayOfEnding) {
  struct Case {
    const char* name;
    VoiceCommand command;
    SessionEnd::Kind kind;
    std::optional<UiError> error;
    bool leave_sent;
  };
  // Replaced is the only case that ends without a leave message. A rejection with an empty reason
  // yields the error without a detail text, while a given reason is passed on.
  const std::vector<Case> cases = {
      {"leave", vc::Leave{}, SessionEnd::Kind::Normal, std::nullopt, true},
      {"replaced", vc::Replaced{}, SessionEnd::Kind::Replaced, std::nullopt, false},
      {"connection lost", vc::ConnectionLost{}, SessionEnd::Kind::Failed, ui_error(UiErrorCode::ConnectionLost), true},
      {"rejected without a reason", vc::Event{ve::Rejected{kChannel, ""}}, SessionEnd::Kind::Failed,
       ui_error(UiErrorCode::VoiceRejected), true},
      {"rejected", vc::Event{ve::Rejected{kChannel, "Kanal voll"}}, SessionEnd::Kind::Failed,
       ui_error(UiErrorCode::VoiceRejected, "Kanal voll"), true},
      {"removed", vc::Event{ve::Removed{kChannel}}, SessionEnd::Kind::Failed, ui_error(UiErrorCode::VoiceRemoved),
       true},
      {"ready with a 15-byte ticket", vc::Event{ve::Ready{kChannel, "127.0.0.1:9", ticket(15), 1, true}},
       SessionEnd::Kind::Failed, ui_error(UiErrorCode::VoiceFailed, "unerwartete Antwort der SFU"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The command is queued before the session has run at all, yet the join is still expected
    // first: the session announces itself before it serves its queue.
    s.send(c.command);
    ASSERT_TRUE(s.until([&] { return s.end.has_value(); }));
    EXPECT_EQ(s.end->kind, c.kind);
    EXPECT_EQ(s.end->error, c.error);
    std::vector<std::string> expected{kJoin};
    if (c.leave_sent) expected.push_back(kLeave);
    EXPECT_EQ(s.sent(), expected);
  }
}

TEST(VoiceSession, AJoinThatCannotBeSentIsALostConnection) {
  Session s(false, false, /*gateway_open=*/false);
  ASSERT_TRUE(s.until([&] { return s.end.has_value(); }));
  EXPECT_EQ(s.end->error,
            ui_error(UiErrorCode::ConnectionLost, "unerwartete Antwort vom Server: Verbindung geschlossen"));
  // The failed join ends the session before its first report, so observers never see a connecting
  // status.
  EXPECT_TRUE(s.statuses.empty());
}

TEST(VoiceSession, AMessageThatCannotBeSentLaterFailsTheSession) {
  Session s;
  // Waiting for the first status ensures the join is already out. Closing the gateway earlier
  // would test a failed join, which ends with ConnectionLost instead of VoiceFailed.
  ASSERT_TRUE(s.until([&] { return !s.statuses.empty(); }));
  s.gateway->close();
  s.send(vc::Mute{true});
  ASSERT_TRUE(s.until([&] { return s.end.has_value(); }));
  EXPECT_EQ(s.end->error, ui_error(UiErrorCode::VoiceFailed, "unerwartete Antwort vom Server: Verbindung geschlossen"));
}

TEST(VoiceSession, MuteAndDeafenRememberTheMutedFlag) {
  struct Step {
    VoiceCommand command;
    bool muted, deafened;
  };
  struct Case {
    const char* name;
    bool start_muted;
    std::vector<Step> steps;
  };
  // In the double deafen case the first Deafen remembers unmuted and sets muted. If the second
  // stored the flag again it would remember true, and undeafening would leave the user muted.
  const std::vector<Case> cases = {
      {"deafen and back restores unmuted", false, {{vc::Deafen{true}, true, true}, {vc::Deafen{false}, false, false}}},
      {"deafen and back keeps muted", true, {{vc::Deafen{true}, true, true}, {vc::Deafen{false}, true, false}}},
      {"deafening twice keeps the first memory",
       false,
       {{vc::Deafen{true}, true, true}, {vc::Deafen{true}, true, true}, {vc::Deafen{false}, false, false}}},
      {"unmuting ends deafening", false, {{vc::Deafen{true}, true, true}, {vc::Mute{false}, false, false}}},
      {"muting while deafened keeps deafened", false, {{vc::Deafen{true}, true, true}, {vc::Mute{true}, true, true}}},
      {"undeafen while not deafened changes nothing", true, {{vc::Deafen{false}, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.start_muted);
    std::vector<std::string> expected{std::string(R"({"op":"join_voice","d":{"channel":5,"self_muted":)") +
                                      (c.start_muted ? "true" : "false") + R"(,"self_deafened":false}})"};
    for (const auto& step : c.steps) {
      s.send(step.command);
      // Each step must produce exactly one more message, even when both flags stay as they were,
      // as in the second Deafen. An extra message would make the equality miss and the wait time
      // out.
      ASSERT_TRUE(s.until([&] { return s.sent().size() == expected.size() + 1; }));
      EXPECT_EQ(s.state.muted, step.muted);
      EXPECT_EQ(s.state.deafened, step.deafened);
      expected.push_back(update(step.muted, step.deafened));
    }
    EXPECT_EQ(s.sent(), expected);
    // The status follows once the command is through.
    EXPECT_TRUE(s.until([&] {
      return s.statuses.back().muted == c.steps.back().muted && s.statuses.back().deafened == c.steps.back().deafened;
    }));
  }
}

TEST(VoiceSession, ThresholdIsClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  // Finite and infinite values are limited to the range from -70 to -10, so -80 becomes -70 and 0
  // becomes -10. NaN compares with nothing and cannot be clamped by order, hence its own expected
  // result of -45.
  const std::vector<std::pair<float, float>> cases = {
      {std::nanf(""), -45.0f}, {-80.0f, -70.0f}, {0.0f, -10.0f}, {-30.0f, -30.0f}, {inf, -10.0f}, {-inf, -70.0f}};
  Session s;
  for (const auto& [given, stored] : cases) {
    s.send(vc::Threshold{given});
    s.settle();
    EXPECT_EQ(s.state.threshold, stored) << given;
  }
}

TEST(VoiceSession, SettingsWithoutALinkOnlyChangeTheState) {
  Session s;
  s.send(vc::PushToTalk{true});
  s.send(vc::Mode{VoiceMode::PushToTalk});
  s.send(vc::NoiseSuppression{false});
  s.send(vc::AutoGain{false});
  s.send(vc::Volumes{{{UserId{7}, 0.5f}}});
  s.send(vc::Volumes{{{UserId{8}, 2.0f}}});
  // The last check is that no message beyond the join went out, which can only be seen after
  // letting the session run for a while.
  s.settle();
  EXPECT_TRUE(s.state.push_to_talk);
  EXPECT_EQ(s.state.mode, VoiceMode::PushToTalk);
  EXPECT_FALSE(s.state.noise_suppression);
  EXPECT_FALSE(s.state.auto_gain);
  EXPECT_EQ(s.state.volumes, (std::map<UserId, float>{{UserId{8}, 2.0f}}));  // the old table is gone
  EXPECT_EQ(s.statuses.back().mode, VoiceMode::PushToTalk);
  EXPECT_EQ(s.sent(), std::vector<std::string>{kJoin});
}

TEST(VoiceSession, WatchedStreamsAreASetAndWaitForTheLink) {
  Session s;
  s.send(vc::WatchVideo{UserId{7}, VideoSource::Screen, true});
  s.send(vc::WatchVideo{UserId{7}, VideoSource::Screen, true});
  s.send(vc::WatchVideo{UserId{9}, VideoSource::Camera, true});
  s.send(vc::WatchVideo{UserId{9}, VideoSource::Camera, false});
  // Stopping a stream that was never watched must be harmless. Of the five commands, the repeated
  // one adds nothing and user 9 is added and removed again, leaving only user 7's screen.
  s.send(vc::WatchVideo{UserId{3}, VideoSource::Camera, false});
  s.settle();
  using Pair = std::pair<UserId, VideoSource>;
  EXPECT_EQ(s.state.watched, (std::set<Pair>{{UserId{7}, VideoSource::Screen}}));
  EXPECT_EQ(s.sent(), std::vector<std::string>{kJoin});
}

TEST(VoiceSession, VideoSourcesBeforeAnyReadyAreAnnouncedOnly) {
  Session s;
  s.send(vc::VideoSources{true, false});
  ASSERT_TRUE(s.until([&] { return s.sent().size() == 2; }));
  EXPECT_EQ(s.sent().back(), update(false, false, true, false));
  EXPECT_TRUE(s.state.last_sent.stream);
  // Without a link no keyframe is requested. Once connected, the same command does ask for one.
  EXPECT_TRUE(s.keyframes.empty());
}

TEST(VoiceSession, EventsOfAnotherChannelAreIgnored) {
  Session s;
  s.event(ve::Ready{ChannelId{6}, "127.0.0.1:9", ticket(16), 1, true});
  s.event(ve::Rejected{ChannelId{6}, "nein"});
  s.event(ve::Removed{ChannelId{6}});
  s.event(ve::Moved{ChannelId{6}, ChannelId{9}});
  s.event(ve::AddMember{kChannel, UserId{8}, ticket(3)});  // no group yet
  s.event(ve::Welcome{kChannel, ticket(3)});              // no pending join
  s.settle();
  // Each check would catch a different event being taken as the session's own: a Rejected or
  // Removed would set the end, a Ready the sfu, and a Moved the joined channel.
  EXPECT_FALSE(s.end);
  EXPECT_FALSE(s.state.sfu);
  EXPECT_EQ(s.state.joined_channel, kChannel);
  EXPECT_EQ(s.sent(), std::vector<std::string>{kJoin});
}

TEST(VoiceSession, AKeyframeRequestPassesWhateverItsChannel) {
  Session s;
  // Channel 99 is not the joined one, yet the request must reach the keyframe callback, with the
  // signalling source translated to the capture source.
  s.event(ve::KeyframeRequest{ChannelId{99}, VideoSource::Camera});
  ASSERT_TRUE(s.until([&] { return !s.keyframes.empty(); }));
  EXPECT_EQ(s.keyframes, std::vector<capture::VideoSource>{capture::VideoSource::camera});
}

TEST(VoiceSession, AMoveRejoinsTheNewChannelWithTheLastSentFlags) {
  Session s;
  s.send(vc::Mute{true});
  s.event(ve::Moved{kChannel, ChannelId{7}});
  // The three messages are the first join, the mute update and the new join, with no leave in
  // between. The mute is queued ahead of the move, so the second join carries self_muted true.
  ASSERT_TRUE(s.until([&] { return s.sent().size() == 3; }));
  EXPECT_EQ(s.sent()[2], R"({"op":"join_voice","d":{"channel":7,"self_muted":true,"self_deafened":false}})");
  EXPECT_EQ(s.state.joined_channel, ChannelId{7});
  ASSERT_TRUE(s.until([&] { return s.statuses.back().channel == ChannelId{7}; }));
  // Events for the old channel are now someone else's.
  s.event(ve::Removed{kChannel});
  s.settle();
  EXPECT_FALSE(s.end);
}

TEST(VoiceSession, AReadyThatCreatesTheGroupOpensTheLinkAndConnects) {
  Session s;
  FakeRelay relay(s.io, 9);
  // Queued as user 7 then user 2, but expected on the wire as 2 then 7: the watched set is ordered
  // by user, and it is sent only once the link is up.
  s.send(vc::WatchVideo{UserId{7}, VideoSource::Camera, true});
  s.send(vc::WatchVideo{UserId{2}, VideoSource::Screen, true});
  s.event(ve::Ready{kChannel, relay.address(), ticket(16), 9, true});
  ASSERT_TRUE(s.until([&] { return !s.statuses.empty() && s.statuses.back().connected; })) << (s.end ? "ended" : "");
  const VoiceStatus& st = s.statuses.back();
  ASSERT_TRUE(st.group_code);
  EXPECT_EQ(st.group_code->size(), 23u);
  EXPECT_EQ(relay.hellos, 1u);
  // Nothing to say for the group; the watched streams follow in order.
  EXPECT_EQ(s.sent(), (std::vector<std::string>{
                          kJoin, R"({"op":"watch_video","d":{"user":2,"source":"screen","watching":true}})",
                          R"({"op":"watch_video","d":{"user":7,"source":"camera","watching":true}})"}));
  // The first ping goes at once; its pong gives the round trip.
  ASSERT_TRUE(s.until([&] { return s.statuses.back().rtt_ms.has_value(); }));
  EXPECT_GE(*s.statuses.back().rtt_ms, 0.0);

  // A move drops the link and every figure of it.
  s.event(ve::Moved{kChannel, ChannelId{8}});
  // The status that shows the new channel must already have the old link's figures cleared, so the
  // checks below read that same report.
  ASSERT_TRUE(s.until([&] { return s.statuses.back().channel == ChannelId{8}; }));
  EXPECT_FALSE(s.statuses.back().connected);
  EXPECT_FALSE(s.statuses.back().rtt_ms);
  EXPECT_FALSE(s.statuses.back().group_code);
  EXPECT_FALSE(s.state.media.socket);
}

// Frames the command queue shed while the session was busy leave a gap the
// peers cannot decode past: the session asks the source for a keyframe once.
TEST(VoiceSession, VideoFramesShedByTheQueueAreFollowedByAKeyframeRequest) {
  Session s;
  FakeRelay relay(s.io, 9);
  s.event(ve::Ready{kChannel, relay.address(), ticket(16), 9, true});
  ASSERT_TRUE(s.until([&] { return !s.statuses.empty() && s.statuses.back().connected; }));
  s.send(vc::VideoSources{true, false});
  // This first request has to be seen before the flood, so that the second one can be attributed
  // to the shed frames.
  ASSERT_TRUE(s.until([&] { return s.keyframes.size() == 1; })) << "a new source starts with a keyframe";
  auto frame = [](std::uint32_t ts) {
    return vc::VideoFrame{capture::VideoSource::screen, capture::VideoFrame{"H264", {0, 0, 0, 1, 0x65}, ts, 64, 64}};
  };
  // The session does not run while these arrive.
  for (std::uint32_t k = 0; k < kMaxQueuedVideoFrames + 4; ++k) s.send(frame(k));
  ASSERT_TRUE(s.until([&] { return s.state.media.counters.shed_video_frames == 4; }));
  s.settle();
  // Four shed frames lead to a single further request, not one for each frame.
  EXPECT_EQ(s.keyframes, (std::vector<capture::VideoSource>{capture::VideoSource::screen, capture::VideoSource::screen}));
  // Frames that fit ask for nothing.
  for (std::uint32_t k = 0; k < 3; ++k) s.send(frame(100 + k));
  s.settle();
  EXPECT_EQ(s.keyframes.size(), 2u);
  EXPECT_EQ(s.state.media.counters.shed_video_frames, 4u);
}

TEST(VoiceSession, ARelayThatAnswersWithAnotherParticipantFailsTheSession) {
  Session s;
  // The relay welcomes participant 10 while the Ready below names 9, and the session must refuse
  // the mismatch.
  FakeRelay relay(s.io, 10);
  s.event(ve::Ready{kChannel, relay.address(), ticket(16), 9, true});
  ASSERT_TRUE(s.until([&] { return s.end.has_value(); }));
  EXPECT_EQ(s.end->error, ui_error(UiErrorCode::VoiceFailed, "unerwartete Antwort der SFU"));
  EXPECT_EQ(s.sent().back(), kLeave);
}

TEST(VoiceSession, TimersThatSkipMissedTicks) {
  // A fixed instant keeps the arithmetic independent of the real clock; no session or io_context
  // is involved.
  const auto t0 = Clock::time_point{} + 1s;
  struct Case {
    Clock::duration late;
    Clock::duration next;  // from t0
  };
  // Due at t0 and served at t0 + late: the next tick is the first multiple
  // of 5 ms after the serving instant.
  for (const auto& c : {Case{0ms, 5ms}, Case{4ms, 5ms}, Case{5ms, 10ms}, Case{23ms, 25ms}}) {
    // Served 23 ms late, the ticks at 5, 10, 15 and 20 ms are skipped and 25 is next. Served
    // exactly on the 5 ms tick, the result is 10, because the next tick must lie strictly later.
    EXPECT_EQ(next_skipping(t0, 5ms, t0 + c.late), t0 + c.next) << c.late.count();
  }
}

}  // namespace
}  // namespace orvanta::client
