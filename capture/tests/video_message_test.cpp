/*
 * Pins the byte layout that send_preview_frame writes and the narrowing that to_video_frame does
 * before it. Expected bytes and offsets are spelled out by hand, so a change to a field's place,
 * width or byte order fails here. Each test builds its own frames, and nothing is shared between
 * them.
 */
#include "capture/video_message.hpp"

#include <gtest/gtest.h>

namespace orvanta::capture {
namespace {

TEST(VideoMessage, LayoutIsBigEndianWithCodecAndPayload) {
  EncodedFrame e{{0xAA, 0xBB, 0xCC}, "avc1.42e033", 0x01020304, 1920, 1080, true};
  VideoFrame f = to_video_frame(std::move(e));
  auto msg = send_preview_frame(0x1122334455667788ull, VideoSource::screen, f);
  const std::vector<std::uint8_t> want = {
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // user
      1,                                               // screen
      1,                                               // keyframe
      0x01, 0x02, 0x03, 0x04,                          // timestamp
      0x07, 0x80, 0x04, 0x38,                          // 1920, 1080
      11, 'a', 'v', 'c', '1', '.', '4', '2', 'e', '0', '3', '3',
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(msg, want);
}

TEST(VideoMessage, EdgeSizes) {
  struct Case {
    const char* name;
    std::size_t codec_len;
    std::size_t payload_len;
    std::size_t n;
  };
  const Case cases[] = {
      {"long codec is cut", 300, 5, 255},
      {"empty payload", 11, 0, 11},
      {"empty codec", 0, 4, 0},
  };
  for (const auto& c : cases) {
    VideoFrame f;
    f.codec = std::string(c.codec_len, 'c');
    f.payload.assign(c.payload_len, 0x42);
    auto msg = send_preview_frame(1, VideoSource::camera, f);
    // The fixed part takes 19 bytes: 8 user, 1 source, 1 keyframe, 4 timestamp, 4 for the two
    // sides and 1 for the codec length. That length is byte 18, so a codec of 300 characters must
    // arrive as 255.
    ASSERT_EQ(msg.size(), 19 + c.n + c.payload_len) << c.name;
    EXPECT_EQ(msg[8], 2) << c.name;
    EXPECT_EQ(msg[9], 0) << c.name;
    EXPECT_EQ(msg[18], c.n) << c.name;
    if (c.payload_len) {
      EXPECT_EQ(msg[19 + c.n], 0x42) << c.name;
    }
  }
}

TEST(VideoMessage, SidesKeepTheirLow16Bits) {
  EncodedFrame e{{1, 2}, "avc1.4d0033", 7, 70000, 300, false};
  const std::uint8_t* payload = e.payload.data();
  VideoFrame f = to_video_frame(std::move(e));
  // 70000 is 65536 + 4464, so 4464 is what 16 bits keep.
  EXPECT_EQ(f.width, 4464);
  EXPECT_EQ(f.height, 300);
  EXPECT_EQ(f.payload.data(), payload);  // taken over, not copied
  auto msg = send_preview_frame(1, VideoSource::screen, f);
  EXPECT_EQ(msg[14] << 8 | msg[15], 4464);
  EXPECT_EQ(msg[16] << 8 | msg[17], 300);
}

}  // namespace
}  // namespace orvanta::capture
