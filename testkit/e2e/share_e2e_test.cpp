// Screen sharing through the real program: orvanta-headless joins a voice
// channel of orvanta-testserver beside a headless voice peer and shares a
// monitor. On X11 that is the monitor of a display of its own, on which a
// helper client in another process shows plain coloured windows; in a
// Wayland session it is what the desktop portal hands out, a PipeWire stream
// of colour bars. The peer receives the share's H.264 frames through the
// relay, and the ffmpeg program decodes what it got.
#include "testkit/e2e/voice_e2e_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "capture/tests/xwindow.hpp"
#include "client/video/video_receive.hpp"
#include "testkit/e2e/pipewire_services.hpp"

namespace orvanta::e2e {
namespace {

constexpr std::uint64_t kChannel = 20;
constexpr std::uint8_t kScreenSource = 1;
constexpr int kWidth = 640, kHeight = 360;  // 1920×1080 fitted into 640×360

// One picture as rows of RGB pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (std::size_t(y) * width + x) * 3; }
};

// Pipes an Annex-B stream into ffmpeg and returns every picture it decoded
// (each of the given size) and ffmpeg's messages.
std::vector<Picture> decode_with_ffmpeg(const fs::path& dir, const std::vector<std::uint8_t>& stream, int width,
                                        int height, std::string& messages) {
  const fs::path out = dir / "share.rgb", log = dir / "ffmpeg.log";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y -f h264 -i - -fps_mode passthrough -f rawvideo "
                          "-pix_fmt rgb24 '" + out.string() + "' 2>'" + log.string() + "'";
  if (FILE* p = ::popen(cmd.c_str(), "w")) {
    std::fwrite(stream.data(), 1, stream.size(), p);
    ::pclose(p);
  }
  messages = read_file(log);
  const std::string bytes = read_file(out);
  const std::size_t size = std::size_t(width) * height * 3;
  std::vector<Picture> pictures;
  for (std::size_t at = 0; size > 0 && at + size <= bytes.size(); at += size)
    pictures.push_back({width, height, std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + size)});
  return pictures;
}

// The NAL unit types of an Annex-B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  }
  return out;
}

class ShareFixture : public VoicePeerFixture {
 protected:
  bool connected_with(const Peer& bob) {
    return until([&] {
      for (const auto& e : app->events())
        if (e.name == "orvanta://voice" && e.payload["status"].is_object() &&
            e.payload["status"]["phase"] == "connected" && bob->in_group() && bob->linked())
          return true;
      return false;
    });
  }

  // Alice's screen frames as the peer opened them, in arrival order.
  std::vector<capture::VideoFrame> screen_frames(const Peer& bob, std::vector<std::uint32_t>* ids = nullptr) {
    std::vector<capture::VideoFrame> out;
    for (const auto& r : bob->received()) {
      if (r.user != 1 || r.source != kScreenSource) continue;
      auto f = client::parse_video_payload(r.payload, false, 0);
      EXPECT_TRUE(f) << "frame " << r.number << " does not parse";
      if (!f) continue;
      out.push_back(std::move(*f));
      if (ids) ids->push_back(r.number);
    }
    return out;
  }

  std::size_t ended_events() const {
    std::size_t n = 0;
    for (const auto& e : app->events()) n += e.name == "orvanta://screen-ended";
    return n;
  }

  // Joins room 20 with bob beside alice, both linked.
  Peer joined_peer() {
    EXPECT_TRUE(answered_null(join(kChannel, /*muted=*/true))) << app->log();
    EXPECT_TRUE(alice_on_server(kChannel));
    Peer bob = peer("tb", kChannel);
    EXPECT_TRUE(bob);
    if (bob) {
      EXPECT_TRUE(connected_with(bob)) << app->log();
    }
    return bob;
  }

