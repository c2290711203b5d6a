// Our cryptographic wrappers, HPKE and SFrame against the crypto library
// called directly (contexts made once, as `openssl speed` runs), in
// alternation within one run; see bench/paired.hpp. Run pinned to one core:
//   taskset -c 5 build/bin/e2ee_floor_bench
// The program counts heap allocations (malloc replaced below, so the crypto
// library's count too); SFrame's rows report them as allocs/iter.
#include <array>
#include <atomic>
#include <memory>

#include "bench/e2ee/raw_openssl.hpp"
#include "bench/e2ee/sframe_receiver.hpp"
#include "bench/malloc_count.hpp"
#include "bench/paired.hpp"
#include "e2ee/hpke.hpp"
#include "e2ee/sframe.hpp"

using namespace orvanta::e2ee;
using orvanta::bench::RawCurves;
using orvanta::bench::RawGcm;
using orvanta::bench::receiver;

using orvanta::bench::g_allocations;

namespace {

const Bytes kMessage(100, 0x61);    // a signed structure's worth of bytes
const Bytes kMetadata(12, 0x07);    // a media datagram header bound to the frame
const Bytes kBaseKey(16, 0x42);
const Bytes kInfo(16, 2);
constexpr std::uint64_t kRing = 4096;  // frames a receiver benchmark cycles through

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                     benchmark::Counter::kAvgIterations);
}

// One X25519 derivation a step, straight through the crypto library.
void raw_derive(benchmark::State& state) {
  RawCurves raw;
  std::uint8_t out[32];
  for (auto _ : state) {
    raw.derive(out);
    benchmark::DoNotOptimize(out);
  }
}

void curve_pairs(orvanta::bench::Pairs& pairs) {
  pairs.add(
      "Ed25519 sign",
      [](benchmark::State& state) {
        RawCurves raw;
        std::uint8_t sig[64];
        for (auto _ : state) {
          raw.sign(kMessage, sig);
          benchmark::DoNotOptimize(sig);
        }
      },
      [](benchmark::State& state) {
        auto key = *ed25519_generate();
        for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(key, kMessage));
      });
  pairs.add(
      "Ed25519 verify",
      [](benchmark::State& state) {
        RawCurves raw;
        std::uint8_t sig[64];
        raw.sign(kMessage, sig);
        for (auto _ : state) benchmark::DoNotOptimize(raw.verify(kMessage, sig));
      },
      [](benchmark::State& state) {
        auto key = *ed25519_generate();
        const Bytes sig = *ed25519_sign(key, kMessage);
        for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(key.pub, kMessage, sig));
      });
  pairs.add(
      "X25519 derive", raw_derive,
      [](benchmark::State& state) {
        auto own = *x25519_generate(), peer = *x25519_generate();
        for (auto _ : state) benchmark::DoNotOptimize(x25519_dh(own, peer.pub));
      });
  pairs.add(
      "X25519 generate",
      [](benchmark::State& state) {
        RawCurves raw;
        for (auto _ : state) raw.generate();
      },
      [](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(x25519_generate());
      });
}

// Single-shot HPKE of 64 bytes against its two X25519 operations when
// sealing (the ephemeral key and the shared secret) and its one when opening.
void hpke_pairs(orvanta::bench::Pairs& pairs) {
  pairs.add(
      "HPKE seal 64 B (anchor: generate + derive)",
      [](benchmark::State& state) {
        RawCurves raw;
        std::uint8_t out[32];
        for (auto _ : state) {
          raw.generate();
          raw.derive(out);
          benchmark::DoNotOptimize(out);
        }
      },
      [](benchmark::State& state) {
        auto hpke = *hpke::Hpke::create(hpke::Suite{});
        auto r = *hpke.generate_key_pair();
        const Bytes pt(64, 1);
        for (auto _ : state) benchmark::DoNotOptimize(hpke.seal(r.pub, kInfo, {}, pt));
      });
  pairs.add(
      "HPKE open 64 B (anchor: derive)", raw_derive,
      [](benchmark::State& state) {
        auto hpke = *hpke::Hpke::create(hpke::Suite{});
        auto r = *hpke.generate_key_pair();
        auto sealed = *hpke.seal(r.pub, kInfo, {}, Bytes(64, 1));
        for (auto _ : state) benchmark::DoNotOptimize(hpke.open(sealed.enc, r, kInfo, {}, sealed.ct));
      });
}

