/*
 * Checks SFrame media encryption against known vectors for headers, key derivation and whole
 * frames, then tests replay protection and the sending and receiving objects. A Sender owns a key
 * and a counter, and each frame it protects carries the key id and counter in its header. A
 * Receiver reads that header, finds the key by its id, and uses a replay window to refuse repeated
 * or too old counters. The rule behind many of these tests is that a call which fails, for a bad
 * tag or a short buffer, must leave counter and window as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "e2ee/sframe.hpp"
#include "e2ee/tests/vectors.hpp"

namespace orvanta::e2ee::sframe {
namespace {

using testing::hx;

TEST(E2eeSFrame, HeaderVectors) {
  auto vectors = testing::load_vectors("sframe/test-vectors.json");
  testing::Tally tally("sframe/test-vectors.json header");
  for (const auto& v : vectors["header"]) {
    auto kid = v["kid"].get<std::uint64_t>(), ctr = v["ctr"].get<std::uint64_t>();
    Bytes encoded = hx(v["encoded"]);
    EXPECT_EQ(encode_header(kid, ctr), encoded) << kid << "/" << ctr;
    auto h = parse_header(encoded);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kid, kid);
    EXPECT_EQ(h->ctr, ctr);
    EXPECT_EQ(h->size, encoded.size());
    // Every shorter prefix of an extended header is truncated.
    if (encoded.size() > 1) {
      // Without its last byte the header announces more than is present, so parsing must fail and
      // not read past the end.
      EXPECT_FALSE(parse_header(BytesView(encoded).first(encoded.size() - 1)));
    }
    tally.ran();
  }
  // An exact count makes the test fail if the vector file is cut short or the loop skips entries.
  EXPECT_EQ(tally.run(), 289);
}

// Each intermediate value is compared before the whole frame, so a failure shows which derivation
// step went wrong.
TEST(E2eeSFrame, FrameVectors) {
  auto vectors = testing::load_vectors("sframe/test-vectors.json");
  testing::Tally tally("sframe/test-vectors.json sframe");
  for (const auto& v : vectors["sframe"]) {
    auto suite_id = v["cipher_suite"].get<std::uint16_t>();
    if (!supported(suite_id)) {
      tally.skipped("suite " + std::to_string(suite_id));
      continue;
    }
    SCOPED_TRACE("suite " + std::to_string(suite_id));
    auto suite = static_cast<CipherSuite>(suite_id);
    auto kid = v["kid"].get<std::uint64_t>(), ctr = v["ctr"].get<std::uint64_t>();
    EXPECT_EQ(key_label(kid, suite), hx(v["sframe_key_label"]));
    EXPECT_EQ(salt_label(kid, suite), hx(v["sframe_salt_label"]));
    auto m = derive_key_salt(suite, kid, hx(v["base_key"]));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->secret, hx(v["sframe_secret"]));
    EXPECT_EQ(m->key, hx(v["sframe_key"]));
    EXPECT_EQ(m->salt, hx(v["sframe_salt"]));
    // The nonce is the salt combined with the counter by XOR, which is why a counter must not
    // repeat under one key.
    EXPECT_EQ(frame_nonce(m->salt, ctr), hx(v["nonce"]));
    // The authenticated data is the encoded header followed by the metadata, so changing either
    // one breaks the tag.
    EXPECT_EQ(concat(encode_header(kid, ctr), hx(v["metadata"])), hx(v["aad"]));

    auto key = FrameKey::derive(suite, kid, hx(v["base_key"]));
    ASSERT_TRUE(key);
    // FrameKey takes the counter from the caller, which lets the vector's own counter be used; a
    // Sender would choose it itself.
    auto ct = key->protect(ctr, hx(v["metadata"]), hx(v["pt"]));
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, hx(v["ct"]));

    Receiver rx(suite);
    ASSERT_TRUE(rx.add_key(kid, hx(v["base_key"])));
    auto pt = rx.unprotect(hx(v["ct"]), hx(v["metadata"]));
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->plaintext, hx(v["pt"]));
    EXPECT_EQ(pt->kid, kid);
    EXPECT_EQ(pt->ctr, ctr);
    tally.ran();
  }
  // These vectors are not run, but counting them as skipped keeps them visible in the tally.
  for (std::size_t i = 0; i < vectors["aes_ctr_hmac"].size(); ++i) tally.skipped("AES-CTR-HMAC AEAD");
  EXPECT_GE(tally.run(), 1);
}

TEST(E2eeSFrame, HeaderParsingEdgeCases) {
  // The first byte holds two groups of a flag bit and three value bits, for key id and counter.
  // With the flag clear the value is inline; with it set, the bits give the byte length minus one.
  // So 9a, binary 1 001 1 010, announces a two-byte key id and a three-byte counter, and the
  // header takes 1 + 2 + 3 = 6 bytes.
  struct Case {
    const char* hex;
    bool ok;
    std::uint64_t kid, ctr;
    std::size_t size;
  } cases[] = {
      {"", false, 0, 0, 0},
      {"77", true, 7, 7, 1},                          // both inline
      {"08", false, 0, 0, 0},                         // one counter byte announced, none present
      {"8f", false, 0, 0, 0},                         // 1-byte KID and 8-byte counter missing
      {"0800", true, 0, 0, 2},                        // counter 0 in one byte (not minimal, still readable)
      {"ff0102030405060708ffffffffffffffff", true, 0x0102030405060708ull, ~0ull, 17},
      {"770102", true, 7, 7, 1},                      // payload bytes follow the header
      {"9a0102030405ffffffffffffffffff", true, 0x0102, 0x030405, 6},  // fields read whole words: the rest stays out
  };
  for (const auto& c : cases) {
    auto h = parse_header(*from_hex(c.hex));
    ASSERT_EQ(static_cast<bool>(h), c.ok) << c.hex;
    if (!c.ok) continue;
    EXPECT_EQ(h->kid, c.kid) << c.hex;
    EXPECT_EQ(h->ctr, c.ctr) << c.hex;
    EXPECT_EQ(h->size, c.size) << c.hex;
  }
}

// A window of 100 covers the highest accepted counter and the 99 below it. After 150, counter 51
// is 99 behind and passes, while 50 is 100 behind and is refused.
TEST(E2eeSFrame, ReplayWindowAcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    std::uint64_t ctr;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"duplicate", {{5, true}, {5, false}}},
      {"late but inside", {{10, true}, {3, true}, {3, false}, {10, false}}},
      {"edge of the window", {{150, true}, {51, true}, {50, false}}},
      {"big jump forgets the past", {{1, true}, {1000, true}, {1, false}, {901, true}, {900, false}}},
      {"slots are reused after sliding", {{0, true}, {100, true}, {200, true}, {150, true}, {150, false}}},
      {"first counter may be high", {{~0ull, true}, {~0ull, false}, {~0ull - 99, true}, {~0ull - 100, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w(100);
    for (const auto& s : c.steps) {
      // check only asks and accept records. Keeping them apart lets a receiver authenticate a
      // frame before its counter is marked as used.
      bool ok = w.check(s.ctr);
      EXPECT_EQ(ok, s.accepted) << c.name << " ctr " << s.ctr;
      if (ok) w.accept(s.ctr);
    }
  }
}

// The window against a plain record of every counter accepted, over
// counters arriving late, early, twice and far ahead, for window sizes at
// and around the slot counts the window rounds up to.
TEST(E2eeSFrame, ReplayWindowMatchesAPlainRecordAtEverySize) {
  for (std::uint32_t size : {1u, 2u, 63u, 64u, 65u, 100u, 128u, 129u, 300u}) {
    ReplayWindow w(size);
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    // Seeding with the size gives the same sequence on every run, so a reported step can be
    // reproduced.
    std::mt19937_64 rng(size);
    std::uint64_t head = 1000;
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t r = rng() % 100;
      std::uint64_t ctr;
      if (r < 60) {
        // Goes back by up to twice the size plus one, on both sides of the edge: 0 to 201 for size
        // 100. The min keeps the unsigned subtraction from wrapping below zero.
        ctr = head - std::min<std::uint64_t>(head, rng() % (2 * size + 2));  // late, around the window's edge
      } else if (r < 95) {
        ctr = head + rng() % 4;  // next ones
      } else {
        ctr = head + rng() % (4 * size + 8);  // a jump
      }
      // The last term is reached only when ctr is not above highest, so the subtraction cannot
      // wrap. With highest 1000 and size 100, counter 901 is 99 behind and allowed if unseen, and
      // 900 is too old.
      const bool expected = seen.empty() || ctr > highest || (highest - ctr < size && !seen.count(ctr));
      ASSERT_EQ(w.check(ctr), expected) << "size " << size << " ctr " << ctr << " step " << i;
      if (expected) {
        w.accept(ctr);
        seen.insert(ctr);
        highest = std::max(highest, ctr);
        // New counters are drawn around the highest one, so the late ones keep landing near the
        // window's edge as it moves.
        head = highest;
      }
    }
  }
}

// Both ends share one base key and key id. base and kid must be declared before tx, because
// members are initialized in that order and tx is built from them. Each test gets a new pair, so
// counters start at 0.
struct E2eeSFramePair : ::testing::Test {
  Bytes base = Bytes(16, 0x42);
  std::uint64_t kid = 0x20015;
  Sender tx{*FrameKey::derive(CipherSuite::AesGcm128Sha256, kid, base)};
  Receiver rx{CipherSuite::AesGcm128Sha256, 100};
  void SetUp() override { ASSERT_TRUE(rx.add_key(kid, base)); }
};

TEST_F(E2eeSFramePair, RoundTripAndReplayIsRefused) {
  auto f = tx.protect(to_bytes("meta"), to_bytes("audio"));
  ASSERT_TRUE(f);
  auto d = rx.unprotect(*f, to_bytes("meta"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->plaintext, to_bytes("audio"));
  EXPECT_EQ(d->ctr, 0u);
  auto again = rx.unprotect(*f, to_bytes("meta"));
  ASSERT_FALSE(again);
  // The code must say Replay, so callers can tell a repeated frame from a forged one.
  EXPECT_EQ(again.error().code, Errc::Replay);
}

TEST_F(E2eeSFramePair, ForgedFramesDoNotMoveTheWindow) {
  auto f0 = tx.protect({}, to_bytes("a"));
  auto f1 = tx.protect({}, to_bytes("b"));
  ASSERT_TRUE(f0 && f1);
  // A forged frame claiming a counter far ahead must not push genuine
  // frames out of the window.
  Bytes forged = encode_header(kid, 100000);
  // Leaves room for a 16-byte tag and one byte of data, so the frame is refused by authentication
  // and not for being too short.
  forged.resize(forged.size() + 17, 0);
  auto r = rx.unprotect(forged, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Authentication);
  Bytes tampered = *f1;
  tampered.back() ^= 1;
  EXPECT_FALSE(rx.unprotect(tampered, {}));
  EXPECT_TRUE(rx.unprotect(*f1, {})) << "a failed attempt must not burn the counter";
  // Counter 0 arrives after 1 and is still inside the window of 100, which also shows that the
  // forged 100000 left no trace.
  EXPECT_TRUE(rx.unprotect(*f0, {}));
}

TEST_F(E2eeSFramePair, MetadataAndKeyIdAreBound) {
  auto f = tx.protect(to_bytes("m1"), to_bytes("x"));
  ASSERT_TRUE(f);
  EXPECT_FALSE(rx.unprotect(*f, to_bytes("m2")));
  Receiver other(CipherSuite::AesGcm128Sha256);
  // The same base key is filed under another id, so the frame fails at key lookup, before any
  // decryption.
  ASSERT_TRUE(other.add_key(kid + 1, base));
  auto r = other.unprotect(*f, to_bytes("m1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::InvalidArgument) << "unknown key id";
  // The header takes 4 bytes, one for the lengths and three for key id 0x20015, with counter 0
  // inline. Ten bytes leave 6, fewer than the 16 of the tag.
  Bytes cut(f->begin(), f->begin() + 10);
  EXPECT_FALSE(rx.unprotect(cut, to_bytes("m1")));
}

// The buffer-passing paths count and check exactly as the allocating ones:
// one counter sequence on the sending side, one window on the receiving
// side, and a call refused for a short buffer moves neither.
TEST_F(E2eeSFramePair, BufferPathsShareCountersAndWindow) {
  const Bytes meta = to_bytes("m"), pt = to_bytes("voice packet");
  Bytes small(protected_size(pt.size()) - 1), out(protected_size(pt.size()));
  EXPECT_FALSE(tx.protect_into(meta, pt, small.data(), small.size())) << "short output buffer";
  auto n0 = tx.protect_into(meta, pt, out.data(), out.size());
  ASSERT_TRUE(n0);
  // The buffer is sized from the plaintext length alone, so the returned count, not the buffer's
  // size, marks where the frame ends.
  const Bytes f0(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n0));
  Bytes f1;
  // Reserved beyond what the frame needs, so an unchanged data pointer shows that protect wrote
  // into the existing storage.
  f1.reserve(256);
  const auto* storage = f1.data();
  ASSERT_TRUE(tx.protect(meta, pt, f1));
  EXPECT_EQ(f1.data(), storage) << "the caller's storage is reused";
  auto f2 = tx.protect(meta, pt);
  ASSERT_TRUE(f2);
  // The first frame has counter 0, so the refused short-buffer call before it used up no counter.
  EXPECT_EQ(parse_header(f0)->ctr, 0u);
  EXPECT_EQ(parse_header(f1)->ctr, 1u);
  EXPECT_EQ(parse_header(*f2)->ctr, 2u);

  Bytes plain(f1.size());
  EXPECT_FALSE(rx.unprotect_into(f1, meta, plain.data(), pt.size() - 1)) << "short plaintext buffer";
  auto o1 = rx.unprotect_into(f1, meta, plain.data(), plain.size());
  ASSERT_TRUE(o1) << "a refused call must not burn the counter";
  EXPECT_EQ(o1->kid, kid);
  EXPECT_EQ(o1->ctr, 1u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(o1->size)), pt);
  // The other receiving call sees the counter just accepted, which shows that both share one
  // window.
  auto replay = rx.unprotect(f1, meta);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().code, Errc::Replay);
  EXPECT_TRUE(rx.unprotect(f0, meta));
  auto replay_into = rx.unprotect_into(f0, meta, plain.data(), plain.size());
  ASSERT_FALSE(replay_into);
  EXPECT_EQ(replay_into.error().code, Errc::Replay);

  // A tampered frame leaves nothing of its plaintext behind.
  Bytes tampered = *f2;
  tampered.back() ^= 1;
  // The filler makes untouched bytes visible: a count of zero means the refused call wrote over
  // the whole plaintext area.
  std::fill(plain.begin(), plain.end(), 0xee);
  EXPECT_FALSE(rx.unprotect_into(tampered, meta, plain.data(), plain.size()));
  EXPECT_EQ(std::count(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(pt.size()), 0xee), 0);
  EXPECT_TRUE(rx.unprotect_into(*f2, meta, plain.data(), plain.size()));
}

// The counter starts at its maximum, where exactly one frame is left. Going on would wrap to 0 and
// could repeat a nonce under the same key, which breaks AES-GCM, so the sender must stop with
// Exhausted.
TEST(E2eeSFrame, SenderRefusesToReuseTheLastCounter) {
  auto key = FrameKey::derive(CipherSuite::AesGcm128Sha256, 1, Bytes(16, 1));
  ASSERT_TRUE(key);
  Sender tx(std::move(*key), std::numeric_limits<std::uint64_t>::max());
  auto last = tx.protect({}, to_bytes("x"));
  ASSERT_TRUE(last);
  EXPECT_EQ(parse_header(*last)->ctr, std::numeric_limits<std::uint64_t>::max());
  auto after = tx.protect({}, to_bytes("y"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, Errc::Exhausted);
}

}  // namespace
}  // namespace orvanta::e2ee::sframe