  // What ffmpeg decodes of the received frames from the first keyframe
  // that carries its parameter sets (`key`, the frame's index) on.
  struct Decoded {
    std::size_t key = 0;
    std::vector<Picture> pictures;
    std::string messages;  // ffmpeg's
  };
  Decoded decode_received(const std::vector<capture::VideoFrame>& frames) {
    auto is_key = [](const capture::VideoFrame& f) {
      const auto nals = nal_types(f.payload);
      return std::find(nals.begin(), nals.end(), 7) != nals.end() &&  // SPS
             std::find(nals.begin(), nals.end(), 8) != nals.end() &&  // PPS
             std::find(nals.begin(), nals.end(), 5) != nals.end();    // IDR picture
    };
    Decoded out;
    while (out.key < frames.size() && !is_key(frames[out.key])) ++out.key;
    std::vector<std::uint8_t> stream;
    for (std::size_t i = out.key; i < frames.size(); ++i)
      stream.insert(stream.end(), frames[i].payload.begin(), frames[i].payload.end());
    const fs::path work = home.sub("decoded");
    fs::create_directories(work);
    out.pictures = decode_with_ffmpeg(work, stream, kWidth, kHeight, out.messages);
    return out;
  }

  // Frames a second that reach the peer over `span`, once the share has
  // settled (its start and first keyframe behind it).
  double peer_rate(const Peer& bob, std::chrono::milliseconds span) {
    until([] { return false; }, 1s);
    const std::size_t before = screen_frames(bob).size();
    const auto from = std::chrono::steady_clock::now();
    until([] { return false; }, span);
    const std::size_t after = screen_frames(bob).size();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
    return double(after - before) / took.count();
  }

  static bool answered_null(const Json& reply) { return reply.contains("ok") && reply["ok"].is_null(); }
};

class ShareE2e : public ShareFixture {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "needs an X display (scripts/own-display.sh)";
    start(voice_seed(), {std::string("DISPLAY=") + display});
  }

  // Bob beside alice in room 20, a window on the monitor, and alice sharing
  // the monitor until bob has received a few frames.
  Peer sharing_peer() {
    helper.window(800, 600, 0xff0000, "Offen");
    Peer bob = joined_peer();
    if (!bob || HasFailure()) return bob;
    Json sources = app->call("screen_sources");
    EXPECT_TRUE(sources.contains("ok") && !sources["ok"].empty()) << sources.dump();
    if (HasFailure()) return bob;
    const Json start{{"source", sources["ok"][0]["id"]},
                     {"options", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}, {"bitrate", 1'000'000}}},
                     {"me", 1}};
    EXPECT_EQ(app->call("screen_start", start)["ok"], true) << app->log();
    EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", true}, {"camera", false}})));
    EXPECT_TRUE(until([&] { return screen_frames(bob).size() >= 3; })) << app->log();
    return bob;
  }

  capture::test::XWindowHelper helper;
};