// SFrame as the voice path uses it, the sender and the receiver (replay
// window included) writing into the caller's buffer, against AES-128-GCM
// on the same payload and the same bound bytes: SFrame authenticates its
// header with the metadata, so the anchor binds as many bytes.
void sframe_pairs(orvanta::bench::Pairs& pairs, int size) {
  const std::string at = " " + std::to_string(size) + " B";
  const auto n = static_cast<std::size_t>(size);
  const Bytes bound = concat(sframe::encode_header(orvanta::bench::kFrameKeyId, kRing), kMetadata);
  pairs.add(
      "SFrame protect" + at,
      [n, bound](benchmark::State& state) {
        RawGcm gcm;
        const Bytes pt(n, 0xab);
        Bytes out(n + 16);
        std::uint8_t nonce[12] = {};
        std::uint64_t ctr = 0;
        const std::uint64_t before = g_allocations.load();
        for (auto _ : state) {
          nonce[11] = static_cast<std::uint8_t>(++ctr);
          gcm.seal(nonce, bound, pt, out.data());
          benchmark::DoNotOptimize(out.data());
        }
        count_allocations(state, before);
      },
      [n](benchmark::State& state) {
        sframe::Sender tx(*sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, orvanta::bench::kFrameKeyId, kBaseKey));
        const Bytes pt(n, 0xab);
        Bytes out(sframe::protected_size(n));
        (void)tx.protect_into(kMetadata, pt, out.data(), out.size());  // the key's first use
        const std::uint64_t before = g_allocations.load();
        for (auto _ : state) {
          auto written = tx.protect_into(kMetadata, pt, out.data(), out.size());
          benchmark::DoNotOptimize(written);
        }
        count_allocations(state, before);
      });
  pairs.add(
      "SFrame unprotect" + at,
      [n, bound](benchmark::State& state) {
        // The same number of distinct frames as below, so both sides read
        // from the same depth of the memory hierarchy.
        RawGcm gcm;
        const Bytes pt(n, 0xab);
        Bytes out(n);
        std::vector<Bytes> frames(kRing, Bytes(n + 16));
        std::vector<std::array<std::uint8_t, 12>> nonces(kRing);
        for (std::uint64_t i = 0; i < kRing; ++i) {
          nonces[i].fill(0);
          nonces[i][11] = static_cast<std::uint8_t>(i);
          nonces[i][10] = static_cast<std::uint8_t>(i >> 8);
          gcm.seal(nonces[i].data(), bound, pt, frames[i].data());
        }
        std::uint64_t i = 0;
        const std::uint64_t before = g_allocations.load();
        for (auto _ : state) {
          benchmark::DoNotOptimize(gcm.open(nonces[i].data(), bound, frames[i], out.data()));
          i = (i + 1) % kRing;
        }
        count_allocations(state, before);
      },
      [n](benchmark::State& state) {
        // A ring of frames with rising counters; the receiver (and its
        // window) is made again when the ring wraps.
        auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, orvanta::bench::kFrameKeyId, kBaseKey);
        const Bytes pt(n, 0xab);
        Bytes out(n);
        std::vector<Bytes> frames;
        for (std::uint64_t i = 0; i < kRing; ++i) frames.push_back(*key.protect(i, kMetadata, pt));
        auto make = [] { return receiver(kBaseKey); };
        auto rx = make();
        (void)rx->unprotect_into(frames[0], kMetadata, out.data(), out.size());
        std::uint64_t i = 1, allocations = 0;
        std::uint64_t before = g_allocations.load();
        for (auto _ : state) {
          if (i == kRing) {
            state.PauseTiming();
            allocations += g_allocations.load() - before;
            rx = make();
            (void)rx->unprotect_into(frames[0], kMetadata, out.data(), out.size());
            i = 1;
            before = g_allocations.load();
            state.ResumeTiming();
          }
          auto r = rx->unprotect_into(frames[i++], kMetadata, out.data(), out.size());
          if (!r) state.SkipWithError("frame refused");
          benchmark::DoNotOptimize(r);
        }
        allocations += g_allocations.load() - before;
        state.counters["allocs/iter"] =
            benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
      });
}

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::Pairs pairs;
  curve_pairs(pairs);
  hpke_pairs(pairs);
  sframe_pairs(pairs, 100);
  sframe_pairs(pairs, 1024);
  return pairs.run(argc, argv);
}
