// SFrame frame protection against plain OpenSSL AES-128-GCM on the same
// buffers, and HPKE single-shot seal/open rates. The program counts heap
// allocations (global operator new replaced below); the per-packet
// benchmarks report them as allocs/iter, counted around the measured call
// only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/e2ee/raw_openssl.hpp"
#include "bench/e2ee/sframe_receiver.hpp"
#include "e2ee/hpke.hpp"
#include "e2ee/mls/framing.hpp"
#include "e2ee/sframe.hpp"

using namespace orvanta::e2ee;

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Heap allocations made by `f`.
template <class F>
std::uint64_t allocs_in(F&& f) {
  const std::uint64_t before = g_allocs.load(std::memory_order_relaxed);
  f();
  return g_allocs.load(std::memory_order_relaxed) - before;
}

void report(benchmark::State& state, std::uint64_t allocs) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

const Bytes kBaseKey(16, 0x42);
const Bytes kMetadata(12, 0x07);  // a media datagram header's worth of bound bytes

using orvanta::bench::RawGcm;

void BM_RawGcmSeal(benchmark::State& state) {
  RawGcm gcm;
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(pt.size() + 16), aad = kMetadata;
  std::uint8_t nonce[12] = {};
  std::uint64_t ctr = 0, allocs = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<std::uint8_t>(++ctr);
    allocs += allocs_in([&] { gcm.seal(nonce, aad, pt, out.data()); });
    benchmark::DoNotOptimize(out.data());
  }
  report(state, allocs);
}

void BM_RawGcmOpen(benchmark::State& state) {
  RawGcm gcm;
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), ct(pt.size() + 16), out(pt.size()), aad = kMetadata;
  std::uint8_t nonce[12] = {};
  gcm.seal(nonce, aad, pt, ct.data());
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    bool ok = false;
    allocs += allocs_in([&] { ok = gcm.open(nonce, aad, ct, out.data()); });
    benchmark::DoNotOptimize(ok);
  }
  report(state, allocs);
}

// The sender as the voice path uses it: counter, header, new frame buffer.
void BM_SFrameProtect(benchmark::State& state) {
  sframe::Sender tx(*sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey));
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    allocs += allocs_in([&] {
      auto frame = tx.protect(kMetadata, pt);
      benchmark::DoNotOptimize(frame->data());
    });
  }
  report(state, allocs);
}

// The sender writing into one frame buffer reused from packet to packet.
void BM_SFrameSenderReuse(benchmark::State& state) {
  sframe::Sender tx(*sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey));
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), frame;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    allocs += allocs_in([&] { (void)tx.protect(kMetadata, pt, frame); });
    benchmark::DoNotOptimize(frame.data());
  }
  report(state, allocs);
}

// The sender into a caller's buffer.
void BM_SFrameSenderInto(benchmark::State& state) {
  sframe::Sender tx(*sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey));
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(sframe::protected_size(pt.size()));
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    allocs += allocs_in([&] {
      auto n = tx.protect_into(kMetadata, pt, out.data(), out.size());
      benchmark::DoNotOptimize(n);
    });
  }
  report(state, allocs);
}

// Into a caller's buffer, as the raw baseline does.
void BM_SFrameProtectInto(benchmark::State& state) {
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(sframe::protected_size(pt.size()));
  std::uint64_t ctr = 0, allocs = 0;
  for (auto _ : state) {
    allocs += allocs_in([&] {
      auto n = key.protect_into(ctr++, kMetadata, pt, out.data(), out.size());
      benchmark::DoNotOptimize(n);
    });
  }
  report(state, allocs);
}

void BM_SFrameUnprotect(benchmark::State& state) {
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab);
  Bytes frame = *key.protect(123456, kMetadata, pt);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    allocs += allocs_in([&] {
      auto h = sframe::parse_header(frame);
      auto out = key.unprotect(*h, frame, kMetadata);
      benchmark::DoNotOptimize(out->data());
    });
  }
  report(state, allocs);
}

// Receiver path: header, key lookup, replay window, authentication. Each
// iteration opens the next of a ring of frames; the window is re-created when
// the ring wraps (outside the timing). Argument 1 selects the path: 0 a new
// plaintext buffer per frame, 1 the caller's buffer.
void BM_SFrameReceiver(benchmark::State& state) {
  // Enough frames to run a while, few enough to stay in cache.
  const std::uint64_t kRing = std::clamp<std::uint64_t>((8u << 20) / static_cast<std::uint64_t>(state.range(0)), 64, 4096);
  const bool into = state.range(1) != 0;
  auto key = *sframe::FrameKey::derive(sframe::CipherSuite::AesGcm128Sha256, 0x20015, kBaseKey);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0xab), out(pt.size());
  std::vector<Bytes> frames;
  for (std::uint64_t i = 0; i < kRing; ++i) frames.push_back(*key.protect(i, kMetadata, pt));
  auto make = [] { return orvanta::bench::receiver(kBaseKey); };
  auto rx = make();
  std::uint64_t i = 0, allocs = 0;
  for (auto _ : state) {
    if (i == kRing) {
      state.PauseTiming();
      rx = make();
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& frame = frames[i++];
    allocs += allocs_in([&] {
      if (into) {
        auto r = rx->unprotect_into(frame, kMetadata, out.data(), out.size());
        benchmark::DoNotOptimize(r);
      } else {
        auto r = rx->unprotect(frame, kMetadata);
        benchmark::DoNotOptimize(r);
      }
    });
  }
  report(state, allocs);
}