// Roughly the colour 0xRRGGBB: a solid area survives the BT.709 round trip
// and the encoder within a few steps.
::testing::AssertionResult near(const Picture& p, int x, int y, std::uint32_t rgb) {
  const std::uint8_t* px = p.at(x, y);
  const int want[3] = {int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(px[i] - want[i]) > 24) {
      char want_text[8];
      std::snprintf(want_text, sizeof want_text, "%06x", rgb);
      return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << int(px[0]) << "," << int(px[1])
                                           << "," << int(px[2]) << " instead of " << want_text;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ShareE2e, TheMonitorReachesThePeerAsDecodableH264) {
  // Two windows at known places of the 1920×1080 monitor; their insides lie
  // well away from the window manager's frames.
  const auto red = helper.window(800, 600, 0xff0000, "Links");
  const auto blue = helper.window(700, 500, 0x0000ff, "Rechts");
  helper.send("move " + std::to_string(red) + " 0 0");
  helper.send("move " + std::to_string(blue) + " 1100 500");

  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());

  Json sources = app->call("screen_sources");
  ASSERT_TRUE(sources.contains("ok")) << sources.dump();
  ASSERT_FALSE(sources["ok"].empty());
  ASSERT_EQ(sources["ok"][0]["kind"], "monitor") << sources.dump();
  const Json start{{"source", sources["ok"][0]["id"]},
                   {"options", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}, {"bitrate", 1'000'000}}},
                   {"me", 1}};
  Json started = app->call("screen_start", start);
  ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << app->log();
  EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", true}, {"camera", false}})));

  // A stretch of the share: at 30 frames a second a dozen frames take well
  // under a second.
  ASSERT_TRUE(until([&] { return screen_frames(bob).size() >= 12; }))
      << screen_frames(bob).size() << " frames\n" << app->log();

  // The picture changes while the share runs: the left window turns green.
  helper.send("color " + std::to_string(red) + " 00ff00");
  const std::size_t before_change = screen_frames(bob).size();
  ASSERT_TRUE(until([&] { return screen_frames(bob).size() >= before_change + 12; })) << app->log();

  std::vector<std::uint32_t> ids;
  const auto frames = screen_frames(bob, &ids);
  // Every frame came through whole and in order, at the fitted size.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].codec, "avc1.42e033");
    EXPECT_EQ(frames[i].width, kWidth);
    EXPECT_EQ(frames[i].height, kHeight);
    EXPECT_EQ(ids[i], i) << "frame " << i << " missing or out of order";
  }
  // The front end announces the share after it started, as here: frames
  // encoded before the announcement asked for a keyframe may still go out
  // first. The stream a viewer can decode opens with the keyframe that
  // carries its parameter sets.
  const auto [key, pictures, messages] = decode_received(frames);
  ASSERT_LT(key, before_change) << "no keyframe before the picture changed";
  ASSERT_EQ(pictures.size(), frames.size() - key) << messages;
  EXPECT_EQ(messages, "");
  // The left window at (0,0) with 800×600 and the right one at (1100,500)
  // with 700×500 on the monitor, a third of that in the picture.
  const Picture& first = pictures.front();
  EXPECT_TRUE(near(first, 133, 110, 0xff0000));
  EXPECT_TRUE(near(first, 483, 260, 0x0000ff));
  const Picture& last = pictures.back();
  EXPECT_TRUE(near(last, 133, 110, 0x00ff00));
  EXPECT_TRUE(near(last, 483, 260, 0x0000ff));

  // A stop ends the share without an end report; no frame follows.
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  until([] { return false; }, 300ms);
  const std::size_t after_stop = screen_frames(bob).size();
  until([] { return false; }, 500ms);
  EXPECT_EQ(screen_frames(bob).size(), after_stop);
  EXPECT_EQ(ended_events(), 0u);
  bob->close();
}

// The window closes (here: the end of input) while a share runs beside a
// voice session. The program stops the share, ends the session and stops
// the audio engine before its runtime ends, and exits with 0; built with the
// sanitizers (scripts/test-sanitized.sh) it would exit otherwise on a leak
// or a use after free.
TEST_F(ShareE2e, ClosingWhileSharingInAVoiceSessionExitsCleanly) {
  Peer bob = sharing_peer();
  ASSERT_TRUE(bob && !HasFailure());

  EXPECT_EQ(app->finish(std::chrono::seconds(30)), 0) << app->log();
  const std::string log = app->log();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  bob->close();
}

// A request to end from outside (SIGTERM from the desktop session or kill,
// SIGINT from a terminal) while a share runs beside a voice session and a
// save is half way: the program leaves voice, stops the share, drops the
// save's part file and exits with 0, as when its window closes.
class SignalE2e : public ShareE2e, public ::testing::WithParamInterface<int> {};

TEST_P(SignalE2e, EndsVoiceShareAndSavesInOrderAndExitsWithZero) {
  // The download stops after its first mebibyte and waits: the save stays
  // on its way with a part file in Downloads.
  server->script({{"method", "GET"},
                  {"path", "/api/v1/files/77"},
                  {"stream", {{"bytes", 64 << 20}, {"declare", 64 << 20}, {"stall_after", 1 << 20}}}});
  Peer bob = sharing_peer();
  ASSERT_TRUE(bob && !HasFailure());

  const fs::path downloads = app->home() / "Downloads";
  auto part_files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads, ec)) out.push_back(e.path().filename().string());
    return out;
  };
  const int save = app->send("files_save", {{"instance", instance}, {"file", 77}, {"name", "gross.bin"}});
  ASSERT_GE(save, 0);
  ASSERT_TRUE(until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads, ec))
      if (e.path().filename().string().rfind(".orvanta-download-", 0) == 0 && e.file_size(ec) >= (1u << 20))
        return true;
    return false;
  })) << ::testing::PrintToString(part_files()) << app->log();

  EXPECT_EQ(app->stop_with(GetParam()), 0) << app->log();
  EXPECT_EQ(part_files(), std::vector<std::string>{}) << app->log();
  // The program's last frame is the leave; the server may read it only
  // after the program has gone.
  EXPECT_TRUE(until([&] {
    const auto frames = voice_frames();
    return !frames.empty() && frames.back() == R"({"op":"leave_voice"})";
  })) << ::testing::PrintToString(voice_frames());
  bob->close();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalE2e, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

