// Voice through the real program: orvanta-headless joins a voice channel of
// orvanta-testserver (its gateway signalling and UDP relay) beside a
// headless voice peer, on a private sound server with null sinks only; and
// how a second request to end cuts short the orderly end in voice.
#include "testkit/e2e/voice_e2e_support.hpp"

#include "client/voice/status.hpp"
#include "client/video/video_receive.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::e2e {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kChannel = 20;

class VoiceE2e : public VoicePeerFixture {
 protected:
  void SetUp() override { start(voice_seed()); }

  // The voice events of the program from `from` on.
  std::vector<Json> voice_events(std::size_t from = 0) const {
    std::vector<Json> out;
    for (const auto& e : app->events_since(from))
      if (e.name == "orvanta://voice") out.push_back(e.payload);
    return out;
  }
  std::optional<Json> last_status(std::size_t from = 0) const {
    auto events = voice_events(from);
    if (events.empty() || events.back()["status"].is_null()) return std::nullopt;
    return events.back()["status"];
  }
  bool status_where(const std::function<bool(const Json&)>& check, std::size_t from = 0) {
    return until([&] {
      auto s = last_status(from);
      return s && check(*s);
    });
  }
  // The first last event (status null) from `from` on.
  std::optional<HeadlessEvent> end_event(std::size_t from) {
    std::optional<HeadlessEvent> found;
    until([&] {
      for (const auto& e : app->events_since(from)) {
        if (e.name == "orvanta://voice" && e.payload["status"].is_null()) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void push_voice_event(const Json& event) {
    server->control("POST", "/gateway/push", Json{{"text", Json{{"op", "voice"}, {"d", event}}.dump()}, {"user", 1}});
  }

};

bool answered_null(const Json& reply) { return reply.contains("ok") && reply["ok"].is_null(); }

std::string code_of(const Peer& p) {
  auto bytes = p->group_code();
  return client::voice_group_code(bytes);
}

TEST_F(VoiceE2e, JoinsBesideAPeerAndSteers) {
  ASSERT_TRUE(answered_null(join(kChannel))) << app->log();
  auto first = app->wait_event("orvanta://voice");
  ASSERT_TRUE(first) << app->log();
  EXPECT_EQ(first->payload["status"]["phase"], "connecting");
  EXPECT_TRUE(first->payload["status"]["group_code"].is_null());
  EXPECT_TRUE(first->payload["error"].is_null());

  ASSERT_TRUE(alice_on_server(kChannel));
  Peer bob = peer("tb", kChannel);
  ASSERT_TRUE(bob);
  // Both in the group of the same epoch: the same code on both sides.
  ASSERT_TRUE(status_where([&](const Json& s) {
    return s["phase"] == "connected" && bob->in_group() && bob->linked() && s["group_code"] == code_of(bob);
  })) << app->log();
  ASSERT_TRUE(status_where([](const Json& s) { return s["rtt_ms"].is_number(); })) << app->log();

  // Muting, deafening and undeafening: the muted flag comes back as it was.
  EXPECT_TRUE(answered_null(app->call("voice_mute", {{"muted", true}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["muted"] == true && s["deafened"] == false; }));
  EXPECT_TRUE(answered_null(app->call("voice_deafen", {{"deafened", true}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["muted"] == true && s["deafened"] == true; }));
  EXPECT_TRUE(answered_null(app->call("voice_deafen", {{"deafened", false}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["muted"] == true && s["deafened"] == false; }));
  EXPECT_TRUE(answered_null(app->call("voice_mute", {{"muted", false}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["muted"] == false; }));

  // Push-to-talk: while the key is held the (silent) microphone is sent;
  // once it is released, nothing more goes out.
  EXPECT_TRUE(answered_null(app->call("voice_mode", {{"mode", "push_to_talk"}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["mode"] == "push_to_talk" && s["transmitting"] == false; }));
  const std::size_t heard_before = bob->received().size();
  EXPECT_TRUE(answered_null(app->call("voice_ptt", {{"pressed", true}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["transmitting"] == true; }));
  ASSERT_TRUE(until([&] { return bob->received().size() > heard_before + 5; }));
  EXPECT_TRUE(answered_null(app->call("voice_ptt", {{"pressed", false}})));
  ASSERT_TRUE(status_where([](const Json& s) { return s["transmitting"] == false; }));
  for (std::size_t i = heard_before; i < bob->received().size(); ++i) EXPECT_EQ(bob->received()[i].user, 1u);

  const std::size_t before_leave = app->event_count();
  EXPECT_TRUE(answered_null(app->call("voice_leave")));
  auto last = end_event(before_leave);
  ASSERT_TRUE(last);
  EXPECT_NE(last->line.find(R"({"instance":)" + std::to_string(instance) + R"(,"status":null,"error":null})"),
            std::string::npos)
      << last->line;
  EXPECT_EQ(last->payload, Json({{"instance", instance}, {"status", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(app->call("voice_mute", {{"muted", true}})["err"], Json({{"code", "no_voice_session"}, {"detail", nullptr}}));

  // The signalling as the server received it, byte for byte. The end is
  // reported once `leave_voice` is in the gateway's queue, which can be
  // before the server has read it.
  const std::string leave = R"({"op":"leave_voice"})";
  ASSERT_TRUE(until([&] {
    auto received = voice_frames();
    return !received.empty() && received.back() == leave;
  }));
  auto frames = voice_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), R"({"op":"join_voice","d":{"channel":20,"self_muted":false,"self_deafened":false}})");
  const std::vector<std::string> states = {
      R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":false}})",
      R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":true,"self_stream":false,"self_video":false}})",
      R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":false}})",
      R"({"op":"update_voice_state","d":{"self_muted":false,"self_deafened":false,"self_stream":false,"self_video":false}})"};
  std::vector<std::string> alice_states;
  bool commit_with_welcome = false;
  for (const auto& f : frames) {
    if (f.find("update_voice_state") != std::string::npos) alice_states.push_back(f);
    if (f.rfind(R"({"op":"voice_commit","d":{"channel":20,"commit":")", 0) == 0 &&
        f.find(R"(,"welcome":{"user":2,"welcome":")") != std::string::npos)
      commit_with_welcome = true;
  }
  EXPECT_EQ(alice_states, states);
  EXPECT_TRUE(commit_with_welcome) << [&] {
    std::string seen;
    for (const auto& f : frames) seen += f.substr(0, 120) + "\n";
    return seen;
  }();
  EXPECT_EQ(frames.back(), R"({"op":"leave_voice"})");
  bob->close();
}

TEST_F(VoiceE2e, RejectedAndRemoved) {
  server->control("PUT", "/voice/config", Json{{"reject", "Kanal voll"}});
  std::size_t from = app->event_count();
  ASSERT_TRUE(answered_null(join(kChannel))) << app->log();
  auto rejected = end_event(from);
  ASSERT_TRUE(rejected) << app->log();
  EXPECT_EQ(rejected->payload["error"], Json({{"code", "voice_rejected"}, {"detail", "Kanal voll"}}));

  server->control("PUT", "/voice/config", Json{{"reject", nullptr}});
  from = app->event_count();
  ASSERT_TRUE(answered_null(join(kChannel)));
  ASSERT_TRUE(status_where([](const Json& s) { return s["phase"] == "connected"; }, from)) << app->log();
  push_voice_event({{"kind", "removed"}, {"channel", kChannel}});
  auto removed = end_event(from);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->payload["error"], Json({{"code", "voice_removed"}, {"detail", nullptr}}));
  EXPECT_TRUE(until([&] {
    auto received = voice_frames();
    return !received.empty() && received.back() == R"({"op":"leave_voice"})";
  }));
}

TEST_F(VoiceE2e, AMoveRejoinsAndALostConnectionEnds) {
  ASSERT_TRUE(answered_null(join(kChannel, /*muted=*/true))) << app->log();
  ASSERT_TRUE(status_where([](const Json& s) { return s["phase"] == "connected" && s["rtt_ms"].is_number(); }))
      << app->log();
  std::size_t from = app->event_count();
  push_voice_event({{"kind", "moved"}, {"channel", kChannel}, {"to", 21}});
  // At once in the new channel, without the old link's figures, then
  // connected there.
  ASSERT_TRUE(until([&] { return !voice_events(from).empty(); }));
  Json moved = voice_events(from).front()["status"];
  EXPECT_EQ(moved["channel"], 21);
  EXPECT_EQ(moved["phase"], "connecting");
  EXPECT_TRUE(moved["rtt_ms"].is_null());
  ASSERT_TRUE(status_where([](const Json& s) { return s["channel"] == 21 && s["phase"] == "connected"; }, from));
  auto frames = voice_frames();
  EXPECT_NE(std::find(frames.begin(), frames.end(),
                      R"({"op":"join_voice","d":{"channel":21,"self_muted":true,"self_deafened":false}})"),
            frames.end());

  from = app->event_count();
  server->control("POST", "/gateway/drop", Json{{"user", 1}});
  auto lost = end_event(from);
  ASSERT_TRUE(lost) << app->log();
  EXPECT_EQ(lost->payload["error"], Json({{"code", "connection_lost"}, {"detail", nullptr}}));
}

TEST_F(VoiceE2e, ASecondJoinReplacesTheSessionWithoutALastEvent) {
  ASSERT_TRUE(answered_null(join(kChannel))) << app->log();
  ASSERT_TRUE(status_where([](const Json& s) { return s["phase"] == "connected"; })) << app->log();
  const std::size_t from = app->event_count();
  ASSERT_TRUE(answered_null(join(21)));
  ASSERT_TRUE(status_where([](const Json& s) { return s["channel"] == 21 && s["phase"] == "connected"; }, from));
  for (const auto& e : voice_events(from)) EXPECT_FALSE(e["status"].is_null()) << e.dump();
  EXPECT_TRUE(answered_null(app->call("voice_leave")));
  auto last = end_event(from);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->payload["error"].is_null());
  std::size_t last_events = 0;
  for (const auto& e : voice_events(from)) last_events += e["status"].is_null();
  EXPECT_EQ(last_events, 1u);
}

// One message of the video channel as orvanta-headless prints it.
struct ChannelFrame {
  std::uint64_t user = 0;
  std::uint8_t source = 0;
  bool keyframe = false;
  std::uint32_t timestamp = 0;
  std::uint16_t width = 0, height = 0;
  std::string codec;
  std::vector<std::uint8_t> data;
};

std::vector<ChannelFrame> channel_frames(const HeadlessProcess& app, std::uint64_t channel) {
  std::vector<ChannelFrame> out;
  for (const auto& line : app.other_lines()) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("channel", std::uint64_t{0}) != channel || !j.contains("b64")) continue;
    auto m = wire::base64_decode(j["b64"].get<std::string>());
    if (!m || m->size() < 19 || m->size() < 19u + (*m)[18]) continue;
    const auto& b = *m;
    ChannelFrame f;
    for (int i = 0; i < 8; ++i) f.user = (f.user << 8) | b[i];
    f.source = b[8];
    f.keyframe = b[9] == 1;
    f.timestamp = (std::uint32_t{b[10]} << 24) | (std::uint32_t{b[11]} << 16) | (std::uint32_t{b[12]} << 8) | b[13];
    f.width = static_cast<std::uint16_t>((b[14] << 8) | b[15]);
    f.height = static_cast<std::uint16_t>((b[16] << 8) | b[17]);
    f.codec.assign(b.begin() + 19, b.begin() + 19 + b[18]);
    f.data.assign(b.begin() + 19 + b[18], b.end());
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return out;
}

TEST_F(VoiceE2e, VideoFramesBothWaysAndKeyframeRequests) {
  constexpr std::uint64_t kVideoChannel = 7;
  EXPECT_TRUE(answered_null(app->call("video_subscribe", {{"channel", "__CHANNEL__:7"}})));
  ASSERT_TRUE(answered_null(join(kChannel))) << app->log();
  ASSERT_TRUE(alice_on_server(kChannel));
  Peer bob = peer("tb", kChannel);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(status_where([&](const Json& s) { return s["phase"] == "connected" && bob->in_group() && bob->linked(); }))
      << app->log();

  // Bob's camera: a keyframe, then frames whose sealed size lies around one
  // and two fragments of 1181 bytes, then a large one. Each arrives whole on
  // the page's channel.
  std::vector<capture::VideoFrame> sent;
  auto bob_sends = [&](std::size_t bytes, bool keyframe) {
    capture::VideoFrame f;
    f.codec = "vp8";
    f.width = 320;
    f.height = 240;
    f.payload = pattern(bytes, static_cast<std::uint32_t>(sent.size()));
    f.keyframe = keyframe;
    const auto payload = client::write_video_payload(f);
    ASSERT_TRUE(run(bob->send_video(2, payload, keyframe)));
    sent.push_back(std::move(f));
  };
  bob_sends(100, true);
  for (std::size_t bytes = 1130; bytes <= 1175; bytes += 3) bob_sends(bytes, false);
  for (std::size_t bytes = 2310; bytes <= 2355; bytes += 5) bob_sends(bytes, false);
  bob_sends(60'000, false);
  ASSERT_TRUE(until([&] { return channel_frames(*app, kVideoChannel).size() == sent.size(); }))
      << channel_frames(*app, kVideoChannel).size() << " of " << sent.size() << "\n" << app->log();
  auto shown = channel_frames(*app, kVideoChannel);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(shown[i].user, 2u);
    EXPECT_EQ(shown[i].source, 2);
    EXPECT_EQ(shown[i].keyframe, i == 0);
    EXPECT_EQ(shown[i].timestamp, i * 3000);  // the peer's clock
    EXPECT_EQ(shown[i].width, 320);
    EXPECT_EQ(shown[i].codec, "vp8");
    EXPECT_EQ(shown[i].data, sent[i].payload) << "frame " << i;
  }

  // Bob asks for Alice's camera three times at once: one event now, one
  // more when 500 ms are over, none after.
  std::uint32_t alice = 0;
  const Json relay = server->control("GET", "/voice");
  for (const auto& m : relay["channels"][0]["members"])
    if (m["user"] == 1) alice = m["participant"].get<std::uint32_t>();
  for (int i = 0; i < 3; ++i) run(bob->request_keyframe(alice, 2));
  auto camera_requests = [&] {
    std::size_t n = 0;
    for (const auto& e : app->events())
      n += e.name == "orvanta://video-keyframe" && e.payload == "camera";
    return n;
  };
  ASSERT_TRUE(until([&] { return camera_requests() == 2; })) << app->log();
  until([] { return false; }, 700ms);
  EXPECT_EQ(camera_requests(), 2u);

  // Alice's camera goes out: switching it on asks her encoder for a
  // keyframe; frames from the page reach Bob whole.
  EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", false}, {"camera", true}})));
  ASSERT_TRUE(until([&] { return camera_requests() == 3; })) << app->log();
  std::vector<std::vector<std::uint8_t>> bodies;
  for (std::size_t bytes : {0u, 1150u, 1170u, 2340u, 80'000u}) {
    std::vector<std::uint8_t> body = {2, static_cast<std::uint8_t>(bodies.empty()), 0, 0, 0, 42, 0x01, 0x40, 0x00, 0xF0, 4,
                                      'a', 'v', 'c', '1'};
    const auto data = pattern(bytes, 7);
    body.insert(body.end(), data.begin(), data.end());
    Json reply = app->call_raw("video_frame", std::string(body.begin(), body.end()), {});
    EXPECT_TRUE(answered_null(reply)) << reply.dump();
    bodies.push_back(data);
  }
  auto from_alice = [&] {
    std::vector<const testkit::ReceivedMedia*> out;
    for (const auto& r : bob->received())
      if (r.user == 1 && r.source == 2) out.push_back(&r);
    return out;
  };
  ASSERT_TRUE(until([&] { return from_alice().size() == bodies.size(); })) << app->log();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto f = client::parse_video_payload(from_alice()[i]->payload, false, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->height, 240);
    EXPECT_EQ(f->codec, "avc1");
    EXPECT_EQ(f->payload, bodies[i]) << "frame " << i;
    EXPECT_EQ(from_alice()[i]->number, i);  // frame ids from 0
  }
  EXPECT_EQ(app->call_raw("video_frame", std::string("\x03", 1) + std::string(10, '\0'), {})["err"],
            Json({{"code", "voice_failed"}, {"detail", nullptr}}));
  bob->close();
}

// A second SIGTERM or SIGINT while the orderly end that the first one
// began is still under way ends the program at once, by that signal. Here
// the end waits for a voice join: the sound server stopped answering, and
// the join's opening of the devices takes its time limit.
class SecondSignalE2e : public VoiceE2e, public ::testing::WithParamInterface<int> {};

TEST_P(SecondSignalE2e, EndsTheProgramAtOnceWhileTheFirstOneWaitsForAVoiceJoin) {
  // The debug log says when the orderly end begins.
  ASSERT_TRUE(app->call("settings_set", {{"section", "system"}, {"values", {{"debugLog", true}}}}).contains("ok"));
  auto debug_log = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(app->home(), ec))
      if (e.path().filename() == "debug.log") return read_file(e.path());
    return std::string();
  };

  ::kill(pulse.pid(), SIGSTOP);
  const int joining = app->send("voice_join", join_args(kChannel));
  ASSERT_GE(joining, 0);
  // The join says so in the debug log right before it opens the devices;
  // a signal before that would find nothing to wait for.
  ASSERT_TRUE(until([&] { return debug_log().find("betreten (Modus") != std::string::npos; }))
      << debug_log() << app->log();
  ::kill(app->pid(), GetParam());
  ASSERT_TRUE(until([&] { return debug_log().find("Signal zum Beenden erhalten") != std::string::npos; }))
      << debug_log() << app->log();
  EXPECT_EQ(app->stop_with(GetParam()), -1) << app->log();
  EXPECT_EQ(app->end_signal(), GetParam()) << app->log();
  ::kill(pulse.pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalE2e, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
}  // namespace orvanta::e2e