void BM_HpkeSeal(benchmark::State& state) {
  auto hpke = *hpke::Hpke::create(hpke::Suite{});
  auto r = *hpke.generate_key_pair();
  Bytes pt(static_cast<std::size_t>(state.range(0)), 1), info(16, 2);
  for (auto _ : state) {
    auto sealed = hpke.seal(r.pub, info, {}, pt);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HpkeOpen(benchmark::State& state) {
  auto hpke = *hpke::Hpke::create(hpke::Suite{});
  auto r = *hpke.generate_key_pair();
  Bytes pt(static_cast<std::size_t>(state.range(0)), 1), info(16, 2);
  auto sealed = *hpke.seal(r.pub, info, {}, pt);
  for (auto _ : state) {
    // The key pair, as a member holds it: its parsed key is reused.
    auto opened = hpke.open(sealed.enc, r, info, {}, sealed.ct);
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}

// The public-key operations an MLS commit is made of, through this
// library's wrappers: compare with `openssl speed ed25519 ecdhx25519`.
void BM_Ed25519Sign(benchmark::State& state) {
  auto k = *ed25519_generate();
  const Bytes msg(100, 1);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(k, msg));
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Verify(benchmark::State& state) {
  auto k = *ed25519_generate();
  const Bytes msg(100, 1), sig = *ed25519_sign(k, msg);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(k.pub, msg, sig));
  state.SetItemsProcessed(state.iterations());
}

void BM_X25519Dh(benchmark::State& state) {
  auto a = *x25519_generate(), b = *x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(x25519_dh(a, b.pub));
  state.SetItemsProcessed(state.iterations());
}

void BM_X25519Generate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(x25519_generate());
  state.SetItemsProcessed(state.iterations());
}

// An MLS application message of the given size: sign, protect as a
// PrivateMessage, unprotect and verify (one sender, one receiver).
void BM_MlsApplicationMessage(benchmark::State& state) {
  using namespace orvanta::e2ee::mls;
  auto cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  auto sig = *ed25519_generate();
  GroupContext ctx;
  ctx.cipher_suite = cs.id();
  ctx.group_id = Bytes(16, 1);
  Bytes secret(32, 2), sender_data(32, 3);
  RatchetConfig wide{5, 0xFFFFFFFFu};
  auto tx = *SecretTree::create(cs, secret, 8, wide);
  auto rx = *SecretTree::create(cs, secret, 8, wide);
  FramedContent f;
  f.group_id = ctx.group_id;
  f.sender = Sender::member(3);
  f.content = ApplicationData{Bytes(static_cast<std::size_t>(state.range(0)), 0x61)};
  for (auto _ : state) {
    auto ac = framing::sign(cs, WireFormat::PrivateMessage, f, sig.priv, ctx);
    auto m = framing::protect_private(cs, *ac, tx, sender_data);
    auto back = framing::unprotect_private(cs, *m, rx, sender_data);
    bool ok = back && framing::verify_signature(cs, *back, sig.pub, ctx);
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Packet sizes: a voice packet, a full video packet, a 1 KiB and a 100 KiB frame.
void packet_sizes(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1200, 1024, 100 * 1024}) b->Arg(n);
}
void receiver_sizes(benchmark::internal::Benchmark* b) {
  for (int into : {0, 1})
    for (int n : {100, 1200, 1024, 100 * 1024}) b->Args({n, into});
}

BENCHMARK(BM_MlsApplicationMessage)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawGcmSeal)->Apply(packet_sizes);
BENCHMARK(BM_SFrameProtect)->Apply(packet_sizes);
BENCHMARK(BM_SFrameSenderReuse)->Apply(packet_sizes);
BENCHMARK(BM_SFrameSenderInto)->Apply(packet_sizes);
BENCHMARK(BM_SFrameProtectInto)->Apply(packet_sizes);
BENCHMARK(BM_RawGcmOpen)->Apply(packet_sizes);
BENCHMARK(BM_SFrameUnprotect)->Apply(packet_sizes);
BENCHMARK(BM_SFrameReceiver)->Apply(receiver_sizes);
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_X25519Dh);
BENCHMARK(BM_X25519Generate);
BENCHMARK(BM_HpkeSeal)->Arg(64)->Arg(1024);
BENCHMARK(BM_HpkeOpen)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
