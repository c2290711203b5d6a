// The client's video components on the links of headless voice peers,
// through the test server's media relay: frames cut at and around the
// fragment boundary and large frames arrive whole and in order, a receiver
// that lost frames waits for the next keyframe and asks the sender for one
// through the relay, and the sender's encoder is asked at most every 500 ms.
#include "testkit/voice_peer/tests/voice_fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "client/video/video_keyframes.hpp"
#include "client/video/video_send.hpp"

namespace orvanta::testkit {
namespace {

using namespace std::chrono_literals;
using capture::VideoSource;
using client::VideoInstant;

struct Shown {
  std::uint64_t user = 0;
  VideoSource source = VideoSource::screen;
  capture::VideoFrame frame;
};

// One participant as the voice session would run it: the send path, the
// 5 ms video tick, reassembly of what arrives and the keyframe throttle.
struct VideoEnd {
  Peer peer;
  client::VideoSenders senders;
  client::VideoPacer pacer;
  client::VideoStreams streams;
  std::vector<Shown> shown;
  std::vector<std::pair<VideoSource, VideoInstant>> asked;  // emissions of the throttle
  std::shared_ptr<client::KeyframeThrottle> throttle;
  std::uint64_t requests_received = 0;

  void attach(asio::io_context& io) {
    throttle = client::KeyframeThrottle::make(
        [this](VideoSource s) { asked.emplace_back(s, std::chrono::steady_clock::now()); },
        client::timer_schedule(io.get_executor()));
    peer->set_datagram_tap([this](ByteView d) {
      auto parsed = parse_media_datagram(d);
      if (!parsed) return false;
      const auto now = std::chrono::steady_clock::now();
      if (auto* v = std::get_if<media_packet::Video>(&*parsed)) {
        streams.handle(*v, now, peer->group(), [this](std::uint64_t user, VideoSource s, capture::VideoFrame&& f) {
          shown.push_back({user, s, std::move(f)});
        });
        return true;
      }
      if (auto* k = std::get_if<media_packet::KeyframeRequest>(&*parsed)) {
        ++requests_received;
        if (auto s = client::video_source_from_byte(k->source)) throttle->request(*s, now);
        return true;
      }
      return false;
    });
  }
  void send(VideoSource source, const capture::VideoFrame& f) {
    client::send_video_frame(senders, pacer, peer->group(), source, f,
                             [this](VideoSource s) { throttle->request(s, std::chrono::steady_clock::now()); });
  }
  asio::awaitable<void> tick() {
    for (auto& d : client::video_tick(pacer, streams, std::chrono::steady_clock::now())) {
      auto sending = peer->send_raw(std::move(d));
      co_await std::move(sending);
    }
  }
};

// Runs the 5 ms video tick of both ends on the peers' executor until stopped.
struct Ticker {
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  Ticker(asio::io_context& io, std::vector<std::shared_ptr<VideoEnd>> ends) {
    asio::co_spawn(
        io,
        [stop = stop, ends = std::move(ends), &io]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          while (!*stop) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
            for (auto& e : ends) {
              auto ticking = e->tick();
              co_await std::move(ticking);
            }
          }
        },
        asio::detached);
  }
};

capture::VideoFrame frame_of(std::size_t bytes, bool keyframe, std::uint32_t index) {
  capture::VideoFrame f;
  f.codec = "avc1.42e01f";
  f.payload.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 31 + index);
  f.timestamp = index * 3000;
  f.width = 640;
  f.height = 480;
  f.keyframe = keyframe;
  return f;
}

struct Pair {
  Voice v;
  std::shared_ptr<VideoEnd> a = std::make_shared<VideoEnd>();
  std::shared_ptr<VideoEnd> b = std::make_shared<VideoEnd>();
  std::optional<Ticker> ticker;

  bool start() {
    a->peer = v.member(1, {});
    if (!a->peer) return false;
    b->peer = v.member(2, {a->peer});
    if (!b->peer) return false;
    a->attach(v.io);
    b->attach(v.io);
    ticker.emplace(v.io, std::vector{a, b});
    return true;
  }
  ~Pair() {
    if (ticker) *ticker->stop = true;
    v.until([] { return false; }, 30ms);
    if (a->peer) a->peer->close();
    if (b->peer) b->peer->close();
  }
};

