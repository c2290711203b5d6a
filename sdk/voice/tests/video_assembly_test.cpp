// Reassembly of video fragments: frames come back whole whatever the order,
// and what a sender can make the receiver hold stays bounded.
#include "sdk/voice/video_assembly.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace orvanta {
namespace {

using media_packet::Video;

struct Frame {
  std::uint32_t stream = 9;
  std::uint8_t source = 2;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;
  std::uint16_t count() const { return static_cast<std::uint16_t>(*video_fragment_count(bytes.size())); }
  Video fragment(std::size_t i) const {
    return Video{stream, source, id, id * 3000, std::uint8_t(id == 0), static_cast<std::uint16_t>(i), count(),
                 video_fragment(bytes, i)};
  }
};

Frame frame(std::uint32_t id, std::size_t size, std::uint32_t stream = 9) {
  Frame f{stream, 2, id, std::vector<std::uint8_t>(size)};
  std::iota(f.bytes.begin(), f.bytes.end(), static_cast<std::uint8_t>(id));
  return f;
}

TEST(VideoAssembly, FragmentsInAnyOrderGiveTheFrameOnce) {
  const Frame f = frame(0, 3 * kMaxVideoFragment + 10);
  const std::vector<std::size_t> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
  for (const auto& order : orders) {
    VideoAssembler a;
    std::optional<AssembledFrame> got;
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto out = a.add(f.fragment(order[k]));
      EXPECT_FALSE(out.want_keyframe);
      if (k + 1 < order.size()) EXPECT_FALSE(out.frame);
      else got = std::move(out.frame);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame, f.bytes);
    EXPECT_EQ(got->header, video_auth_header(9, 2, 0, 0, 1));
    EXPECT_EQ(a.buffered_bytes(), 0u);
    // A repeated fragment of a delivered frame gives nothing more.
    EXPECT_FALSE(a.add(f.fragment(order[0])).frame);
  }
}

TEST(VideoAssembly, InconsistentFragmentsAreIgnored) {
  const Frame f = frame(4, 2 * kMaxVideoFragment);
  struct Case {
    const char* name;
    Video bad;
  };
  Video other_count = f.fragment(1);
  other_count.fragment_count = 3;
  Video other_time = f.fragment(1);
  other_time.timestamp += 1;
  Video outside = f.fragment(1);
  outside.fragment_index = 2;
  Video none = f.fragment(1);
  none.fragment_count = 0;
  none.fragment_index = 0;
  const Case cases[] = {{"count", other_count}, {"timestamp", other_time}, {"index", outside}, {"zero", none}};
  for (const auto& c : cases) {
    VideoAssembler a;
    EXPECT_FALSE(a.add(f.fragment(0)).frame) << c.name;
    EXPECT_FALSE(a.add(c.bad).frame) << c.name;
    EXPECT_FALSE(a.add(f.fragment(0)).frame) << c.name << ": a duplicate is not a second piece";
    auto out = a.add(f.fragment(1));
    ASSERT_TRUE(out.frame) << c.name;
    EXPECT_EQ(out.frame->frame, f.bytes) << c.name;
  }
}

TEST(VideoAssembly, NewerFrameDropsAnIncompleteOneAndAsksForAKeyframe) {
  VideoAssembler a;
  const Frame first = frame(1, 2 * kMaxVideoFragment), second = frame(2, 10);
  EXPECT_FALSE(a.add(first.fragment(0)).want_keyframe);
  auto out = a.add(second.fragment(0));
  EXPECT_TRUE(out.want_keyframe);
  ASSERT_TRUE(out.frame);
  EXPECT_EQ(out.frame->frame_id, 2u);
  // The rest of the dropped frame is late now.
  auto late = a.add(first.fragment(1));
  EXPECT_FALSE(late.frame);
  EXPECT_FALSE(late.want_keyframe);
  // A complete frame followed by the next one asks for nothing.
  EXPECT_FALSE(a.add(frame(3, 10).fragment(0)).want_keyframe);
}

TEST(VideoAssembly, BoundsOnBytesAndStreams) {
  // A frame larger than a stream may hold is dropped, asked again, and the
  // stream's next frame is taken.
  VideoAssembler a;
  const Frame huge = frame(0, kMaxAssemblyBytesPerStream + kMaxVideoFragment);
  bool asked = false;
  for (std::size_t i = 0; i < huge.count(); ++i) {
    auto out = a.add(huge.fragment(i));
    EXPECT_FALSE(out.frame);
    asked = asked || out.want_keyframe;
    EXPECT_LE(a.buffered_bytes(), kMaxAssemblyBytesPerStream);
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(a.add(frame(1, 100).fragment(0)).frame);

  // Streams beyond the limit are refused until one is forgotten.
  VideoAssembler b;
  for (std::uint32_t s = 0; s < kMaxAssemblyStreams; ++s) {
    auto out = b.add(frame(0, 2 * kMaxVideoFragment, s).fragment(0));
    EXPECT_FALSE(out.want_keyframe);
  }
  auto refused = b.add(frame(0, 10, 1000).fragment(0));
  EXPECT_TRUE(refused.want_keyframe);
  EXPECT_FALSE(refused.frame);
  EXPECT_EQ(b.streams(), kMaxAssemblyStreams);
  b.forget_stream(0, 2);
  EXPECT_TRUE(b.add(frame(0, 10, 1000).fragment(0)).frame);
}

}  // namespace
}  // namespace orvanta
