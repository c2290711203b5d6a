// The own video on its way out: packing, encryption and fragments at the
// 1181-byte boundary and for large frames, the senders following the source
// flags, the byte-limited queue with its overflow, and the token bucket of
// the video tick, all on a fake clock.
#include <gtest/gtest.h>

#include <numeric>

#include "client/video/tests/video_fixture.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;
using capture::VideoSource;

std::size_t sealed_size(const std::vector<Datagram>& ds) {
  return std::accumulate(ds.begin(), ds.end(), std::size_t{0},
                         [](std::size_t n, const Datagram& d) { return n + d.size() - kVideoHeaderSize; });
}

std::vector<std::size_t> sizes(const std::vector<Datagram>& ds) {
  std::vector<std::size_t> out;
  for (const auto& d : ds) out.push_back(d.size());
  return out;
}

TEST(VideoSend, FragmentsAtAndAroundTheBoundaryAndLargeFramesReassemble) {
  VideoPair g = VideoPair::make();
  VideoSender sender{77, 0, VideoSource::camera};
  // The encryption adds a fixed amount while the frame counter stays small;
  // an empty frame shows how much, so the next frames can hit exact sizes.
  const std::size_t empty = sealed_size(pack(sender, g.a, video_frame(0, true)));
  struct Case {
    std::size_t sealed;
    std::vector<std::size_t> datagrams;
  };
  const std::vector<Case> cases = {
      {1180, {1199}},
      {1181, {1200}},
      {1182, {1200, 20}},
      {2 * 1181, {1200, 1200}},
      {2 * 1181 + 1, {1200, 1200, 20}},
  };
  VideoStreams streams;
  SinkRecord rec;
  const auto t0 = VideoInstant{} + 1h;
  // The receiver starts at the probe frame, a keyframe.
  for (const auto& d : pack(sender, g.a, video_frame(0, true))) streams.handle(as_video(d), t0, &g.b, rec.sink());
  for (const auto& c : cases) {
    const auto frame = video_frame(c.sealed - empty, false, 3000);
    const std::uint32_t id = sender.frame_id;
    auto ds = pack(sender, g.a, frame);
    EXPECT_EQ(sizes(ds), c.datagrams) << c.sealed;
    EXPECT_EQ(sender.frame_id, id + 1);
    for (std::size_t i = 0; i < ds.size(); ++i) {
      auto v = as_video(ds[i]);
      EXPECT_EQ(v.stream, 77u);
      EXPECT_EQ(v.source, 2);
      EXPECT_EQ(v.frame_id, id);
      EXPECT_EQ(v.fragment_index, i);
      EXPECT_EQ(v.fragment_count, ds.size());
      EXPECT_EQ(v.flags, 0);
    }
    // Delivered in reverse order, the frame still comes out whole.
    for (auto it = ds.rbegin(); it != ds.rend(); ++it) streams.handle(as_video(*it), t0, &g.b, rec.sink());
    ASSERT_FALSE(rec.shown.empty());
    EXPECT_EQ(rec.shown.back().frame.payload, frame.payload) << c.sealed;
  }
  EXPECT_EQ(rec.shown.size(), 1 + cases.size());

  // A large keyframe: every datagram within 1200 bytes, whole at the other end.
  const auto big = video_frame(3'000'000, true, 9000, "vp8");
  auto ds = pack(sender, g.a, big);
  EXPECT_EQ(ds.size(), (sealed_size(ds) + 1180) / 1181);
  for (const auto& d : ds) EXPECT_LE(d.size(), kMaxDatagramSize);
  for (const auto& d : ds) streams.handle(as_video(d), t0, &g.b, rec.sink());
  ASSERT_EQ(rec.shown.size(), 2 + cases.size());
  const ShownFrame& last = rec.shown.back();
  EXPECT_EQ(last.user, 1u);
  EXPECT_EQ(last.source, VideoSource::camera);
  EXPECT_EQ(last.frame.payload, big.payload);
  EXPECT_EQ(last.frame.codec, "vp8");
  EXPECT_EQ(last.frame.width, 1280);
  EXPECT_EQ(last.frame.height, 720);
  EXPECT_EQ(last.frame.timestamp, 9000u);
  EXPECT_TRUE(last.frame.keyframe);
}

