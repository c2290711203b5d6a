// Remote video put back together: frames taken in order from a keyframe on,
// a gap waiting for the next keyframe, old and mismatching fragments, the
// bound of 16 incomplete frames, the frame interval, frames that do not
// open, and the tick's expiry and keyframe requests on a fake clock.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/video/tests/video_fixture.hpp"
#include "testkit/sanitized_build.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;
using capture::VideoSource;

const VideoInstant t0 = VideoInstant{} + 1h;

// A sender (participant 30, camera) and a receiver, with frames made by id.
struct Link {
  VideoPair g = VideoPair::make();
  VideoSender sender{30, 0, VideoSource::camera};
  VideoStreams streams;
  SinkRecord rec;

  std::vector<Datagram> frame(std::uint32_t id, bool keyframe, std::size_t bytes = 2500,
                              std::uint32_t timestamp = 0) {
    sender.frame_id = id;
    return pack(sender, g.a, video_frame(bytes, keyframe, timestamp));
  }
  void deliver(const std::vector<Datagram>& ds, VideoInstant at = t0) {
    for (const auto& d : ds) streams.handle(as_video(d), at, &g.b, rec.sink());
  }
  void deliver(const Datagram& d, VideoInstant at = t0) { streams.handle(as_video(d), at, &g.b, rec.sink()); }
  std::vector<std::uint32_t> shown_timestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& s : rec.shown) out.push_back(s.frame.timestamp);
    return out;
  }
  const VideoStream& stream() const { return streams.streams().at({30, 2}); }
};

TEST(VideoReceive, FramesAreTakenInOrderFromAKeyframeOn) {
  struct Step {
    std::uint32_t id;
    bool keyframe;
    bool shown;
    bool needs_keyframe_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a delta frame first waits for the keyframe", {{1, false, false, true}, {2, true, true, false}, {3, false, true, false}}},
      {"a gap waits for the next keyframe",
       {{1, true, true, false}, {2, false, true, false}, {4, false, false, true}, {5, false, false, true},
        {6, true, true, false}, {7, false, true, false}}},
      {"a keyframe after a gap is taken at once", {{1, true, true, false}, {9, true, true, false}}},
      {"frame ids wrap", {{0xFFFFFFFE, true, true, false}, {0xFFFFFFFF, false, true, false}, {0, false, true, false}}},
      {"an older frame is not taken", {{6, true, true, false}, {5, true, false, false}, {6, true, false, false}}},
  };
  for (const auto& c : cases) {
    Link l;
    std::size_t shown = 0;
    for (const auto& s : c.steps) {
      l.deliver(l.frame(s.id, s.keyframe, 2500, s.id));
      if (s.shown) ++shown;
      ASSERT_EQ(l.rec.shown.size(), shown) << c.name << ", frame " << s.id;
      EXPECT_EQ(l.stream().needs_keyframe, s.needs_keyframe_after) << c.name << ", frame " << s.id;
      if (s.shown) {
        EXPECT_EQ(l.rec.shown.back().frame.timestamp, s.id) << c.name;
      }
    }
    EXPECT_TRUE(l.stream().partial.empty()) << c.name;
  }
}

TEST(VideoReceive, LateDuplicateAndMismatchingFragmentsChangeNothing) {
  Link l;
  auto five = l.frame(5, true);
  auto six = l.frame(6, true);
  ASSERT_EQ(five.size(), 3u);
  l.deliver(six);
  ASSERT_EQ(l.rec.shown.size(), 1u);
  l.deliver(five[0]);  // not newer than the frame shown
  EXPECT_TRUE(l.stream().partial.empty());

  auto seven = l.frame(7, false);
  l.deliver(seven[0]);
  l.deliver(seven[0]);  // the same fragment again
  ASSERT_EQ(l.stream().partial.size(), 1u);
  EXPECT_EQ(l.stream().partial.at(7).missing, 2u);

  // Another fragment count for the same frame is dropped; the first stays.
  auto other = as_video(seven[1]);
  other.fragment_count = 4;
  l.streams.handle(other, t0, &l.g.b, l.rec.sink());
  EXPECT_EQ(l.stream().partial.at(7).missing, 2u);
  EXPECT_EQ(l.stream().partial.at(7).header.fragment_count, 3u);

  // Datagrams that are invalid before any lookup create nothing.
  for (auto bad : {std::pair<std::uint8_t, std::uint16_t>{0, 1}, {3, 1}, {2, 0}}) {
    auto v = as_video(seven[1]);
    v.stream = 99;
    v.source = bad.first;
    v.fragment_count = bad.second;
    l.streams.handle(v, t0, &l.g.b, l.rec.sink());
  }
  auto past_end = as_video(seven[1]);
  past_end.stream = 99;
  past_end.fragment_index = 3;
  l.streams.handle(past_end, t0, &l.g.b, l.rec.sink());
  // …and nothing without a voice group.
  auto no_group = as_video(seven[1]);
  no_group.stream = 98;
  l.streams.handle(no_group, t0, nullptr, l.rec.sink());
  EXPECT_EQ(l.streams.streams().size(), 1u);

  l.deliver(seven[2]);
  l.deliver(seven[1]);
  ASSERT_EQ(l.rec.shown.size(), 2u);
  EXPECT_FALSE(l.stream().needs_keyframe);
}

