// Media datagrams: every refusal with its text, every type's layout at its
// offsets, and writer and parser agreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/voice/media_packet.hpp"

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a datagram in which only byte 0 is chosen; the rest is filler, so the outcome depends on
// the type byte and the length. With size 0 there is no byte to set and `first` goes unused.
Bytes datagram(std::uint8_t first, std::size_t size) {
  Bytes d(size, 0xAB);
  if (size > 0) d[0] = first;
  return d;
}

TEST(MediaDatagram, RefusalsComeInTheirOrderWithTheirTexts) {
  using K = DatagramError::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    DatagramError error;
    const char* text;
  };
  // Rows that break several rules pin the order of the checks: 1201 bytes starting with 0x00 are
  // too long before they are version 0, and 0xFF is version 3 before it is type 63. The first byte
  // splits into two version bits and six type bits, so 0x81 is version 2, type 1, and 0x49 is
  // version 1, type 9. The short rows mostly sit one byte below the type's fixed size; Blank has
  // none, as its fixed size is 1 and a shorter datagram is simply empty.
  const std::vector<Case> cases = {
      {"over-long audio", datagram(0x43, 1201), {K::TooLong}, "Paket zu lang"},
      {"over-long with an invalid type byte", datagram(0x00, 1201), {K::TooLong}, "Paket zu lang"},
      {"over-long blank", datagram(0x46, 1500), {K::TooLong}, "Paket zu lang"},
      {"empty", {}, {K::Empty}, "leeres Datagramm"},
      {"version 2", datagram(0x81, 17), {K::UnsupportedVersion, 2}, "Version 2 wird nicht unterstützt"},
      {"version 0", datagram(0x00, 17), {K::UnsupportedVersion, 0}, "Version 0 wird nicht unterstützt"},
      {"version 3 before the type", datagram(0xFF, 1), {K::UnsupportedVersion, 3}, "Version 3 wird nicht unterstützt"},
      {"type 0", datagram(0x40, 20), {K::UnknownType, 0}, "unbekannter Pakettyp 0"},
      {"type 9", datagram(0x49, 20), {K::UnknownType, 9}, "unbekannter Pakettyp 9"},
      {"type 63", datagram(0x7F, 20), {K::UnknownType, 63}, "unbekannter Pakettyp 63"},
      {"hello of 16", datagram(0x41, 16), {K::TooShort}, "Paket zu kurz"},
      {"welcome of 4", datagram(0x42, 4), {K::TooShort}, "Paket zu kurz"},
      {"audio of 11", datagram(0x43, 11), {K::TooShort}, "Paket zu kurz"},
      {"ping of 12", datagram(0x44, 12), {K::TooShort}, "Paket zu kurz"},
      {"pong of 12", datagram(0x45, 12), {K::TooShort}, "Paket zu kurz"},
      {"video of 1", datagram(0x47, 1), {K::TooShort}, "Paket zu kurz"},
      {"video of 18", datagram(0x47, 18), {K::TooShort}, "Paket zu kurz"},
      {"keyframe request of 5", datagram(0x48, 5), {K::TooShort}, "Paket zu kurz"},
  };
  for (const auto& c : cases) {
    auto r = parse_media_datagram(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // The comparison includes `value`, so it also checks the reported version or type bits, and
    // that the length errors leave it at 0.
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(display_datagram_error(r.error()), c.text) << c.name;
  }
}

TEST(MediaDatagram, ShortestAndLongestFormsParse) {
  struct Case {
    Bytes bytes;
    std::size_t type_index;
  };
  // Every type appears at its exact fixed size. The longer rows show that extra bytes are
  // accepted, up to the limit of 1200. The second member is the variant index, one less than the
  // type value.
  const std::vector<Case> cases = {
      {datagram(0x41, 17), 0}, {datagram(0x41, 18), 0}, {datagram(0x42, 5), 1},   {datagram(0x43, 12), 2},
      {datagram(0x43, 1200), 2}, {datagram(0x44, 13), 3}, {datagram(0x45, 13), 4}, {datagram(0x46, 1), 5},
      {datagram(0x46, 1200), 5}, {datagram(0x47, 19), 6}, {datagram(0x47, 1200), 6}, {datagram(0x48, 6), 7},
  };
  for (const auto& c : cases) {
    auto r = parse_media_datagram(c.bytes);
    ASSERT_TRUE(r) << c.bytes.size() << " bytes of type " << c.type_index + 1;
    EXPECT_EQ(r->index(), c.type_index);
  }
  // The datagram is a temporary that is gone after this statement, so the payload view may be
  // asked for its size but its bytes must not be read. The same holds for the video below.
  auto audio = parse_media_datagram(datagram(0x43, 12));
  EXPECT_TRUE(std::get<media_packet::Audio>(*audio).payload.empty());
  auto video = parse_media_datagram(datagram(0x47, 1200));
  EXPECT_EQ(std::get<media_packet::Video>(*video).payload.size(), kMaxVideoFragment);
}

