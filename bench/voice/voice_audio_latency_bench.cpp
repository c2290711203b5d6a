// Added latency of the voice audio path on loopback: a member captures a
// 20 ms frame every 20 ms (real time), its send pipeline seals it, the test
// server's media relay forwards it, the other member's receive path queues
// it in the jitter buffer, and its 5 ms playback tick mixes it into a
// playback sink that a simulated device drains at 48 kHz in 10 ms blocks.
// Reported per frame: from the moment the captured frame is complete to
// its push into the sink, and to the moment the device plays its first
// sample (the push plus the audio queued ahead of it).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <vector>

#include "client/voice/audio_pipeline.hpp"
#include "client/voice/playback.hpp"
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/voice_peer/voice_peer.hpp"
#include "testkit/voice_peer/voice_peer_setup.hpp"

using namespace orvanta;
using namespace orvanta::client;
namespace asio = boost::asio;
using std::chrono::duration;
using std::chrono::milliseconds;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

void BM_CaptureToPlayback(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  testkit::TestServer server{{.seed = testkit::voice_server_seed(2)}};
  asio::io_context io;
  auto joined_a = testkit::join_voice_peer(io, server.http_url(), 1, 7);
  auto joined_b = testkit::join_voice_peer(io, server.http_url(), 2, 7);
  auto a = joined_a ? *joined_a : nullptr;
  auto b = joined_b ? *joined_b : nullptr;
  const auto limit = media::Clock::now() + std::chrono::seconds(15);
  while (!(a && b && a->in_group() && b->in_group() && a->group_size() == 2 && b->group_size() == 2 && a->linked() &&
           b->linked())) {
    if (media::Clock::now() > limit) {
      state.SkipWithError("the two members did not form their voice group");
      return;
    }
    io.restart();
    io.run_for(milliseconds(5));
  }

  auto pipeline = std::move(*AudioPipeline::create(a->participant(), {.gate = media::GateKind::always_open}));
  MediaCounters a_counters, b_counters;
  AudioStreams streams;
  PlaybackMix mix;
  const std::map<UserId, float> volumes;
  const auto base = media::Clock::now();
  b->tap_datagrams([&](ByteView d) {
    auto parsed = parse_media_datagram(d);
    if (auto* audio = parsed ? std::get_if<media_packet::Audio>(&*parsed) : nullptr)
      receive_audio(streams, StreamParams{}, *audio, *b->frame_keys(), media::Clock::now(), base);
  });
  DatagramSend send = [&](std::span<const std::uint8_t> d) { return a->send_raw(d); };

  media::SharedPlaybackSink sink;
  auto [producer, device] = media::make_ring(media::playback_ring_samples(48000));
  sink.sink.ring = std::move(producer);
  sink.sink.rate = 48000;
  sink.sink.resampler = media::playback_resampler(48000);

  std::vector<double> to_push, to_ear;
  for (auto _ : state) {
    std::map<std::uint32_t, media::Clock::time_point> captured;  // by timestamp
    const auto start = media::Clock::now();
    std::size_t device_taken = 0;
    int next_frame = 0;
    auto next_tick = start;
    std::vector<float> block(480);
    while (next_frame < frames || media::Clock::now() < start + milliseconds(20 * frames + 200)) {
      const auto now = media::Clock::now();
      // The device plays a 10 ms block whenever one is due.
      const auto due = static_cast<std::size_t>(duration<double>(now - start).count() * 48000) / 480 * 480;
      while (device_taken < due) {
        device.pop(block);
        device_taken += block.size();
      }
      if (next_frame < frames && now >= start + milliseconds(20 * (next_frame + 1))) {
        const auto ts = static_cast<std::uint32_t>(next_frame) * 960;
        media::Frame f(media::kFrameSamples);
        for (std::size_t i = 0; i < f.size(); ++i)
          f[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(ts + i) / 48000));
        captured[ts] = now;
        (void)pipeline.send_frame(f, {}, *a->frame_keys(), send, a_counters);
        ++next_frame;
      }
      if (now >= next_tick) {
        next_tick = now + milliseconds(5);
        for (std::size_t pass = 0; pass < kMaxPassesPerTick; ++pass) {
          double queued;
          {
            std::lock_guard lock(sink.mutex);
            queued = media::playback_latency(sink.sink).count();
          }
          if (queued >= kPlaybackFillSeconds) break;
          std::array<float, media::kFrameSamples> out;
          mix_frame(streams, mix, {volumes}, b_counters, out);
          {
            std::lock_guard lock(sink.mutex);
            media::push_playback(sink.sink, out);
          }
          const auto pushed = media::Clock::now();
          for (const auto& [stream, ts] : mix.played) {
            auto c = captured.find(ts);
            if (c == captured.end()) continue;
            to_push.push_back(duration<double, std::milli>(pushed - c->second).count());
            to_ear.push_back(to_push.back() + queued * 1000.0);
          }
        }
      }
      io.restart();
      io.run_for(std::chrono::microseconds(200));
    }
  }
  state.counters["frames"] = static_cast<double>(to_push.size());
  state.counters["push_mean_ms"] = mean(to_push);
  state.counters["push_p95_ms"] = percentile(to_push, 0.95);
  state.counters["ear_mean_ms"] = mean(to_ear);
  state.counters["ear_p95_ms"] = percentile(to_ear, 0.95);
  state.counters["concealed"] = static_cast<double>(b_counters.concealed_frames);
}

}  // namespace

BENCHMARK(BM_CaptureToPlayback)->Arg(250)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
