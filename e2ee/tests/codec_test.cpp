/*
 * Checks the byte codec from both ends: the varint length prefix, the Reader that parses with it
 * and the Writer that builds with it. Reader and Writer carry a lasting ok flag instead of
 * returning an error per call, so a test can read or write a run of fields and look at the flag at
 * the end. Known prefixes come from a JSON vector file, while the other cases are hand-built bytes
 * aimed at length boundaries, truncation and nesting.
 */
#include <gtest/gtest.h>

#include "e2ee/codec.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee {
namespace {

using testing::hx;

TEST(E2eeCodec, VarintVectorsDecodeAndReencode) {
  auto vectors = testing::load_vectors("mls/deserialization.json");
  testing::Tally tally("mls/deserialization.json");
  for (const auto& v : vectors) {
    Bytes header = hx(v["vlbytes_header"]);
    auto length = v["length"].get<std::uint32_t>();
    auto decoded = decode_varint(header);
    ASSERT_TRUE(decoded) << v.dump();
    EXPECT_EQ(decoded->value, length);
    EXPECT_EQ(decoded->size, header.size());
    Writer w;
    w.varint(length);
    EXPECT_EQ(w.bytes(), header);
    tally.ran();
  }
  // The loop would pass on an empty or shortened vector list, so the exact count is what proves
  // the vectors ran.
  EXPECT_EQ(tally.run(), 14);
}

// The top two bits of the first byte give the prefix size, and only the shortest form of a value
// is accepted. 403f marks two bytes and carries 0x3f = 63, which fits one byte, so it is refused;
// 64 would be the first value allowed there.
TEST(E2eeCodec, VarintRejectsBadPrefixes) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"c0", "reserved 8-byte prefix"},
      {"ffffffffffffffff", "reserved 8-byte prefix, full"},
      {"40", "two-byte form truncated"},
      {"800040", "four-byte form truncated"},
      {"4000", "zero in two bytes"},
      {"403f", "63 in two bytes"},
      {"80000000", "zero in four bytes"},
      {"80003fff", "16383 in four bytes"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_varint(*from_hex(c.hex))) << c.why;
}

TEST(E2eeCodec, ReaderFailsOnTruncationAndTrailingBytes) {
  struct Case {
    const char* hex;
    bool ok;
    const char* why;
  } cases[] = {
      {"0201020304", true, "vector of 2, u16"},
      {"02010203", false, "u16 truncated"},
      {"0301020304", false, "vector body eats the u16"},
      {"05010203", false, "vector longer than input"},
      {"020102030405", false, "trailing byte"},
  };
  for (const auto& c : cases) {
    // The callback does no error checks of its own: a short read only marks the reader, and
    // decode_all turns that mark, or unread bytes, into a failure. In 0301020304 the vector takes
    // 01 02 03 and leaves one byte for the u16.
    auto r = decode_all<std::pair<Bytes, std::uint16_t>>(*from_hex(c.hex), [](Reader& rd) {
      Bytes b = rd.opaque();
      std::uint16_t v = rd.u16();
      return std::make_pair(b, v);
    });
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.why;
  }
}

TEST(E2eeCodec, SubReaderSharesFailureAndStaysInsideItsVector) {
  // Outer vector of 3 bytes holding an inner vector that claims 5 bytes.
  Bytes in = *from_hex("030501020304050607");
  Reader r(in);
  Reader sub = r.vec();
  // The sub-reader holds 05 01 02, so the inner vector claims five bytes where two remain. Seven
  // follow in the whole input, so a check against the outer end would wrongly let this pass.
  Bytes inner = sub.opaque();
  EXPECT_TRUE(inner.empty());
  EXPECT_FALSE(sub.ok());
  EXPECT_FALSE(r.ok()) << "failure inside a vector must reach the outer reader";
  EXPECT_EQ(r.u8(), 0) << "reads after a failure return zero values";
}

TEST(E2eeCodec, OptionalFlagAcceptsOnlyZeroAndOne) {
  for (auto [byte, ok] : {std::pair<std::uint8_t, bool>{0, true}, {1, true}, {2, false}, {0xff, false}}) {
    Bytes in{byte};
    Reader r(in);
    (void)r.optional_flag();
    EXPECT_EQ(r.ok(), ok) << int(byte);
  }
}

TEST(E2eeCodec, WriterRoundTripsIntegersAndNestedVectors) {
  Writer w;
  w.u8(0xab);
  w.u16(0x1234);
  w.u32(0xdeadbeef);
  w.u64(0x0102030405060708ull);
  w.vec([](Writer& b) {
    b.opaque(Bytes(70, 0x11));  // two-byte prefix inside a vector
    b.opaque({});
  });
  Reader r(w.bytes());
  EXPECT_EQ(r.u8(), 0xab);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  Reader sub = r.vec();
  EXPECT_EQ(sub.opaque(), Bytes(70, 0x11));
  EXPECT_EQ(sub.opaque(), Bytes{});
  EXPECT_TRUE(sub.empty());
  r.expect_end();
  EXPECT_TRUE(r.ok());
}

// A vector's body is written in place and moved up behind the shortest
// prefix: at every prefix boundary, after other bytes and nested, it must
// give the bytes of the same body written as opaque data.
TEST(E2eeCodec, VectorWrittenInPlaceMatchesOpaqueAtEveryPrefixBoundary) {
  // Both levels cross a boundary at different sizes: 63 bytes take a one-byte inner prefix, which
  // makes 64 bytes and so a two-byte outer prefix.
  for (std::size_t n : {0u, 1u, 63u, 64u, 16383u, 16384u, 70000u}) {
    Bytes body(n);
    // Neighbouring bytes differ, so a body moved by the wrong distance shows up in the comparison.
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Writer in_place, copied;
    in_place.u8(0xee);
    copied.u8(0xee);
    in_place.vec([&](Writer& w) { w.vec([&](Writer& inner) { inner.raw(body); }); });
    Writer inner;
    inner.opaque(body);
    copied.opaque(inner.bytes());
    EXPECT_EQ(in_place.bytes(), copied.bytes()) << n;
  }
}

TEST(E2eeCodec, OversizedVectorMarksTheWriterFailed) {
  Writer w;
  w.varint(kMaxVarint);
  EXPECT_TRUE(w.ok());
  // The largest value is 2^30 - 1: 0x3fffffff with the four-byte mark 0x80000000 added gives
  // bfffffff.
  EXPECT_EQ(to_hex(w.bytes()), "bfffffff");
  Writer big;
  big.varint(std::uint64_t{kMaxVarint} + 1);
  EXPECT_FALSE(big.ok());
  EXPECT_TRUE(big.bytes().empty()) << "no wrong prefix is written";
  Writer outer;
  outer.vec([](Writer& inner) { inner.varint(std::uint64_t{1} << 31); });
  EXPECT_FALSE(outer.ok()) << "failure inside a vector reaches the outer writer";
}

TEST(E2eeCodec, HexRejectsMalformedInput) {
  // An odd digit count and non-hex letters are refused; upper case is read, but output is lower
  // case.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(to_hex(*from_hex("00FFa5")), "00ffa5");
}

}  // namespace
}  // namespace orvanta::e2ee