TEST(MediaDatagram, FieldsAreReadBigEndianAtTheirOffsets) {
  // The ticket counts up from 0 and the last byte, 0xEE, lies beyond the fixed 17, so reading from
  // a wrong offset would show up in the ticket.
  Bytes hello = {0x41, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xEE};
  auto h = parse_media_datagram(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<media_packet::Hello>(*h).ticket,
            (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // The trailing byte is ignored: writing gives back the fixed part only.
  EXPECT_EQ(serialize_media_datagram(*h), Bytes(hello.begin(), hello.end() - 1));

  // Four different bytes make a swapped byte order visible.
  Bytes welcome = {0x42, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::get<media_packet::Welcome>(*parse_media_datagram(welcome)).participant, 0x01020304u);

  // The sequence is bytes 5 and 6, the timestamp 00 00 03 C0 is 3 * 256 + 192 = 960, and the flags
  // are byte 11. The two bytes after that are the payload.
  Bytes audio = {0x43, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFE, 0x00, 0x00, 0x03, 0xC0, 0x01, 0x99, 0x98};
  auto a = parse_media_datagram(audio);
  ASSERT_TRUE(a);
  const auto& av = std::get<media_packet::Audio>(*a);
  EXPECT_EQ(av.stream, 0x0A0B0C0Du);
  EXPECT_EQ(av.sequence, 0xFFFE);
  EXPECT_EQ(av.timestamp, 960u);
  EXPECT_EQ(av.flags, 1);
  // Views into the datagram itself, not copies.
  EXPECT_EQ(av.header.data(), audio.data());
  EXPECT_EQ(av.header.size(), kAudioHeaderSize);
  EXPECT_EQ(av.payload.data(), audio.data() + 12);
  EXPECT_EQ(av.payload.size(), 2u);

  Bytes ping = {0x44, 0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  auto pi = std::get<media_packet::Ping>(*parse_media_datagram(ping));
  EXPECT_EQ(pi.counter, 1u);
  EXPECT_EQ(pi.sent_micros, 0x0102030405060708ull);
  // Ping and Pong share one layout, so changing the type byte is enough to reuse the datagram.
  ping[0] = 0x45;
  auto po = std::get<media_packet::Pong>(*parse_media_datagram(ping));
  EXPECT_EQ(po.sent_micros, 0x0102030405060708ull);

  // Twenty bytes: the 19 of the header and one of payload. The timestamp 00 01 5F 90 is 65536 +
  // 24464 = 90000, followed by the flags, index 2 and count 3.
  Bytes video = {0x47, 0, 0, 0, 7, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0x5F, 0x90, 1, 0x00, 0x02, 0x00, 0x03, 0x42};
  auto v = parse_media_datagram(video);
  ASSERT_TRUE(v);
  const auto& vv = std::get<media_packet::Video>(*v);
  EXPECT_EQ(vv.stream, 7u);
  EXPECT_EQ(vv.source, 2);
  EXPECT_EQ(vv.frame_id, 0xFFFFFFFFu);
  EXPECT_EQ(vv.timestamp, 90000u);
  EXPECT_EQ(vv.flags, 1);
  EXPECT_EQ(vv.fragment_index, 2);
  EXPECT_EQ(vv.fragment_count, 3);
  ASSERT_EQ(vv.payload.size(), 1u);
  EXPECT_EQ(vv.payload[0], 0x42);

  // The stream has its top bit set, which catches a sign error when the four bytes are combined.
  // The two trailing bytes must be ignored.
  Bytes kf = {0x48, 0x80, 0, 0, 1, 1, 0xEE, 0xEE};
  EXPECT_EQ(std::get<media_packet::KeyframeRequest>(*parse_media_datagram(kf)),
            (media_packet::KeyframeRequest{0x80000001u, 1}));
}

TEST(MediaDatagram, WrittenPacketsParseToTheSameFields) {
  // 1188 bytes plus the 12-byte audio header make exactly 1200; the video packet uses the first
  // 1181 of them, after its 19-byte header. The packets hold views into this buffer, so it has to
  // outlive them.
  const Bytes payload(1188, 0x5A);
  media_packet::Hello hello;
  for (std::size_t i = 0; i < 16; ++i) hello.ticket[i] = static_cast<std::uint8_t>(0xF0 + i);
  // The empty braces are the `header` view, which the writer does not read. Large values with the
  // top bit set check that no field is narrowed or sign-extended.
  media_packet::Audio audio{0xFFFFFFFF, 0xFFFF, 0x80000000, 1, {}, ByteView(payload)};
  // Fragment index 65534 is the last one possible under the largest count, 65535.
  media_packet::Video video{5, 1, 0x01020304, 0xA0B0C0D0, 1, 65534, 65535, ByteView(payload).first(1181)};
  const std::vector<std::pair<MediaPacket, std::size_t>> cases = {
      {hello, 17},
      {media_packet::Welcome{0xDEADBEEF}, 5},
      {audio, 1200},
      {media_packet::Ping{1, 0xFFFFFFFFFFFFFFFF}, 13},
      {media_packet::Pong{0x12345678, 42}, 13},
      {media_packet::Blank{}, 1},
      {video, 1200},
      {media_packet::KeyframeRequest{9, 2}, 6},
  };
  for (const auto& [packet, size] : cases) {
    const Bytes wire = serialize_media_datagram(packet);
    ASSERT_EQ(wire.size(), size) << "type " << packet.index() + 1;
    // The type byte follows the variant index, from 0x41 for index 0 to 0x48 for index 7.
    EXPECT_EQ(wire[0], 0x41 + packet.index());
    auto back = parse_media_datagram(wire);
    ASSERT_TRUE(back) << "type " << packet.index() + 1;
    ASSERT_EQ(back->index(), packet.index());
    std::visit(
        [&](const auto& parsed) {
          using T = std::decay_t<decltype(parsed)>;
          // The indices were asserted equal above, so the sent packet holds the same alternative
          // and this get cannot throw.
          const T& sent = std::get<T>(packet);
          // Audio and Video contain spans, which have no equality operator, so they are compared
          // field by field and their payloads by content. The other types use their own
          // operator==.
          if constexpr (std::is_same_v<T, media_packet::Audio>) {
            EXPECT_EQ(std::tie(parsed.stream, parsed.sequence, parsed.timestamp, parsed.flags),
                      std::tie(sent.stream, sent.sequence, sent.timestamp, sent.flags));
            EXPECT_TRUE(std::equal(parsed.payload.begin(), parsed.payload.end(), sent.payload.begin(),
                                   sent.payload.end()));
            // The header view of the parsed packet must equal what audio_header builds from the
            // sent fields; otherwise the two ends would authenticate different bytes.
            const auto h = audio_header(sent.stream, sent.sequence, sent.timestamp, sent.flags);
            EXPECT_TRUE(std::equal(parsed.header.begin(), parsed.header.end(), h.begin(), h.end()));
          } else if constexpr (std::is_same_v<T, media_packet::Video>) {
            EXPECT_EQ(std::tie(parsed.stream, parsed.source, parsed.frame_id, parsed.timestamp, parsed.flags,
                               parsed.fragment_index, parsed.fragment_count),
                      std::tie(sent.stream, sent.source, sent.frame_id, sent.timestamp, sent.flags,
                               sent.fragment_index, sent.fragment_count));
            EXPECT_TRUE(std::equal(parsed.payload.begin(), parsed.payload.end(), sent.payload.begin(),
                                   sent.payload.end()));
            // The 15 bytes are compared with the start of the datagram, because Video keeps no
            // view of its header.
            const auto h = video_auth_header(sent.stream, sent.source, sent.frame_id, sent.timestamp, sent.flags);
            EXPECT_TRUE(std::equal(h.begin(), h.end(), wire.begin()));
          } else {
            EXPECT_EQ(parsed, sent);
          }
        },
        *back);
  }
}

TEST(MediaDatagram, VideoFramesAreCutIntoFragmentsThatFitADatagram) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> count;
  };
  // The sizes sit on both sides of each boundary: 1181 bytes still fit one fragment and 1182 need
  // two. At the upper end, 65535 full fragments are allowed and a single byte more is refused.
  const std::vector<Case> cases = {
      {1, 1}, {1181, 1}, {1182, 2}, {2 * 1181, 2}, {65535 * 1181, 65535}, {65535 * 1181 + 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(video_fragment_count(c.size), c.count) << c.size;

  Bytes frame(1182);
  // The values repeat after 256 bytes, but neighbours differ: frame[1181] is 157 and frame[1180]
  // is 156, so a cut that is off by one is noticed.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  const ByteView first = video_fragment(frame, 0), last = video_fragment(frame, 1);
  EXPECT_EQ(first.size(), 1181u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], frame[1181]);
  // A full fragment reaches the datagram limit exactly: 19 + 1181 = 1200.
  media_packet::Video v{1, 1, 0, 0, 0, 0, 2, first};
  EXPECT_EQ(serialize_media_datagram(v).size(), kMaxDatagramSize);
}

}  // namespace
}  // namespace orvanta