// A Wayland session without an X display: the stand-in portal chooses the
// colour bars' node, and the program reads it from the private PipeWire.
class WaylandShareE2e : public ShareFixture {
 protected:
  void start_session(std::vector<std::string> portal_args = {}, int redraws = 30, int late_ms = 0) {
    services.emplace(home.sub("pipewire"), std::move(portal_args), redraws, late_ms);
    ASSERT_TRUE(services->ready()) << services->logs();
    start(voice_seed(), {"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + services->bus()});
  }

  Json start_args(const char* source) const {
    return Json{{"source", source},
                {"options", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}, {"bitrate", 1'000'000}}},
                {"me", 1}};
  }

  // Starts a share of the monitor at 30 frames a second; true once the peer
  // has `frames` of it.
  bool share_running(const Peer& bob, std::size_t frames) {
    Json started = app->call("screen_start", start_args("m:0"));
    EXPECT_EQ(started["ok"], true) << started.dump() << "\n" << app->log() << services->logs();
    if (started["ok"] != true) return false;
    EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", true}, {"camera", false}})));
    const bool got = until([&] { return screen_frames(bob).size() >= frames; });
    EXPECT_TRUE(got) << screen_frames(bob).size() << " frames\n" << app->log() << services->logs();
    return got;
  }

  std::size_t portal_calls_of(const std::string& what) const {
    const std::string calls = services->portal_calls();
    std::size_t n = 0;
    for (auto at = calls.find(what); at != std::string::npos; at = calls.find(what, at + 1)) ++n;
    return n;
  }

  std::optional<PipeWireServices> services;
};

TEST_F(WaylandShareE2e, TheChosenMonitorReachesThePeerAsDecodableH264) {
  start_session();
  if (IsSkipped() || HasFailure()) return;
  Json native = app->call("screen_native");
  ASSERT_EQ(native["ok"], "portal") << native.dump() << "\n" << app->log();
  // No thumbnails: each would open the system's dialog.
  EXPECT_EQ(app->call("screen_thumbnails", {{"ids", {"m:0", "w:0"}}})["ok"], Json::parse("[null,null]"));

  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  Json started = app->call("screen_start", start_args("m:0"));
  ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << app->log() << services->logs();
  EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", true}, {"camera", false}})));
  ASSERT_TRUE(until([&] { return screen_frames(bob).size() >= 12; }))
      << screen_frames(bob).size() << " frames\n" << app->log() << services->logs() << "== portal calls\n" << services->portal_calls();

  const auto frames = screen_frames(bob);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, kWidth);
    EXPECT_EQ(f.height, kHeight);
  }
  const auto [key, pictures, messages] = decode_received(frames);
  ASSERT_LT(key, frames.size()) << "no keyframe";
  ASSERT_EQ(pictures.size(), frames.size() - key) << messages;
  EXPECT_EQ(messages, "");
  // The seven bars of the upper part, each a seventh of the width, in the
  // source's order: a red and blue swapped on the way would show here.
  const std::uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff};
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(near(pictures.back(), (2 * i + 1) * kWidth / 14, 100, bars[i])) << i;

  // The portal was asked for one monitor with the pointer in the picture,
  // and a stop closes its session without an end report.
  const std::string calls = services->portal_calls();
  EXPECT_NE(calls.find("SelectSources types=1 multiple=False cursor_mode=2"), std::string::npos) << calls;
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  EXPECT_TRUE(until([&] { return services->portal_calls().find("Close session=") != std::string::npos; }))
      << services->portal_calls();
  EXPECT_EQ(ended_events(), 0u);
  bob->close();
}