TEST(VideoSend, RefusedFramesLeaveTheFrameIdAlone) {
  VideoPair g = VideoPair::make();
  VideoSender sender{5, 0xFFFFFFFF, VideoSource::screen};
  // Codec names up to 255 bytes travel; 256 do not.
  EXPECT_TRUE(pack_video_frame(sender, g.a, video_frame(10, true, 0, std::string(255, 'c'))));
  EXPECT_EQ(sender.frame_id, 0u);  // wrapped
  auto refused = pack_video_frame(sender, g.a, video_frame(10, true, 0, std::string(256, 'c')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(media::display_media_error(refused.error()), "ungültiges Videobild");
  EXPECT_EQ(sender.frame_id, 0u);

  // More than 65535 fragments cannot be numbered.
  auto huge = pack_video_frame(sender, g.a, video_frame(65535 * kMaxVideoFragment, true));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, media::MediaError::Kind::VideoTooLarge);
  EXPECT_GT(huge.error().count, 65535 * kMaxVideoFragment);
  EXPECT_EQ(media::display_media_error(huge.error()),
            "Videobild mit " + std::to_string(huge.error().count) + " Byte ist zu groß");
  EXPECT_EQ(sender.frame_id, 0u);
}

TEST(VideoSend, FramesWithoutSenderOrGroupOrWithErrorsQueueNothing) {
  VideoPair g = VideoPair::make();
  VideoSenders senders;
  VideoPacer pacer;
  std::vector<VideoSource> asked;
  KeyframeCallback keyframe = [&](VideoSource s) { asked.push_back(s); };
  sync_video_senders(senders, true, false, 9, keyframe);
  asked.clear();

  send_video_frame(senders, pacer, &g.a, VideoSource::camera, video_frame(100, true), keyframe);  // no sender
  send_video_frame(senders, pacer, nullptr, VideoSource::screen, video_frame(100, true), keyframe);  // no group
  e2ee::voice::VoiceGroupSession removed = std::move(g.b);
  removed.group.reset();
  send_video_frame(senders, pacer, &removed, VideoSource::screen, video_frame(100, true), keyframe);
  send_video_frame(senders, pacer, &g.a, VideoSource::screen, video_frame(1, true, 0, std::string(256, 'x')),
                   keyframe);
  EXPECT_TRUE(pacer.queue().empty());
  EXPECT_EQ(senders.at(VideoSource::screen).frame_id, 0u);
  EXPECT_TRUE(asked.empty());

  send_video_frame(senders, pacer, &g.a, VideoSource::screen, video_frame(3000, true), keyframe);
  EXPECT_EQ(pacer.queue().size(), 3u);
  EXPECT_EQ(pacer.queued_bytes(), sealed_size({pacer.queue()[0].datagram, pacer.queue()[1].datagram,
                                               pacer.queue()[2].datagram}) + 3 * kVideoHeaderSize);
  EXPECT_EQ(senders.at(VideoSource::screen).frame_id, 1u);
}

TEST(VideoSend, SendersFollowTheSourceFlags) {
  VideoSenders senders;
  std::vector<VideoSource> asked;
  KeyframeCallback keyframe = [&](VideoSource s) { asked.push_back(s); };

  sync_video_senders(senders, true, true, 4, keyframe);
  EXPECT_EQ(asked, (std::vector{VideoSource::screen, VideoSource::camera}));
  EXPECT_EQ(senders.at(VideoSource::camera).participant, 4u);
  senders.at(VideoSource::screen).frame_id = 40;
  senders.at(VideoSource::camera).frame_id = 50;

  asked.clear();
  sync_video_senders(senders, true, false, 4, keyframe);  // screen kept as it was
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders.at(VideoSource::screen).frame_id, 40u);

  sync_video_senders(senders, true, true, 4, keyframe);  // the camera starts afresh
  EXPECT_EQ(asked, std::vector{VideoSource::camera});
  EXPECT_EQ(senders.at(VideoSource::camera).frame_id, 0u);
  EXPECT_EQ(senders.at(VideoSource::camera).source, VideoSource::camera);

  sync_video_senders(senders, false, false, 4, keyframe);
  EXPECT_TRUE(senders.empty());
}

std::vector<Datagram> datagrams(std::size_t count, std::size_t size, std::uint8_t tag = 0) {
  return std::vector<Datagram>(count, Datagram(size, tag));
}

TEST(VideoPacer, OverflowDropsTheNewFrameAndItsSourcesQueueAndAsksForAKeyframe) {
  VideoPacer p;
  // 400000 bytes of screen datagrams, then 150000 bytes of camera: the
  // camera frame goes, the screen's datagrams stay.
  ASSERT_TRUE(p.enqueue(VideoSource::screen, datagrams(400, 1000, 1)));
  EXPECT_FALSE(p.enqueue(VideoSource::camera, datagrams(150, 1000, 2)));
  EXPECT_EQ(p.queued_bytes(), 400000u);
  EXPECT_EQ(p.queue().size(), 400u);

  // Up to the limit exactly still fits.
  ASSERT_TRUE(p.enqueue(VideoSource::camera, datagrams(100, 1000, 2)));
  EXPECT_EQ(p.queued_bytes(), 500000u);
  // One byte more from the screen drops the screen's queue, not the camera's.
  EXPECT_FALSE(p.enqueue(VideoSource::screen, datagrams(1, 1, 1)));
  EXPECT_EQ(p.queued_bytes(), 100000u);
  for (const auto& e : p.queue()) EXPECT_EQ(e.source, VideoSource::camera);

  // A frame larger than the whole limit still goes into an empty queue.
  VideoPacer empty;
  EXPECT_TRUE(empty.enqueue(VideoSource::screen, datagrams(600, 1000)));
  EXPECT_EQ(empty.queued_bytes(), 600000u);

  // Through the send path, the overflow asks for a keyframe of that source.
  VideoPair g = VideoPair::make();
  VideoSenders senders;
  std::vector<VideoSource> asked;
  KeyframeCallback keyframe = [&](VideoSource s) { asked.push_back(s); };
  sync_video_senders(senders, true, true, 3, nullptr);
  send_video_frame(senders, p, &g.a, VideoSource::camera, video_frame(450000, true), keyframe);
  EXPECT_EQ(asked, std::vector{VideoSource::camera});
  EXPECT_EQ(p.queued_bytes(), 0u);
  EXPECT_EQ(senders.at(VideoSource::camera).frame_id, 1u);  // the frame was made, then dropped
}