TEST(VideoReceive, IncompleteFramesAreBoundedAndDiscardedByANewerWholeFrame) {
  Link l;
  l.deliver(l.frame(1, true));
  // Frames 2 to 17 each lack their last fragment: the 17th incomplete frame
  // pushes out the one with the smallest id.
  for (std::uint32_t id = 2; id <= 17; ++id) l.deliver(l.frame(id, false)[0]);
  EXPECT_EQ(l.stream().partial.size(), 16u);
  EXPECT_FALSE(l.stream().needs_keyframe);
  l.deliver(l.frame(18, false)[0]);
  EXPECT_EQ(l.stream().partial.size(), 16u);
  EXPECT_FALSE(l.stream().partial.contains(2));
  EXPECT_TRUE(l.stream().needs_keyframe);

  // Completing frame 20 drops the incomplete frames before it, not after.
  Link m;
  m.deliver(m.frame(1, true));
  m.deliver(m.frame(8, false)[0]);
  m.deliver(m.frame(9, false)[1]);
  m.deliver(m.frame(21, false)[0]);
  m.deliver(m.frame(10, true));
  ASSERT_EQ(m.rec.shown.size(), 2u);
  EXPECT_EQ(m.stream().partial.size(), 1u);
  EXPECT_TRUE(m.stream().partial.contains(21));
  EXPECT_EQ(m.stream().last_frame, 10u);
}

TEST(VideoReceive, FrameIntervalFollowsTimestampsOfConsecutiveFrames) {
  struct Case {
    std::uint32_t from, to;
    std::chrono::microseconds interval;
  };
  for (const Case c : {Case{0, 3000, 33333us}, Case{0, 45000, 250000us}, Case{0, 22500, 250000us},
                       Case{0, 22499, 249988us}, Case{100, 90100, 250000us}, Case{0xFFFFFC18, 2000, 33333us},
                       Case{5000, 4000, 250000us}}) {
    Link l;
    l.deliver(l.frame(1, true, 100, c.from));
    EXPECT_EQ(l.stream().frame_interval, 0us);
    l.deliver(l.frame(2, false, 100, c.to));
    ASSERT_EQ(l.rec.shown.size(), 2u);
    EXPECT_EQ(l.stream().frame_interval, c.interval) << c.from << " -> " << c.to;
  }
  // After a gap the interval is kept.
  Link l;
  l.deliver(l.frame(1, true, 100, 0));
  l.deliver(l.frame(2, false, 100, 3000));
  l.deliver(l.frame(5, true, 100, 60000));
  EXPECT_EQ(l.rec.shown.size(), 3u);
  EXPECT_EQ(l.stream().frame_interval, 33333us);
}

// A frame sealed by the sender as it likes, then cut as the send path does.
std::vector<Datagram> sealed_frame(e2ee::voice::VoiceGroupSession& g, std::uint8_t header_source,
                                   std::uint64_t context, std::vector<std::uint8_t> payload) {
  const auto header = video_auth_header(30, header_source, 1, 0, 1);
  auto sealed = e2ee::voice::encrypt_media_frame(g, context, payload, header);
  EXPECT_TRUE(sealed);
  std::vector<Datagram> out;
  const std::size_t count = *video_fragment_count(sealed->size());
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(serialize_media_datagram(media_packet::Video{30, header_source, 1, 0, 1, static_cast<std::uint16_t>(i),
                                                               static_cast<std::uint16_t>(count),
                                                               video_fragment(*sealed, i)}));
  return out;
}

