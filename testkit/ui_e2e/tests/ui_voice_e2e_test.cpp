// Voice, camera and window sharing in the real window: the remote-controlled
// program joins a voice room of orvanta-testserver beside a headless voice
// peer (the client's own libraries on a thread of the test), on a sound
// server of the test's own whose only devices are null sinks and a silent
// source. The window's sound is read back from the speakers' monitor; the
// peer checks what the window sends. Screenshots go to
// <build>/test-results/shell/. Needs an X display and a D-Bus session.
#include "testkit/ui_e2e/tests/ui_e2e_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/packaged_task.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <spawn.h>
#include <wels/codec_api.h>

#include "capture/annexb.hpp"
#include "capture/screen_encoder.hpp"
#include "capture/tests/xwindow.hpp"
#include "client/voice/tests/voice_audio_fixture.hpp"
#include "client/video/video_receive.hpp"
#include "media/opus_codec.hpp"
#include "media/sample_pipeline.hpp"
#include "media/tests/pulse_daemon.hpp"
#include "testkit/voice_peer/voice_peer.hpp"

namespace {

namespace asio = boost::asio;
using orvanta::testkit::VoicePeer;

constexpr std::uint64_t kVoiceRoom = 20;
constexpr double kToneHz = 660;
constexpr std::uint8_t kScreen = 1;
constexpr std::uint8_t kCamera = 2;

// The two members of the window tests, a voice room where everyone may
// join, speak, stream and show a camera, and tokens for the peer.
json voice_seed() {
  constexpr int kReadWriteReact = 1 | 2 | 4 | 8;
  constexpr int kVoice = 1 | 16 | 32 | (1 << 20) | (1 << 21);  // view, join, speak, stream, video
  return json::parse(R"({
    "instance": {"name": "Testserver", "join_policy": "open"},
    "users": [{"id": 1, "username": "alice", "password": "pw", "tokens": ["ta"]},
              {"id": 2, "username": "bob", "password": "pw", "tokens": ["tb"]}],
    "snapshot": {"name": "Testserver", "owner": 1, "roles": [], "categories": [],
                 "channels": [{"id": 10, "name": "allgemein", "kind": "text", "position": 0, "category": null,
                               "overrides": [{"target": [0, null], "allow": )" +
                     std::to_string(kReadWriteReact) + R"(, "deny": 0}]},
                              {"id": 20, "name": "Sprache", "kind": "voice", "position": 1, "category": null,
                               "overrides": [{"target": [0, null], "allow": )" +
                     std::to_string(kVoice) + R"(, "deny": 0}]}],
                 "members": [{"user": 1, "assignments": [], "profile": {"username": "alice", "bot": false}},
                             {"user": 2, "assignments": [], "profile": {"username": "bob", "bot": false}}],
                 "voice_states": []}
  })");
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += double{x} * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// A recording of a sound server's source as 48 kHz mono float samples, by
// parec into a file; ended by take().
class Recording {
 public:
  Recording(const std::string& server, const std::string& source, fs::path file) : file_(std::move(file)) {
    fs::remove(file_);
    std::string device = "--device=" + source;
    std::string srv = "--server=" + server;
    const char* argv[] = {"parec", srv.c_str(), device.c_str(), "--format=float32le", "--rate=48000",
                          "--channels=1", "--raw", "--latency-msec=20", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Recording() { stop(); }
  bool started() const { return pid_ > 0; }

  // Ends the recording; gives its last `seconds`.
  std::vector<float> take(double seconds) {
    stop();
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> all(bytes.size() / sizeof(float));
    std::memcpy(all.data(), bytes.data(), all.size() * sizeof(float));
    const auto keep = std::min(all.size(), static_cast<std::size_t>(seconds * 48000));
    return std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  fs::path file_;
  pid_t pid_ = -1;
};

// The headless voice peer on a thread of its own. Everything the peer does
// runs there; the test reaches it through `call` and `await`.
class PeerThread {
 public:
  PeerThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~PeerThread() {
    stop_sending();
    if (peer_) asio::post(io_, std::packaged_task<void()>([p = peer_] { p->close(); })).get();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  auto call(F fn) {
    return asio::post(io_, std::packaged_task<decltype(fn())()>(std::move(fn))).get();
  }
  // Runs `op` on the peer's thread; nothing when it took longer than `limit`.
  template <class T>
  std::optional<T> await(asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  bool await(asio::awaitable<void> op, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return false;
    f.get();
    return true;
  }

  // Joins `channel` with `token` and waits until the peer is in the voice
  // group with its media link open.
  bool join(const std::string& base_url, const std::string& token, std::uint64_t channel) {
    auto joined = await(VoicePeer::join({base_url, token, channel}));
    if (!joined || !*joined) return false;
    peer_ = **joined;
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      if (call([p = peer_] { return p->linked() && p->in_group(); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sends a steady sine of `hz` as Opus frames, 20 ms apart, until stopped.
  void send_tone(double hz) {
    sending_ = true;
    asio::co_spawn(io_, tone(peer_, hz, sending_state_), asio::detached);
  }

  // Sends camera frames: an H.264 picture of `width` x `height` in two
  // halves of `left` and `right` (0xRRGGBB), 15 a second, a keyframe first
  // and on every keyframe request, until stopped.
  void send_camera(std::uint32_t width, std::uint32_t height, std::uint32_t left, std::uint32_t right) {
    sending_ = true;
    asio::co_spawn(io_, camera(peer_, width, height, left, right, sending_state_), asio::detached);
  }

  void stop_sending() {
    if (!sending_) return;
    sending_state_->stop = true;
    // Lets a frame in flight finish before the peer goes.
    std::this_thread::sleep_for(100ms);
    sending_state_ = std::make_shared<SendState>();
    sending_ = false;
  }

  // Frames received from `user` on `source`.
  std::vector<orvanta::testkit::ReceivedMedia> received(std::uint64_t user, std::uint8_t source) {
    return call([p = peer_, user, source] {
      std::vector<orvanta::testkit::ReceivedMedia> out;
      for (const auto& r : p->received())
        if (r.user == user && r.source == source) out.push_back(r);
      return out;
    });
  }

  std::shared_ptr<VoicePeer> peer() const { return peer_; }

 private:
  struct SendState {
    std::atomic<bool> stop = false;
  };

  static asio::awaitable<void> sleep_until(Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  }

  static asio::awaitable<void> tone(std::shared_ptr<VoicePeer> peer, double hz, std::shared_ptr<SendState> state) {
    auto encoder = orvanta::media::AudioEncoder::create();
    if (!encoder) co_return;
    std::vector<std::uint8_t> packet(orvanta::media::kOpusPacketBuffer);
    std::size_t sample = 0;
    auto next = Clock::now();
    while (!state->stop) {
      const auto frame = orvanta::client::testing::tone(hz, 0.3, sample);
      sample += frame.size();
      auto n = encoder->encode(frame, packet);
      if (n) {
        auto sending = peer->send_audio(orvanta::e2ee::BytesView(packet.data(), *n));
        co_await std::move(sending);
      }
      next += 20ms;
      auto waiting = sleep_until(next);
      co_await std::move(waiting);
    }
  }

  static asio::awaitable<void> camera(std::shared_ptr<VoicePeer> peer, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t left, std::uint32_t right, std::shared_ptr<SendState> state) {
    orvanta::capture::ScreenEncoder encoder(15, 1'000'000);
    orvanta::capture::I420Frame picture = orvanta::capture::I420Frame::black(width, height);
    auto yuv = [](std::uint32_t rgb) {
      const double r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(16 + 0.257 * r + 0.504 * g + 0.098 * b),
                                         static_cast<std::uint8_t>(128 - 0.148 * r - 0.291 * g + 0.439 * b),
                                         static_cast<std::uint8_t>(128 + 0.439 * r - 0.368 * g - 0.071 * b)};
    };
    const auto l = yuv(left), r = yuv(right);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) picture.y()[y * width + x] = x < width / 2 ? l[0] : r[0];
    for (std::uint32_t y = 0; y < height / 2; ++y)
      for (std::uint32_t x = 0; x < width / 2; ++x) {
        picture.u()[y * (width / 2) + x] = x < width / 4 ? l[1] : r[1];
        picture.v()[y * (width / 2) + x] = x < width / 4 ? l[2] : r[2];
      }
    std::uint64_t asked = peer->counters().keyframe_requests;
    bool first = true;
    auto next = Clock::now();
    for (std::uint32_t n = 0; !state->stop; ++n) {
      const bool key = first || peer->counters().keyframe_requests != asked;
      asked = peer->counters().keyframe_requests;
      first = false;
      auto encoded = encoder.encode_cpu_frame(picture, key, {n / 15, (n % 15) * (1'000'000'000u / 15)});
      if (encoded) {
        for (auto& unit : *encoded) {
          orvanta::capture::VideoFrame f = orvanta::capture::to_video_frame(std::move(unit));
          const auto payload = orvanta::client::write_video_payload(f);
          auto sending = peer->send_video(kCamera, payload, f.keyframe);
          co_await std::move(sending);
        }
      }
      next += std::chrono::milliseconds(1000 / 15);
      auto waiting = sleep_until(next);
      co_await std::move(waiting);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<VoicePeer> peer_;
  std::shared_ptr<SendState> sending_state_ = std::make_shared<SendState>();
  bool sending_ = false;
};

class UiVoice : public UiEndToEnd {
 protected:
  void SetUp() override {
    UiEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The window's sound server: speakers as the default sink and a silent
    // source as the default microphone, so nothing the window plays comes
    // back through its microphone.
    ASSERT_TRUE(pulse_.start()) << pulse_.log();
    ASSERT_EQ(pulse_.pactl("load-module module-null-source source_name=silence"), 0);
    ASSERT_EQ(pulse_.pactl("set-default-source silence"), 0);
    server_.reset();
    server_.emplace(orvanta::testkit::TestServerOptions{.seed = voice_seed()});
  }

  // Logs in, opens the voice room and waits for its join button.
  void open_voice_room(Client& c, const std::string& user) {
    log_in(c, user);
    if (HasFatalFailure()) return;
    c.eval(R"(
      const { waitFor } = window.__e2e;
      const room = await waitFor(() => window.__e2e.channelButton('Sprache'), 30000, 'the voice room in the navigator');
      room.click();
      await waitFor(() => document.querySelector('[data-testid=voice-room] [data-testid=voice-join], [data-testid=voice-leave]'),
                    30000, 'the voice room with its join button');
      return true;
    )");
  }

  // Alice opens the voice room in the window, then bob joins it: the test
  // server tells only connected clients who is in a voice room.
  void meet(Client& alice, PeerThread& bob) {
    ASSERT_TRUE(alice.started());
    open_voice_room(alice, "alice");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bob.join(server_->http_url(), "tb", kVoiceRoom));
  }

  // Presses join and waits until the session is connected and encrypted.
  json join_voice(Client& c) {
    return c.eval(R"(
      const { waitFor } = window.__e2e;
      const join = document.querySelector('[data-testid=voice-room] [data-testid=voice-join]');
      if (join) {
        await waitFor(() => !join.disabled, 10000, 'an enabled join button');
        join.click();
      }
      await waitFor(() => document.querySelector('[data-testid=voice-group-code]'), 30000, 'the group code of a connected session');
      return {
        code: document.querySelector('[data-testid=voice-group-code]').textContent.trim(),
        lock: document.querySelector('[data-testid=voice-lock]').getAttribute('aria-label'),
        error: document.querySelector('[data-testid=voice-error]')?.textContent ?? null
      };
    )");
  }

  orvanta::media::test::PulseDaemon pulse_;
};

TEST_F(UiVoice, JoiningShowsThePeerSpeakingAndPlaysItsVoice) {
  Client alice("voice-alice");
  PeerThread bob;
  meet(alice, bob);
  ASSERT_FALSE(HasFatalFailure());

  // Before joining: bob's tile is there, quiet; the join button offers the room.
  json before = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const tile = await waitFor(() => document.querySelector('[data-testid=voice-tile][data-user="2"]'), 30000, "bob's tile");
    return { speaking: tile.dataset.speaking, join: document.querySelector('[data-testid=voice-join]')?.textContent.trim() ?? null };
  )");
  EXPECT_EQ(before.value("speaking", ""), "false");
  EXPECT_EQ(before.value("join", ""), "Join room");

  json joined = join_voice(alice);
  EXPECT_EQ(joined.value("code", "").size(), 23u) << joined.dump();  // four groups of five digits
  EXPECT_TRUE(joined["error"].is_null()) << joined.dump();

  Recording speakers(pulse_.server(), "speakers.monitor", results_dir() / "voice-speakers.raw");
  ASSERT_TRUE(speakers.started());
  bob.send_tone(kToneHz);
  json heard = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const tile = await waitFor(() => document.querySelector('[data-testid=voice-tile][data-user="2"][data-speaking=true]'), 20000, 'bob speaking');
    return { speaking: tile.classList.contains('speaking'), tiles: document.querySelectorAll('[data-testid=voice-tile]').length };
  )");
  EXPECT_TRUE(heard.value("speaking", false)) << alice.log();
  EXPECT_EQ(heard.value("tiles", 0), 2);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(alice.screenshot("voice-stage.png"));
  const std::vector<float> played = speakers.take(1.5);
  bob.stop_sending();

  // The window's speakers carry bob's tone, loud enough to hear.
  ASSERT_GE(played.size(), 48000u) << "recorded " << played.size() << " samples";
  EXPECT_GT(rms(played), 0.01);
  EXPECT_NEAR(orvanta::client::testing::dominant_hz(played), kToneHz, 10.0);

  // Silence again: the tile is no longer marked speaking.
  alice.eval(R"(
    await window.__e2e.waitFor(() => document.querySelector('[data-testid=voice-tile][data-user="2"][data-speaking=false]'), 20000, 'bob quiet');
    return true;
  )");
}

// What the peer makes of the frames it received of one source: the first
// frame's codec and size, and how many were complete keyframes (for H.264 an
// access unit with its parameter sets and an IDR picture; for VP8 and VP9 a
// frame whose header marks a keyframe).
struct StreamFacts {
  std::size_t frames = 0;
  std::size_t keyframes = 0;
  std::size_t unreadable = 0;
  std::string codec;
  std::uint32_t width = 0, height = 0;
};

StreamFacts stream_facts(const std::vector<orvanta::testkit::ReceivedMedia>& received) {
  StreamFacts facts;
  for (const auto& r : received) {
    auto f = orvanta::client::parse_video_payload(r.payload, false, 0);
    if (!f || f->payload.empty()) {
      ++facts.unreadable;
      continue;
    }
    ++facts.frames;
    if (facts.codec.empty()) facts.codec = f->codec, facts.width = f->width, facts.height = f->height;
    const std::span<const std::uint8_t> data(f->payload.data(), f->payload.size());
    bool key = false;
    if (f->codec.starts_with("avc1")) key = orvanta::capture::has_sps_nal(data) && orvanta::capture::has_idr_nal(data);
    else if (f->codec == "vp8") key = (f->payload[0] & 1) == 0;
    else if (f->codec.starts_with("vp09")) key = (f->payload[0] & 0x0C) == 0;  // profile 0: shown anew, frame type key
    facts.keyframes += key;
  }
  return facts;
}

// The peer's side of a shared screen: OpenH264 decodes the H.264 access
// units one by one and reports the last picture's size and its colour a
// quarter in from the top left (the middle may hold the pointer).
class H264Pictures {
 public:
  H264Pictures() {
    if (WelsCreateDecoder(&decoder_) != 0) return;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder_->Initialize(&param) != 0) {
      WelsDestroyDecoder(decoder_);
      decoder_ = nullptr;
    }
  }
  ~H264Pictures() {
    if (!decoder_) return;
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  H264Pictures(const H264Pictures&) = delete;
  H264Pictures& operator=(const H264Pictures&) = delete;

  bool ready() const { return decoder_ != nullptr; }

  void decode(const std::vector<std::uint8_t>& unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) != 0) {
      ++errors;
      return;
    }
    if (info.iBufferStatus != 1) return;
    ++pictures;
    const auto& b = info.UsrData.sSystemBuffer;
    width = b.iWidth;
    height = b.iHeight;
    const double y = planes[0][(height / 4) * b.iStride[0] + width / 4] - 16.0;
    const double u = planes[1][(height / 8) * b.iStride[1] + width / 8] - 128.0;
    const double v = planes[2][(height / 8) * b.iStride[1] + width / 8] - 128.0;
    auto clamp = [](double x) { return static_cast<int>(std::clamp(x, 0.0, 255.0) + 0.5); };
    colour = {clamp(1.164 * y + 1.596 * v), clamp(1.164 * y - 0.392 * u - 0.813 * v), clamp(1.164 * y + 2.017 * u)};
  }

  int pictures = 0;
  int errors = 0;
  int width = 0, height = 0;
  std::array<int, 3> colour{};

 private:
  ISVCDecoder* decoder_ = nullptr;
};

TEST_F(UiVoice, TheCameraReachesThePeerAndThePeersCameraIsShown) {
  Client alice("camera-alice");
  PeerThread bob;
  meet(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  join_voice(alice);

  // The camera button starts the (stand-in) camera: pressed, labelled for
  // turning it off, and the own tile shows the picture.
  // (The button is drawn anew when its state changes: it is looked up each time.)
  json on = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const camera = () => document.querySelector('[data-testid=voice-controls] [data-video-button=camera]');
    const button = await waitFor(() => (camera() && !camera().disabled ? camera() : null), 20000, 'an enabled camera button');
    const before = button.getAttribute('aria-label');
    button.click();
    const pressed = await waitFor(() => (camera()?.getAttribute('aria-pressed') === 'true' ? camera() : null), 20000, 'the camera to be on');
    const video = await waitFor(() => document.querySelector('[data-testid=voice-tile][data-user="1"].camera video'), 20000, 'the own camera picture');
    await waitFor(() => video.readyState >= 2 && video.videoWidth > 0, 20000, 'the own camera picture playing');
    return { before, after: pressed.getAttribute('aria-label'), width: video.videoWidth, height: video.videoHeight,
             errors: [...document.querySelectorAll('.alert[role=alert]')].map((e) => e.textContent) };
  )");
  EXPECT_EQ(on.value("before", ""), "Turn camera on") << on.dump();
  EXPECT_EQ(on.value("after", ""), "Turn camera off") << on.dump();
  EXPECT_GT(on.value("width", 0), 0) << on.dump();
  EXPECT_EQ(on["errors"], json::array()) << on.dump();

  // Bob receives alice's camera: a stream that opens with a complete
  // keyframe and goes on at a camera's rate.
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && bob.received(1, kCamera).size() < 30) std::this_thread::sleep_for(100ms);
  const auto from_alice = bob.received(1, kCamera);
  ASSERT_GE(from_alice.size(), 30u) << alice.log();
  StreamFacts facts = stream_facts(from_alice);
  EXPECT_EQ(facts.unreadable, 0u);
  EXPECT_TRUE(facts.codec.starts_with("avc1") || facts.codec.starts_with("vp09") || facts.codec == "vp8") << facts.codec;
  EXPECT_GE(facts.keyframes, 1u) << facts.codec;
  EXPECT_EQ(stream_facts({from_alice.front()}).keyframes, 1u) << "the stream opens with a keyframe";
  EXPECT_GT(facts.width, 0u);
  EXPECT_EQ(facts.width % 2, 0u);
  EXPECT_EQ(facts.height % 2, 0u);

  // Bob's camera: red on the left, blue on the right. Alice's page watches
  // it on its own and shows the decoded picture in bob's tile.
  ASSERT_TRUE(bob.await(bob.peer()->set_video_state(false, true)));
  bob.send_camera(320, 240, 0xE01010, 0x1010E0);
  json shown = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const canvas = await waitFor(() => {
      const c = document.querySelector('[data-testid=voice-tile][data-user="2"].camera canvas');
      return c && c.width > 0 ? c : null;
    }, 30000, "bob's camera picture");
    const pixel = (x, y) => [...canvas.getContext('2d').getImageData(x, y, 1, 1).data].slice(0, 3);
    await waitFor(() => pixel(canvas.width / 4, canvas.height / 2)[0] > 150, 10000, 'a red left half');
    return { width: canvas.width, height: canvas.height,
             left: pixel(canvas.width / 4, canvas.height / 2), right: pixel(canvas.width * 3 / 4, canvas.height / 2) };
  )");
  EXPECT_EQ(shown.value("width", 0), 320) << shown.dump();
  EXPECT_EQ(shown.value("height", 0), 240) << shown.dump();
  auto reddish = [](const json& p) { return p.is_array() && p[0] > 150 && p[1] < 80 && p[2] < 80; };
  auto bluish = [](const json& p) { return p.is_array() && p[2] > 150 && p[0] < 80 && p[1] < 80; };
  EXPECT_TRUE(reddish(shown["left"])) << shown.dump();
  EXPECT_TRUE(bluish(shown["right"])) << shown.dump();
  EXPECT_TRUE(alice.screenshot("voice-camera.png"));
  bob.stop_sending();
}

TEST_F(UiVoice, AWindowSharedThroughThePickerReachesThePeer) {
  orvanta::capture::test::XWindowHelper helper;
  const std::string title = "Whiteboard for the share";
  helper.window(640, 360, 0x2E8B57, title);
  Client alice("share-alice");
  PeerThread bob;
  meet(alice, bob);
  ASSERT_FALSE(HasFatalFailure());
  join_voice(alice);

  // The share button opens the picker; windows of other programs are
  // offered with their titles once their thumbnails are there.
  json picked = alice.eval(R"(
    const { waitFor, byText } = window.__e2e;
    const button = await waitFor(() => {
      const b = document.querySelector('[data-testid=voice-controls] [data-video-button=screen]');
      return b && !b.disabled ? b : null;
    }, 20000, 'an enabled share button');
    button.click();
    const dialog = await waitFor(() => document.querySelector('[role=dialog]'), 10000, 'the share dialog');
    const kind = await waitFor(() => byText('[role=radio]', 'Window', dialog), 10000, 'the window choice');
    kind.click();
    // A window is offered once its thumbnail came within the picker's
    // deadline; on a busy machine the first one may miss it, and the user
    // asks again with the dialog's reload button.
    const named = (b) => b.querySelector('.name')?.textContent ?? null;
    const find = () => [...dialog.querySelectorAll('button.source')].find((b) => named(b) === )" + js_string(title) + R"();
    for (let attempt = 1; attempt < 3 && !find(); ++attempt) {
      await waitFor(() => find() || dialog.innerText.includes('No shareable windows found'), 30000, 'the window list');
      if (!find()) byText('button', 'Reload', dialog).click();
    }
    const source = await waitFor(find, 30000, 'the helper window among the sources');
    source.click();
    await waitFor(() => source.getAttribute('aria-checked') === 'true', 5000, 'the window selected');
    const thumbnail = source.querySelector('img');
    return { sources: [...dialog.querySelectorAll('button.source')].map(named), thumbnail: !!thumbnail };
  )");
  EXPECT_TRUE(alice.screenshot("voice-share-picker.png"));
  ASSERT_TRUE(picked.is_object()) << alice.eval("return document.querySelector('[role=dialog]')?.innerText ?? null;");
  EXPECT_TRUE(picked.value("thumbnail", false)) << picked.dump();
  json started = alice.eval(R"(
    const { waitFor, byText } = window.__e2e;
    const dialog = document.querySelector('[role=dialog]');
    const start = await waitFor(() => {
      const b = byText('button', 'Start sharing', dialog);
      return b && !b.disabled ? b : null;
    }, 5000, 'an enabled start button');
    start.click();
    const button = await waitFor(() => {
      const b = document.querySelector('[data-testid=voice-controls] [data-video-button=screen]');
      return b?.getAttribute('aria-pressed') === 'true' ? b : null;
    }, 20000, 'the share to run');
    return { label: button.getAttribute('aria-label'), dialog: !!document.querySelector('[role=dialog]'),
             errors: [...document.querySelectorAll('.alert[role=alert]')].map((e) => e.textContent) };
  )");
  EXPECT_EQ(started.value("label", ""), "Stop sharing") << started.dump();
  EXPECT_FALSE(started.value("dialog", true));
  EXPECT_EQ(started["errors"], json::array()) << started.dump();

  // Bob receives the window: complete keyframes of the window's size.
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && stream_facts(bob.received(1, kScreen)).keyframes < 1) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  StreamFacts facts = stream_facts(bob.received(1, kScreen));
  EXPECT_GE(facts.keyframes, 1u) << alice.log();
  EXPECT_GE(facts.frames, facts.keyframes);
  EXPECT_EQ(facts.unreadable, 0u);
  EXPECT_TRUE(facts.codec.starts_with("avc1")) << facts.codec;
  EXPECT_EQ(facts.width, 640u);
  EXPECT_EQ(facts.height, 360u);
  // ... and decodes them to the window's picture: its size and its colour
  // (0x2E8B57, give or take the colour conversions).
  // As a receiver does, it starts at a keyframe and, after a frame that
  // never came, waits for the next one.
  H264Pictures pictures;
  ASSERT_TRUE(pictures.ready());
  std::optional<std::uint32_t> previous;
  bool decoding = false;
  for (const auto& r : bob.received(1, kScreen)) {
    auto f = orvanta::client::parse_video_payload(r.payload, false, 0);
    if (!f) continue;
    const std::span<const std::uint8_t> data(f->payload.data(), f->payload.size());
    if (previous && r.number != *previous + 1) decoding = false;
    previous = r.number;
    decoding = decoding || (orvanta::capture::has_sps_nal(data) && orvanta::capture::has_idr_nal(data));
    if (decoding) pictures.decode(f->payload);
  }
  EXPECT_GT(pictures.pictures, 0);
  EXPECT_EQ(pictures.errors, 0);
  EXPECT_EQ(pictures.width, 640);
  EXPECT_EQ(pictures.height, 360);
  EXPECT_NEAR(pictures.colour[0], 0x2E, 24);
  EXPECT_NEAR(pictures.colour[1], 0x8B, 24);
  EXPECT_NEAR(pictures.colour[2], 0x57, 24);
  EXPECT_TRUE(alice.screenshot("voice-sharing.png"));

  // Stopping: the button turns back and bob's stream ends.
  alice.eval(R"(
    const screen = () => document.querySelector('[data-testid=voice-controls] [data-video-button=screen]');
    screen().click();
    await window.__e2e.waitFor(() => screen()?.getAttribute('aria-pressed') === 'false', 10000, 'the share to stop');
    return true;
  )");
  std::this_thread::sleep_for(1s);
  const std::size_t after_stop = bob.received(1, kScreen).size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bob.received(1, kScreen).size(), after_stop);
}

}  // namespace
