// The audio engine's cost: the capture and playback paths per device block,
// and the CPU the running engine takes while the call is quiet (its own
// threads and the device layer's; the sound server is another process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "media/audio_send.hpp"
#include "media/engine.hpp"
#include "media/pulse_backend.hpp"
#include "media/tests/pulse_daemon.hpp"
#include "media/tests/signals.hpp"

namespace orvanta::media {
namespace {

// One 10 ms block of a 44.1 kHz stereo microphone to 48 kHz mono.
void BM_CaptureDownmix44100Stereo(benchmark::State& state) {
  auto [producer, consumer] = make_ring(kCaptureRingSamples);
  CaptureSink sink{{}, {}, std::move(producer), 2, capture_resampler(44100)};
  std::vector<float> block(441 * 2);
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = std::sin(static_cast<float>(k) * 0.01f);
  std::vector<float> drained(kCaptureRingSamples);
  for (auto _ : state) {
    capture_downmix(sink, block);
    consumer.pop(drained);
  }
  state.SetItemsProcessed(state.iterations() * 441);
}
BENCHMARK(BM_CaptureDownmix44100Stereo);

// One 20 ms frame pushed to a 44.1 kHz output and played as 16-bit stereo.
void BM_PlaybackFrameTo44100Stereo(benchmark::State& state) {
  auto [producer, consumer] = make_ring(playback_ring_samples(44100));
  PlaybackSink sink{{}, std::move(producer), playback_resampler(44100), 44100};
  std::vector<float> frame(kFrameSamples, 0.25f);
  std::vector<std::int16_t> device(882 * 2 + 2);
  for (auto _ : state) {
    push_playback(sink, frame);
    fill_playback(consumer, 2, device.data(), device.size());
  }
  state.SetItemsProcessed(state.iterations() * kFrameSamples);
}
BENCHMARK(BM_PlaybackFrameTo44100Stereo);

// Two seconds of the synthetic voice, cycled through by the frame benchmarks.
const std::vector<Frame>& voice_frames() {
  static const std::vector<Frame> frames = [] {
    test::SpeechSource source;
    std::vector<Frame> out;
    for (int k = 0; k < 100; ++k) out.push_back(source.frame());
    return out;
  }();
  return frames;
}

// The sending chain for one 20 ms frame: suppression, level gate, automatic
// gain and Opus encoding. "x_realtime" is how many times faster than
// capture the chain runs on one core; its inverse is the share of one core
// a call takes.
void BM_SendChainPerFrame(benchmark::State& state) {
  const bool suppression = state.range(0) != 0;
  auto chain = AudioSendChain::create({GateKind::level, -70.0f, suppression, true});
  if (!chain) {
    state.SkipWithError("no encoder");
    return;
  }
  const auto& frames = voice_frames();
  std::size_t k = 0, bytes = 0;
  for (auto _ : state) {
    auto out = chain->process(frames[k++ % frames.size()]);
    if (!out) {
      state.SkipWithError("frame failed");
      return;
    }
    for (const auto& p : out->packets) bytes += p.packet.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendChainPerFrame)->Arg(1)->Arg(0)->ArgName("suppression")->Unit(benchmark::kMicrosecond);

// Receiving one frame: a decode, and a concealed frame.
void BM_DecodePerFrame(benchmark::State& state) {
  auto enc = AudioEncoder::create();
  auto dec = AudioDecoder::create();
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& f : voice_frames()) {
    std::vector<std::uint8_t> p(kOpusPacketBuffer);
    p.resize(*enc->encode(f, p));
    packets.push_back(std::move(p));
  }
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& p = packets[k++ % packets.size()];
    auto out = decode_audio_packet(*dec, PacketView(p), std::nullopt);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePerFrame)->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of this process's threads, summed by thread
// name: each is a sleep that something ended, so their rate shows which
// thread a change spared.
std::map<std::string, long> wakeups_by_thread() {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) out[name] += std::stol(line.substr(key.size()));
  }
  return out;
}

// A running engine on a private sound server with nothing to play and
// silence captured; the counter is the share of one core, in percent, that
// this process used over the measured wall time (goal: below 1).
void BM_EngineIdleCpu(benchmark::State& state) {
  test::PulseDaemon daemon;
  if (!daemon.start()) {
    state.SkipWithError("no sound server");
    return;
  }
  auto backend = std::make_shared<PulseBackend>(daemon.server(), std::chrono::seconds(2));
  auto [frames, receiver] = make_frame_channel();
  auto engine = start_audio_engine(backend, std::nullopt, std::nullopt, std::move(frames));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  // The owner takes the frames as the voice session would.
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done) receiver.receive(std::chrono::milliseconds(100));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu = 0.0, wall = 0.0;
  std::map<std::string, long> woken;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    auto w0 = wakeups_by_thread();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += cpu_seconds() - c0;
    for (const auto& [name, n] : wakeups_by_thread()) woken[name] += n - w0[name];
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  done = true;
  consumer.join();
  state.counters["cpu_percent_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
  // Wake-ups per second of the device layer's event thread, the frame pump,
  // and all threads (the owner's frame consumer included).
  auto rate = [&](long n) { return wall > 0 ? static_cast<double>(n) / wall : 0.0; };
  long all = 0;
  for (const auto& [name, n] : woken) all += n;
  state.counters["wakeups_sound"] = rate(woken["orvanta-sound"]);
  state.counters["wakeups_pump"] = rate(woken["orvanta-pump"]);
  state.counters["wakeups_all"] = rate(all);
}
BENCHMARK(BM_EngineIdleCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanta::media

BENCHMARK_MAIN();
