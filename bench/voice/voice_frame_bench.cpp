// Voice frame keys per audio packet: the sender's protect and the
// receiver's open through the key ring (key-set choice, key-id checks,
// replay window, AES-128-GCM), with the datagram header as bound data, and
// datagram parsing. The program counts heap allocations (malloc replaced
// below), reported as allocs/iter around the measured calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "bench/malloc_count.hpp"
#include "e2ee/voice/frame_keys.hpp"
#include "sdk/voice/media_packet.hpp"

using namespace orvanta::e2ee;

using orvanta::bench::g_allocations;

namespace {

voice::FrameKeyRing ring(std::uint32_t own) {
  std::map<std::uint32_t, Bytes> members = {{0, to_bytes("1")}, {1, to_bytes("2")}, {2, to_bytes("3")}};
  voice::FrameKeyRing r;
  r.rotate(std::move(*voice::FrameKeys::make(Bytes(16, 0x24), members, 3, own)));
  return r;
}

void count(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Opus packet sizes: a quiet frame, a typical voice frame, the largest.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(20)->Arg(100)->Arg(1000); }

void BM_VoiceProtectAudio(benchmark::State& state) {
  voice::FrameKeyRing tx = ring(0);
  const Bytes opus(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<std::uint8_t> out(sframe::protected_size(opus.size()));
  const auto header = orvanta::audio_header(9, 1, 960, 0);
  (void)tx.encrypt_into(voice::kContextAudio, opus, header, out.data(), out.size());  // the context's first key
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto n = tx.encrypt_into(voice::kContextAudio, opus, header, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  count(state, g_allocations.load() - before);
}
BENCHMARK(BM_VoiceProtectAudio)->Apply(Sizes);

void BM_VoiceUnprotectAudio(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  voice::FrameKeyRing tx = ring(0);
  const Bytes opus(static_cast<std::size_t>(state.range(0)), 0x5A);
  const auto header = orvanta::audio_header(9, 1, 960, 0);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(*tx.encrypt(voice::kContextAudio, opus, header));
  std::vector<std::uint8_t> out(frames[0].size());
  voice::FrameKeyRing rx = ring(1);
  (void)rx.decrypt_into(frames[0], header, out.data(), out.size());  // the sender's first key
  std::size_t next = 1;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      // Counters only move forward: a new receiver for the next pass.
      state.PauseTiming();
      rx = ring(1);
      (void)rx.decrypt_into(frames[0], header, out.data(), out.size());
      next = 1;
      state.ResumeTiming();
    }
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto opened = rx.decrypt_into(frames[next++], header, out.data(), out.size());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(opened);
  }
  count(state, allocations);
}
BENCHMARK(BM_VoiceUnprotectAudio)->Apply(Sizes);

void BM_ParseAudioDatagram(benchmark::State& state) {
  std::vector<std::uint8_t> datagram(orvanta::kAudioHeaderSize + static_cast<std::size_t>(state.range(0)), 0x11);
  datagram[0] = 0x43;
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto p = orvanta::parse_media_datagram(datagram);
    benchmark::DoNotOptimize(p);
  }
  count(state, g_allocations.load() - before);
}
BENCHMARK(BM_ParseAudioDatagram)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