TEST(VideoOverRelay, FramesAroundTheFragmentBoundaryAndLargeFramesArriveWhole) {
  Pair p;
  ASSERT_TRUE(p.start());
  client::sync_video_senders(p.a->senders, false, true, p.a->peer->participant(), nullptr);

  // The sealed frame is the data plus a few dozen bytes: these sizes take it
  // across one and two fragments of 1181 bytes; then two large frames. All
  // are keyframes, so that a datagram the loopback drops under load costs
  // only its own frame, which is sent again.
  std::map<std::uint32_t, capture::VideoFrame> sent;  // by timestamp
  std::uint32_t index = 0;
  auto add = [&](std::size_t bytes) {
    auto f = frame_of(bytes, true, index++);
    sent.emplace(f.timestamp, std::move(f));
  };
  for (std::size_t bytes = 1100; bytes <= 1200; ++bytes) add(bytes);
  for (std::size_t bytes = 2290; bytes <= 2380; ++bytes) add(bytes);
  add(300'000);
  add(450'000);

  std::map<std::uint32_t, const Shown*> arrived;
  auto collect = [&] {
    for (const auto& s : p.b->shown) arrived[s.frame.timestamp] = &s;
    return arrived.size() == sent.size();
  };
  for (int round = 0; round < 5 && !collect(); ++round) {
    for (const auto& [ts, f] : sent) {
      if (arrived.contains(ts)) continue;
      p.a->send(VideoSource::camera, f);
      // One frame at a time while the queue is long, so it never overflows.
      if (p.a->pacer.queued_bytes() > 200'000) ASSERT_TRUE(p.v.until([&] { return p.a->pacer.queue().empty(); }));
    }
    p.v.until(collect, 3s);
  }
  ASSERT_EQ(arrived.size(), sent.size());
  for (const auto& [ts, f] : sent) {
    const Shown& s = *arrived.at(ts);
    EXPECT_EQ(s.user, 1u);
    EXPECT_EQ(s.source, VideoSource::camera);
    EXPECT_TRUE(s.frame.keyframe);
    EXPECT_EQ(s.frame.codec, f.codec);
    EXPECT_EQ(s.frame.width, 640);
    EXPECT_EQ(s.frame.height, 480);
    EXPECT_EQ(s.frame.payload, f.payload) << "frame of " << f.payload.size() << " bytes";
  }
}

TEST(VideoOverRelay, AReceiverThatLostFramesAsksTheSenderThroughTheRelayAtMostEvery500ms) {
  Pair p;
  ASSERT_TRUE(p.start());
  client::sync_video_senders(p.a->senders, true, false, p.a->peer->participant(), nullptr);

  // Delta frames only: the receiver never starts and keeps asking.
  std::uint32_t index = 0;
  const auto first_ask = [&] { return !p.a->asked.empty(); };
  for (int i = 0; i < 5; ++i) p.a->send(VideoSource::screen, frame_of(5000, false, index++));
  ASSERT_TRUE(p.v.until(first_ask));
  p.v.until([] { return false; }, 1300ms);
  EXPECT_TRUE(p.b->shown.empty());
  ASSERT_GE(p.a->asked.size(), 2u);
  EXPECT_GE(p.a->requests_received, p.a->asked.size());
  for (std::size_t i = 0; i < p.a->asked.size(); ++i) {
    EXPECT_EQ(p.a->asked[i].first, VideoSource::screen);
    if (i > 0) {
      // Taken when each request reached the sender: one held up in transit
      // on a busy machine brings the next one a little closer.
      EXPECT_GE(p.a->asked[i].second - p.a->asked[i - 1].second, client::kKeyframeEvery - 25ms);
    }
  }

  // The sender answers with a keyframe: it is shown and the asking stops.
  p.a->send(VideoSource::screen, frame_of(5000, true, index++));
  p.a->send(VideoSource::screen, frame_of(5000, false, index++));
  ASSERT_TRUE(p.v.until([&] { return p.b->shown.size() == 2; }));
  EXPECT_TRUE(p.b->shown[0].frame.keyframe);
  const std::size_t asked = p.a->asked.size();
  p.v.until([] { return false; }, 1100ms);
  EXPECT_LE(p.a->asked.size(), asked + 1);  // one may have been on its way
}

TEST(VideoOverRelay, OverALossyRelayOnlyKeyframesOrDirectSuccessorsAreShown) {
  Pair p;
  ASSERT_TRUE(p.start());
  p.v.server.control("PUT", "/voice/config", Json{{"loss", 0.05}, {"seed", 11}});
  client::sync_video_senders(p.a->senders, false, true, p.a->peer->participant(), nullptr);

  // The sender makes a keyframe whenever its throttle asked for one since
  // the last frame, as an encoder would.
  std::uint32_t index = 0;
  std::size_t answered = 0;
  for (int i = 0; i < 150; ++i) {
    const bool keyframe = i == 0 || p.a->asked.size() > answered;
    answered = p.a->asked.size();
    p.a->send(VideoSource::camera, frame_of(3000, keyframe, index++));
    p.v.until([] { return false; }, 10ms);
  }
  p.v.until([] { return false; }, 300ms);
  Json c = p.v.counters();
  ASSERT_GT(c["lost"], 0) << c.dump();
  EXPECT_GT(c["keyframe_requests"], 0) << c.dump();
  ASSERT_FALSE(p.b->shown.empty());
  EXPECT_LT(p.b->shown.size(), 150u);
  for (std::size_t i = 0; i < p.b->shown.size(); ++i) {
    const auto& f = p.b->shown[i].frame;
    if (!f.keyframe) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(f.timestamp, p.b->shown[i - 1].frame.timestamp + 3000) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace orvanta::testkit