TEST_F(WaylandShareE2e, AWindowIsAskedForAndADismissedDialogStartsNothing) {
  // The user looks at the dialog a while before dismissing it.
  start_session({"--cancel", "--dialog-ms=1500"});
  if (IsSkipped() || HasFailure()) return;
  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  Json started = app->call("screen_start", start_args("w:0"));
  EXPECT_EQ(started["ok"], false) << started.dump() << "\n" << app->log();
  EXPECT_NE(services->portal_calls().find("SelectSources types=2"), std::string::npos) << services->portal_calls();
  until([] { return false; }, 300ms);
  EXPECT_TRUE(screen_frames(bob).empty());
  EXPECT_EQ(ended_events(), 0u);
  bob->close();
}

struct RateCase {
  int redraws;   // how often a second the source's picture changes
  double least;  // frames a second the peer gets at least, with 30 asked
  int late_ms;   // every other picture handed over this much after it was made
};

class WaylandRateE2e : public WaylandShareE2e, public ::testing::WithParamInterface<RateCase> {};

// A compositor redraws at its own rate and sends each change on its 60 Hz
// frame clock; the share asks it for its own rate, so a faster source is not
// halved by the pacing. A busy compositor hands pictures over in pairs; they
// are paced by the time they were made, not by their arrival.
TEST_P(WaylandRateE2e, ASourceRedrawingAtItsOwnRateReachesThePeerAtTheRateAsked) {
  const RateCase c = GetParam();
  start_session({}, c.redraws, c.late_ms);
  if (IsSkipped() || HasFailure()) return;
  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  ASSERT_TRUE(share_running(bob, 1));
  const double rate = peer_rate(bob, 4s);
  EXPECT_GE(rate, c.least) << c.redraws << " redraws a second, " << c.late_ms << " ms late\n" << services->logs();
  EXPECT_LE(rate, 31.0);
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  bob->close();
}

INSTANTIATE_TEST_SUITE_P(Redraws, WaylandRateE2e,
                         ::testing::Values(RateCase{25, 23, 0}, RateCase{40, 27, 0}, RateCase{60, 27, 0},
                                           RateCase{40, 27, 25}, RateCase{60, 27, 25}),
                         [](const auto& info) {
                           const RateCase& c = info.param;
                           return std::to_string(c.redraws) + "PerSecond" + (c.late_ms ? "InPairs" : "");
                         });

enum class SystemEnd { portal_closes_session, node_goes_away, daemon_ends };

class WaylandEndE2e : public WaylandShareE2e, public ::testing::WithParamInterface<SystemEnd> {};

// The system ends a running share: the page hears of it once and soon, the
// log says so, and the portal's session is closed once at most.
TEST_P(WaylandEndE2e, AnEndTheSystemMakesEndsTheShareOnce) {
  start_session();
  if (IsSkipped() || HasFailure()) return;
  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  ASSERT_TRUE(share_running(bob, 5));
  ASSERT_EQ(ended_events(), 0u);

  switch (GetParam()) {
    case SystemEnd::portal_closes_session: services->close_portal_session(); break;
    case SystemEnd::node_goes_away: services->remove_node(); break;
    case SystemEnd::daemon_ends: services->stop_daemon(); break;
  }
  EXPECT_TRUE(until([&] { return ended_events() == 1; }, 2s)) << app->log() << services->logs();
  EXPECT_NE(app->log().find("Bildschirmaufnahme beendet"), std::string::npos) << app->log();
  const bool portal_closed = GetParam() == SystemEnd::portal_closes_session;
  if (!portal_closed) {
    EXPECT_TRUE(until([&] { return portal_calls_of("Close session=") == 1; }, 2s)) << services->portal_calls();
  }
  // No second report and no second close, neither by itself nor at the stop.
  until([] { return false; }, 500ms);
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  until([] { return false; }, 500ms);
  EXPECT_EQ(ended_events(), 1u);
  EXPECT_EQ(portal_calls_of("Close session="), portal_closed ? 0u : 1u) << services->portal_calls();
  bob->close();
}

INSTANTIATE_TEST_SUITE_P(Ends, WaylandEndE2e,
                         ::testing::Values(SystemEnd::portal_closes_session, SystemEnd::node_goes_away,
                                           SystemEnd::daemon_ends),
                         [](const auto& info) {
                           switch (info.param) {
                             case SystemEnd::portal_closes_session: return std::string("PortalClosesSession");
                             case SystemEnd::node_goes_away: return std::string("NodeGoesAway");
                             case SystemEnd::daemon_ends: return std::string("DaemonEnds");
                           }
                           return std::string();
                         });