TEST(VideoPacer, FirstTickTakesOneDatagramAndAnIdleSecondRefillsOnlyTheBurst) {
  VideoPacer p;
  ASSERT_TRUE(p.enqueue(VideoSource::screen, datagrams(100, 1200)));
  const auto t0 = VideoInstant{} + 1h;
  EXPECT_EQ(p.take(t0).size(), 1u);
  EXPECT_DOUBLE_EQ(p.budget(), -1200.0);
  EXPECT_EQ(p.queued_bytes(), 99u * 1200);

  // After an idle second the budget is the burst, not a second's rate:
  // datagrams go until it is no longer positive, the last one overdrawing.
  EXPECT_EQ(p.take(t0 + 1s).size(), 17u);  // 16 × 1200 = 19200, the 17th overdraws
  EXPECT_DOUBLE_EQ(p.budget(), 20000.0 - 17 * 1200);

  // Spent budget: one datagram per tick while a burst would cover it, then
  // none.
  EXPECT_EQ(p.take(t0 + 1s).size(), 1u);
  EXPECT_DOUBLE_EQ(p.budget(), 20000.0 - 18 * 1200);
  while (!p.take(t0 + 1s).empty()) {
  }
  EXPECT_LT(p.budget() + kVideoBurst, 1200.0);
  EXPECT_GE(p.budget() + kVideoBurst, 0.0);
  VideoPacer big;
  ASSERT_TRUE(big.enqueue(VideoSource::screen, datagrams(2, 30000)));
  EXPECT_TRUE(big.take(t0).empty());  // 0 + 20000 < 30000
  EXPECT_EQ(big.take(t0 + 30ms).size(), 1u);  // budget 20000 > 0: taken, overdrawn
  EXPECT_DOUBLE_EQ(big.budget(), -10000.0);

  p.reset();
  EXPECT_TRUE(p.queue().empty());
  EXPECT_EQ(p.queued_bytes(), 0u);
  EXPECT_DOUBLE_EQ(p.budget(), 0.0);
}

TEST(VideoPacer, FiveMillisecondTicksStayWithinRateAndBurst) {
  // A full queue drained by 5 ms ticks for two seconds: what left by any
  // tick never exceeds rate × elapsed + burst + one datagram.
  struct Case {
    std::size_t datagram;
    std::chrono::microseconds tick;
  };
  for (const Case c : {Case{1200, 5000us}, Case{20, 5000us}, Case{1200, 7300us}, Case{20000, 5000us}}) {
    VideoPacer p;
    ASSERT_TRUE(p.enqueue(VideoSource::camera, datagrams(3'000'000 / c.datagram, c.datagram)));
    const auto t0 = VideoInstant{} + 1h;
    double sent = 0;
    for (auto t = t0; t <= t0 + 2s; t += c.tick) {
      for (const auto& d : p.take(t)) sent += static_cast<double>(d.size());
      const double elapsed = std::chrono::duration<double>(t - t0).count();
      ASSERT_LE(sent, kVideoRate * elapsed + kVideoBurst + static_cast<double>(c.datagram)) << c.datagram;
    }
    // …and the link is used: at least the rate less one burst.
    EXPECT_GE(sent, kVideoRate * 2.0 - kVideoBurst) << c.datagram;
  }
}

TEST(VideoTick, SendsVideoFirstThenKeyframeRequests) {
  VideoPair g = VideoPair::make();
  VideoSender sender{12, 0, VideoSource::screen};
  VideoStreams streams;
  SinkRecord rec;
  const auto t0 = VideoInstant{} + 1h;
  // A delta frame as the first one: the stream waits for a keyframe.
  for (const auto& d : pack(sender, g.a, video_frame(10, false))) streams.handle(as_video(d), t0, &g.b, rec.sink());
  VideoPacer pacer;
  ASSERT_TRUE(pacer.enqueue(VideoSource::camera, datagrams(1, 300, 9)));
  auto out = video_tick(pacer, streams, t0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Datagram(300, 9));
  EXPECT_EQ(out[1], serialize_media_datagram(media_packet::KeyframeRequest{12, 1}));
  EXPECT_TRUE(video_tick(pacer, streams, t0 + 5ms).empty());
}

}  // namespace
}  // namespace orvanta::client::testing
