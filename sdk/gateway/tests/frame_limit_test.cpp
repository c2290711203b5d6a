// The frame scanner behind the gateway's single-frame limit: it must find
// every frame header in the byte stream, however the stream is cut into
// reads, and never mistake payload bytes or the upgrade reply for a header.
#include "sdk/gateway/frame_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::gateway {
namespace {

using Bytes8 = std::vector<unsigned char>;

const std::string kSwitched =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: x\r\n\r\n";

Bytes8 bytes(const std::string& s) { return Bytes8(s.begin(), s.end()); }

// One text frame header for a payload of `len` bytes, in the shortest or a
// chosen length form (7, 16 or 64 bits), masked or not.
Bytes8 header(std::uint64_t len, int form = 0, bool masked = false) {
  // Left to itself, 125 takes the 7-bit form, 126 and 65535 the 16-bit one and 65536 the 64-bit
  // one. A form passed in is used even where a shorter one would do, as for 300 bytes in 64 bits.
  if (form == 0) form = len < 126 ? 7 : len <= 0xffff ? 16 : 64;
  Bytes8 h{0x81};
  const unsigned char mask = masked ? 0x80 : 0;
  // Form 7 can hold lengths up to 125 only, since 126 and 127 in these bits announce the longer
  // forms.
  if (form == 7) h.push_back(mask | static_cast<unsigned char>(len));
  if (form == 16) {
    h.push_back(mask | 126);
    // Highest byte first: 301 becomes 01 2d.
    for (int i = 1; i >= 0; --i) h.push_back(static_cast<unsigned char>(len >> (8 * i)));
  }
  if (form == 64) {
    h.push_back(mask | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<unsigned char>(len >> (8 * i)));
  }
  if (masked) h.insert(h.end(), {1, 2, 3, 4});
  return h;
}

Bytes8 frame(std::uint64_t len, int form = 0, bool masked = false) {
  Bytes8 f = header(len, form, masked);
  // The payload stays plain 'x' bytes even in a masked frame. A bare header(), by contrast,
  // announces a payload that never follows, so the scanner has to refuse it on the announced
  // length alone.
  f.insert(f.end(), len, 'x');
  return f;
}

Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameScanner, FindsEveryHeaderWhereverTheReadsAreCut) {
  constexpr std::uint64_t kMax = 300;
  // A payload that looks like a header announcing a huge frame.
  const Bytes8 lookalike = cat({header(1ull << 40, 64), Bytes8(4, 0xff)});
  // The payload is 10 header bytes and 4 of ff, 14 in all and well under kMax. A scanner that lost
  // count and read it as a header would see a length of 2^40 and refuse a good stream.
  const Bytes8 lookalike_frame = cat({header(lookalike.size()), lookalike});
  struct Row {
    const char* name;
    Bytes8 stream;
    bool ok;
  };
  // In the last row, a reply taken to end at CR LF CR would turn "x\r" into a header for 13
  // payload bytes. The 7 bytes left, the oversized header among them, would be swallowed and
  // nothing refused.
  const std::vector<Row> rows = {
      {"small frames", cat({bytes(kSwitched), frame(0), frame(5), frame(125)}), true},
      {"at the limit, 16-bit length", cat({bytes(kSwitched), frame(kMax, 16)}), true},
      {"over the limit, 16-bit length", cat({bytes(kSwitched), frame(10), header(kMax + 1, 16)}), false},
      {"at the limit, 64-bit length", cat({bytes(kSwitched), frame(kMax, 64)}), true},
      {"over the limit, 64-bit length", cat({bytes(kSwitched), header(kMax + 1, 64)}), false},
      {"64-bit length with the top bit set", cat({bytes(kSwitched), header(1ull << 63, 64)}), false},
      {"masked header over the limit", cat({bytes(kSwitched), frame(3, 7, true), header(kMax + 1, 16, true)}), false},
      {"masked frames within the limit", cat({bytes(kSwitched), frame(200, 16, true), frame(1, 7, true)}), true},
      {"payload that looks like a header", cat({bytes(kSwitched), lookalike_frame, frame(1)}), true},
      {"upgrade refused: the body is not looked at",
       cat({bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 10\r\n\r\n"), header(1ull << 40, 64)}), true},
      {"CR LF CR without LF does not end the reply",
       cat({bytes("HTTP/1.1 101 OK\r\nA: b\r\n\rx\r\n\r\n"), header(kMax + 1)}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Single bytes cut the stream at every place, also inside a length field, a mask and the blank
    // line that ends the reply.
    for (std::size_t chunk : {row.stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(chunk);
      // A new scanner for each cut size, because position and failure carry over from one feed to
      // the next.
      FrameScanner scanner(kMax);
      bool ok = true;
      for (std::size_t at = 0; at < row.stream.size() && ok; at += chunk)
        ok = scanner.feed(row.stream.data() + at, std::min(chunk, row.stream.size() - at));
      EXPECT_EQ(ok, row.ok);
      EXPECT_EQ(scanner.failed(), !row.ok);
    }
  }
}

TEST(FrameScanner, StaysFailed) {
  FrameScanner scanner(10);
  const Bytes8 s = cat({bytes(kSwitched), header(11)});
  EXPECT_FALSE(scanner.feed(s.data(), s.size()));
  // One byte is within the limit of 10, yet it is refused because the header for 11 came before
  // it.
  const Bytes8 more = frame(1);
  EXPECT_FALSE(scanner.feed(more.data(), more.size()));
  EXPECT_TRUE(scanner.failed());
  EXPECT_EQ(make_error_code(FrameLimitError::frame_too_big).message(),
            "The WebSocket frame exceeded the locally configured limit");
}

}  // namespace
}  // namespace orvanta::gateway