// The same share against a real desktop portal with its system dialog, a
// real compositor and its PipeWire, all started by scripts/test-real-portal.sh,
// which also answers the dialog through the accessibility tree and keeps a
// window redrawing at $ORVANTA_REAL_PORTAL_REDRAWS frames a second. Without
// that stack the tests are skipped.
class RealPortalShareE2e : public ShareFixture {
 protected:
  void SetUp() override {
    const char* stack = std::getenv("ORVANTA_REAL_PORTAL");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (stack == nullptr || bus == nullptr) GTEST_SKIP() << "needs the real portal (scripts/test-real-portal.sh)";
    stack_ = stack;
    start(voice_seed(), {"XDG_SESSION_TYPE=wayland", std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  }

  // Starts a share of the monitor at 30 frames a second through the dialog.
  bool share_running(const Peer& bob) {
    const Json args{{"source", "m:0"},
                    {"options", {{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 2'000'000}}},
                    {"me", 1}};
    Json started = app->call("screen_start", args);
    EXPECT_EQ(started["ok"], true) << started.dump() << "\n" << app->log();
    if (started["ok"] != true) return false;
    EXPECT_TRUE(answered_null(app->call("video_set", {{"screen", true}, {"camera", false}})));
    return until([&] { return screen_frames(bob).size() >= 5; });
  }

  // Ends a process of the stack: one the script started, by its pid file,
  // or one the bus started, by the bus name it owns.
  void stop_process(const std::string& name) {
    std::string pid = read_file(stack_ / (name + ".pid"));
    if (pid.empty()) {
      const std::string cmd = "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                              "--method org.freedesktop.DBus.GetConnectionUnixProcessID " + name;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p)) pid = buf;  // "(uint32 1234,)"
        ::pclose(p);
      }
      const auto digits = pid.find_first_of("0123456789", pid.find(' '));
      pid = digits == std::string::npos ? "" : pid.substr(digits);
    }
    ASSERT_FALSE(pid.empty()) << name;
    const int number = std::atoi(pid.c_str());
    ASSERT_GT(number, 1) << name;
    ::kill(number, SIGTERM);
  }

  fs::path stack_;
};

TEST_F(RealPortalShareE2e, ASourceRedrawingAtItsOwnRateReachesThePeerAtTheRateAsked) {
  const char* redraws = std::getenv("ORVANTA_REAL_PORTAL_REDRAWS");
  if (redraws == nullptr) GTEST_SKIP() << "no redrawing window";
  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  ASSERT_TRUE(share_running(bob)) << app->log();
  const double rate = peer_rate(bob, 6s);
  std::printf("figure: %s redraws a second in, %.1f frames a second at the peer\n", redraws, rate);
  EXPECT_GE(rate, std::atoi(redraws) >= 30 ? 27.0 : 23.0);
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  bob->close();
}

// The system's side ends the share: the portal's backend goes (the
// compositor then removes the stream's node and the portal closes the
// session), or the PipeWire daemon ends.
TEST_F(RealPortalShareE2e, AnEndTheSystemMakesReachesThePageWithinTwoSeconds) {
  const char* end = std::getenv("ORVANTA_REAL_PORTAL_END");
  if (end == nullptr) GTEST_SKIP() << "no end to make";
  Peer bob = joined_peer();
  ASSERT_TRUE(bob && !HasFailure());
  ASSERT_TRUE(share_running(bob)) << app->log();
  const auto made = std::chrono::steady_clock::now();
  stop_process(end);
  EXPECT_TRUE(until([&] { return ended_events() == 1; }, 10s)) << app->log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
  std::printf("figure: %s ended, the page heard of it after %lld ms\n", end, static_cast<long long>(took.count()));
  EXPECT_LE(took, 2s);
  until([] { return false; }, 500ms);
  EXPECT_TRUE(answered_null(app->call("screen_stop")));
  EXPECT_EQ(ended_events(), 1u);
  bob->close();
}

}  // namespace
}  // namespace orvanta::e2e