TEST(VideoReceive, FramesThatDoNotOpenOrReadAreDropped) {
  const std::vector<std::uint8_t> good = write_video_payload(video_frame(10, true));
  struct Case {
    const char* name;
    std::uint64_t context;
    std::vector<std::uint8_t> payload;
    bool tamper;
    bool needs_keyframe;
  };
  const std::vector<Case> cases = {
      {"context screen on a camera stream", 1, good, false, true},
      {"tampered ciphertext", 2, good, true, true},
      {"payload under 5 bytes", 2, {0, 1, 0, 1}, false, false},
      {"codec past the end", 2, {0, 1, 0, 1, 4, 'a', 'b'}, false, false},
      {"codec not UTF-8", 2, {0, 1, 0, 1, 1, 0xFF}, false, false},
  };
  for (const auto& c : cases) {
    Link l;
    auto ds = sealed_frame(l.g.a, 2, c.context, c.payload);
    if (c.tamper) ds.back().back() ^= 1;
    l.deliver(ds);
    EXPECT_TRUE(l.rec.shown.empty()) << c.name;
    EXPECT_EQ(l.stream().needs_keyframe, c.needs_keyframe) << c.name;
  }
  Link ok;
  ok.deliver(sealed_frame(ok.g.a, 2, 2, good));
  EXPECT_EQ(ok.rec.shown.size(), 1u);
}

TEST(VideoReceive, VideoPayloadsAndSenderIdentities) {
  struct Payload {
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  for (const auto& c : std::vector<Payload>{{{}, false},
                                            {{0, 1, 0, 2}, false},
                                            {{0, 1, 0, 2, 0}, true},
                                            {{0, 1, 0, 2, 2, 'h'}, false},
                                            {{0, 1, 0, 2, 2, 'h', 'i'}, true},
                                            {{0, 1, 0, 2, 2, 0xC3, 0x28}, false}}) {
    EXPECT_EQ(parse_video_payload(c.bytes, false, 0).has_value(), c.ok) << c.bytes.size();
  }
  auto f = parse_video_payload(std::vector<std::uint8_t>{0x05, 0x00, 0x02, 0xD0, 3, 'v', 'p', '9', 7, 8}, true, 42);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280);
  EXPECT_EQ(f->height, 720);
  EXPECT_EQ(f->codec, "vp9");
  EXPECT_EQ(f->payload, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_TRUE(f->keyframe);
  EXPECT_EQ(f->timestamp, 42u);
  EXPECT_EQ(write_video_payload(*f), (std::vector<std::uint8_t>{0x05, 0x00, 0x02, 0xD0, 3, 'v', 'p', '9', 7, 8}));

  struct Identity {
    std::string text;
    std::optional<std::uint64_t> user;
  };
  for (const auto& c : std::vector<Identity>{{"42", 42},
                                             {"+42", 42},
                                             {"007", 7},
                                             {"18446744073709551615", UINT64_MAX},
                                             {"18446744073709551616", std::nullopt},
                                             {"", std::nullopt},
                                             {"+", std::nullopt},
                                             {"-1", std::nullopt},
                                             {"++1", std::nullopt},
                                             {" 1", std::nullopt},
                                             {"4a2", std::nullopt}}) {
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(user_of_identity(bytes), c.user) << c.text;
  }
}

TEST(VideoReceive, TickDropsStaleFramesExpiresIdleStreamsAndAsksEvery500ms) {
  Link l;
  l.deliver(l.frame(1, true, 2500, 0));
  l.deliver(l.frame(2, false, 2500, 3000));  // interval 33333 µs: frames wait 100 ms
  auto three = l.frame(3, false, 2500, 6000);
  l.deliver(three[0], t0 + 10ms);

  l.streams.expire(t0 + 109ms);
  EXPECT_EQ(l.stream().partial.size(), 1u);
  EXPECT_TRUE(l.streams.keyframe_requests(t0 + 109ms).empty());
  l.streams.expire(t0 + 110ms);
  EXPECT_TRUE(l.stream().partial.empty());
  EXPECT_TRUE(l.stream().needs_keyframe);

  // Requests at once, then every 500 ms while the keyframe is missing.
  const Datagram request = serialize_media_datagram(media_packet::KeyframeRequest{30, 2});
  EXPECT_EQ(l.streams.keyframe_requests(t0 + 110ms), std::vector<Datagram>{request});
  EXPECT_TRUE(l.streams.keyframe_requests(t0 + 609ms).empty());
  EXPECT_EQ(l.streams.keyframe_requests(t0 + 610ms), std::vector<Datagram>{request});
  // The rest of frame 3 arrives late: it starts an incomplete frame again.
  l.deliver({three[1], three[2]}, t0 + 700ms);
  EXPECT_EQ(l.rec.shown.size(), 2u);
  l.deliver(l.frame(4, true), t0 + 800ms);
  EXPECT_EQ(l.rec.shown.size(), 3u);
  EXPECT_TRUE(l.streams.keyframe_requests(t0 + 2s).empty());

  // A slower stream waits two frame intervals (here the 250 ms ceiling).
  Link slow;
  slow.deliver(slow.frame(1, true, 100, 0));
  slow.deliver(slow.frame(2, false, 100, 90000));
  slow.deliver(slow.frame(3, false)[0], t0);
  slow.streams.expire(t0 + 499ms);
  EXPECT_EQ(slow.stream().partial.size(), 1u);
  slow.streams.expire(t0 + 500ms);
  EXPECT_TRUE(slow.stream().partial.empty());

  // A stream with no datagram for 10 s is forgotten and starts afresh.
  l.streams.expire(t0 + 800ms + 9999ms);
  EXPECT_EQ(l.streams.streams().size(), 1u);
  l.streams.expire(t0 + 800ms + 10s);
  EXPECT_TRUE(l.streams.streams().empty());
  l.deliver(l.frame(5, false), t0 + 11s);
  EXPECT_EQ(l.rec.shown.size(), 3u);
  EXPECT_TRUE(l.stream().needs_keyframe);
}

TEST(VideoReceive, WhatOneSenderMakesUsHoldIsBounded) {
  Link l;
  l.deliver(l.frame(1, true));
  // Incomplete frames of about 3 MiB each: the third pushes out the first.
  std::vector<std::vector<Datagram>> big;
  for (std::uint32_t id = 2; id <= 4; ++id) {
    auto ds = l.frame(id, false, 3u << 20);
    ds.pop_back();
    l.deliver(ds);
    big.push_back(std::move(ds));
  }
  EXPECT_LE(l.stream().bytes, kMaxVideoStreamBytes);
  EXPECT_FALSE(l.stream().partial.contains(2));
  EXPECT_TRUE(l.stream().partial.contains(4));
  EXPECT_TRUE(l.stream().needs_keyframe);

  // A frame that alone passes the bound is never held whole.
  Link m;
  m.deliver(m.frame(1, true, 9u << 20));
  EXPECT_TRUE(m.rec.shown.empty());
  EXPECT_LE(m.stream().bytes, kMaxVideoStreamBytes);

  // Only as many streams as the other members can send: with one other
  // member, two.
  Link n;
  const auto packets = n.frame(1, false, 10);  // `one` reads its payload from here
  auto one = as_video(packets[0]);
  for (std::uint32_t s = 0; s < kMaxVideoStreams + 3; ++s) {
    one.stream = s;
    n.streams.handle(one, t0, &n.g.b, n.rec.sink());
  }
  EXPECT_EQ(n.streams.streams().size(), kVideoSourcesPerMember);
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A relay that sends fragments of never-complete 7.5 MiB frames under 64
// stream ids no member owns: 480 MiB if every stream were put together.
TEST(VideoReceive, AFloodOfUnknownStreamsIsDroppedAndStaysBounded) {
  struct Case {
    std::uint64_t members;
    std::size_t streams;
    std::size_t most_bytes;
  };
  const Case cases[] = {
      {2, kVideoSourcesPerMember, kVideoSourcesPerMember * kMaxVideoStreamBytes},  // one other member
      {40, kMaxVideoStreams, kMaxVideoBytes},  // 39 others could send 64 streams: the global bound holds
  };
  std::vector<std::uint8_t> payload(16u << 10, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    VideoPair g = VideoPair::make(c.members);
    VideoStreams streams;
    SinkRecord rec;
    const std::size_t before = resident_bytes();
    media_packet::Video v;
    v.source = 2;
    v.frame_id = 1;
    v.fragment_count = 480;  // 7.5 MiB announced, within a stream's bound; never complete
    v.payload = ByteView(payload.data(), payload.size());
    for (std::uint32_t stream = 1000; stream < 1000 + 64; ++stream) {
      v.stream = stream;
      for (std::uint16_t i = 0; i + 1 < v.fragment_count; ++i) {
        v.fragment_index = i;
        streams.handle(v, t0, &g.b, rec.sink());
      }
    }
    EXPECT_EQ(streams.streams().size(), c.streams);
    EXPECT_LE(streams.buffered_bytes(), c.most_bytes);
    EXPECT_TRUE(rec.shown.empty());
    const std::size_t after = resident_bytes();
    RecordProperty("members_" + std::to_string(c.members) + "_held_bytes", std::to_string(streams.buffered_bytes()));
    RecordProperty("members_" + std::to_string(c.members) + "_resident_growth_bytes",
                   std::to_string(after > before ? after - before : 0));
    if (!testkit::kSanitizedBuild) {
      EXPECT_LE(after, before + 70'000'000);
    }
  }
}

}  // namespace
}  // namespace orvanta::client::testing
