// Added latency of the voice audio path on loopback, stage by stage. A
// capture thread completes a 20 ms frame every 20 ms (real time) and hands
// it through the engine's frame channel, whose wake brings the sending loop
// at once, as it does the voice session; the send pipeline encodes and seals
// it, the test server's media relay forwards it, the other member's receive
// path queues it in the jitter buffer, and its 5 ms playback tick mixes it
// into a playback sink that a simulated device drains at 48 kHz in 10 ms
// blocks. Per frame, from the moment the captured frame is complete to the
// moment the device plays its first sample:
//   capture  frame complete → taken by the sending loop
//   encode   → its datagram handed to the socket (gate, Opus, SFrame)
//   relay    → arrival at the receiver (relay and both sockets)
//   jitter   → taken out of the jitter buffer for a frame
//   mix      → pushed into the playback sink (decode, mix, limiter)
//   device   → first sample played (the audio queued ahead of it)
// With a jitter argument each arrival is held back by a uniformly random
// 0..jitter ms before it reaches the jitter buffer, a link that jitters.
//
// The README's row: 250 frames in real time give 49 ms mouth to ear before
// the devices' own buffers: the 20 ms frame filled, Opus' 6.5 ms look-ahead,
// then 22.4-22.8 ms from the completed frame to its first sample played; 3
// frames concealed. The anchor is the codec's floor (frame + look-ahead,
// 26.5 ms). Over a link adding 0-20 ms of jitter the 22.6 ms become 42.6 ms,
// 3 of 500 frames concealed.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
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
using Clock = media::Clock;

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

double ms(Clock::time_point from, Clock::time_point to) { return duration<double, std::milli>(to - from).count(); }

// The instants of one frame on its way, by its timestamp.
struct Journey {
  Clock::time_point complete, taken, sent, arrived;
};

constexpr const char* kStages[] = {"capture", "encode", "relay", "jitter", "mix", "device"};

// Two members of one voice channel, joined and keyed; null when they did not
// form their group within 15 s.
auto join_two_members(asio::io_context& io, const std::string& url) {
  auto joined_a = testkit::join_voice_peer(io, url, 1, 7);
  auto joined_b = testkit::join_voice_peer(io, url, 2, 7);
  auto a = joined_a ? *joined_a : nullptr;
  auto b = joined_b ? *joined_b : nullptr;
  const auto limit = Clock::now() + std::chrono::seconds(15);
  while (!(a && b && a->in_group() && b->in_group() && a->group_size() == 2 && b->group_size() == 2 && a->linked() &&
           b->linked())) {
    if (Clock::now() > limit) return std::make_pair(decltype(a){}, decltype(b){});
    io.restart();
    io.run_for(milliseconds(5));
  }
  return std::make_pair(a, b);
}

void print_budget(int frames, int jitter_ms, const std::vector<double>& to_ear,
                  std::map<std::string, std::vector<double>>& stage, const MediaCounters& counters,
                  const PlaybackMix& mix, const AudioStreams& streams) {
  const double total = mean(to_ear);
  std::printf("voice latency budget, %d frames, link jitter 0..%d ms: %.1f ms mean (p95 %.1f), %llu concealed, "
              "ring fill %.0f ms after %llu underruns\n",
              frames, jitter_ms, total, percentile(to_ear, 0.95),
              static_cast<unsigned long long>(counters.concealed_frames), mix.fill * 1000.0,
              static_cast<unsigned long long>(mix.underruns));
  for (const auto& [id, st] : streams)
    std::printf("  buffer: %llu received, %llu late, %llu lost, %llu stretched, %llu trimmed\n",
                static_cast<unsigned long long>(st.received), static_cast<unsigned long long>(st.late),
                static_cast<unsigned long long>(st.lost), static_cast<unsigned long long>(st.stretched),
                static_cast<unsigned long long>(st.trimmed));
  for (const char* name : kStages) {
    const auto& v = stage[name];
    std::printf("  %-8s %6.2f ms mean  %6.2f ms p95  %5.1f %%\n", name, mean(v), percentile(v, 0.95),
                total > 0 ? 100.0 * mean(v) / total : 0.0);
  }
}

// Each frame the mix just played, its time in every stage.
void note_played(const PlaybackMix& mix, const std::map<std::uint32_t, Journey>& journeys, Clock::time_point asked,
                 Clock::time_point pushed, double device_ms, std::map<std::string, std::vector<double>>& stage,
                 std::vector<double>& to_ear) {
  for (const auto& [stream, ts] : mix.played) {
    auto j = journeys.find(ts);
    if (j == journeys.end() || j->second.arrived == Clock::time_point{}) continue;
    const Journey& t = j->second;
    stage["capture"].push_back(ms(t.complete, t.taken));
    stage["encode"].push_back(ms(t.taken, t.sent));
    stage["relay"].push_back(ms(t.sent, t.arrived));
    stage["jitter"].push_back(ms(t.arrived, asked));
    stage["mix"].push_back(ms(asked, pushed));
    stage["device"].push_back(device_ms);
    to_ear.push_back(ms(t.complete, pushed) + device_ms);
  }
}

void BM_CaptureToPlayback(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const int jitter_ms = static_cast<int>(state.range(1));
  testkit::TestServer server{{.seed = testkit::voice_server_seed(2)}};
  asio::io_context io;
  auto [a, b] = join_two_members(io, server.http_url());
  if (!a) {
    state.SkipWithError("the two members did not form their voice group");
    return;
  }

  auto pipeline = std::move(*AudioPipeline::create(a->participant(), {.gate = media::GateKind::always_open}));
  MediaCounters a_counters, b_counters;
  AudioStreams streams;
  PlaybackMix mix;
  const std::map<UserId, float> volumes;
  const auto base = Clock::now();
  std::map<std::uint32_t, Journey> journeys;  // by timestamp; touched on the loop's thread only
  // Written by the capture thread in the order of its frames, which the
  // frame channel keeps.
  std::mutex complete_mu;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> completed;

  // The link's jitter: arrivals wait here until their release instant.
  std::mt19937 rng(55);
  std::uniform_real_distribution<double> hold(0.0, static_cast<double>(jitter_ms));
  std::multimap<Clock::time_point, std::vector<std::uint8_t>> held;
  auto deliver = [&](ByteView d, Clock::time_point at) {
    auto parsed = parse_media_datagram(d);
    auto* audio = parsed ? std::get_if<media_packet::Audio>(&*parsed) : nullptr;
    if (!audio) return;
    if (auto j = journeys.find(audio->timestamp); j != journeys.end()) j->second.arrived = at;
    receive_audio(streams, StreamParams{}, *audio, *b->frame_keys(), at, base);
  };
  // The receiver's audio is taken before the peer itself sees it: a frame
  // opens only once.
  b->set_datagram_tap([&](ByteView d) {
    auto parsed = parse_media_datagram(d);
    if (!parsed || !std::holds_alternative<media_packet::Audio>(*parsed)) return false;
    if (jitter_ms == 0) {
      deliver(d, Clock::now());
    } else {
      const auto release = Clock::now() + duration_cast<Clock::duration>(duration<double, std::milli>(hold(rng)));
      held.emplace(release, std::vector<std::uint8_t>(d.begin(), d.end()));
    }
    return true;
  });
  DatagramSend send = [&](std::span<const std::uint8_t> d) { return a->send_raw(d); };

  media::SharedPlaybackSink sink;
  auto [producer, device] = media::make_ring(media::playback_ring_samples(48000));
  sink.sink.ring = std::move(producer);
  sink.sink.rate = 48000;
  sink.sink.resampler = media::playback_resampler(48000);

  // stage → milliseconds per frame
  std::map<std::string, std::vector<double>> stage;
  std::vector<double> to_ear;
  for (auto _ : state) {
    auto [frame_tx, frame_rx] = media::make_frame_channel();
    std::atomic<bool> woken{false};
    std::uint64_t shed = 0, given = 0;
    frame_rx.set_wake([&] {
      if (!woken.exchange(true)) asio::post(io, [&] {
          woken.store(false);
          while (auto f = frame_rx.receive(milliseconds(0))) {
            const auto taken = Clock::now();
            std::pair<std::uint32_t, Clock::time_point> done;
            {
              std::lock_guard lock(complete_mu);
              // A full channel drops its oldest frames: so does the record.
              for (; shed < frame_rx.dropped(); ++shed) completed.pop_front();
              done = completed.front();
              completed.pop_front();
            }
            // The pipeline stamps the frames it is given 960 samples apart.
            Journey& j = journeys[static_cast<std::uint32_t>(given++) * 960];
            j.complete = done.second;
            j.taken = taken;
            (void)pipeline.send_frame(*f, {}, *a->frame_keys(), send, a_counters);
            j.sent = Clock::now();
          }
        });
    });
    const auto start = Clock::now();
    std::thread capture([&, tx = std::move(frame_tx)]() mutable {
      for (int k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(start + milliseconds(20 * (k + 1)));
        const auto ts = static_cast<std::uint32_t>(k) * 960;
        media::Frame f(media::kFrameSamples);
        for (std::size_t i = 0; i < f.size(); ++i)
          f[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(ts + i) / 48000));
        {
          std::lock_guard lock(complete_mu);
          completed.emplace_back(ts, Clock::now());
        }
        tx.send(std::move(f));
      }
    });
    std::size_t device_taken = 0;
    auto next_tick = start;
    std::vector<float> block(480);
    while (Clock::now() < start + milliseconds(20 * frames + 300)) {
      const auto now = Clock::now();
      // The device plays a 10 ms block whenever one is due.
      const auto due = static_cast<std::size_t>(duration<double>(now - start).count() * 48000) / 480 * 480;
      while (device_taken < due) {
        device.pop(block);
        device_taken += block.size();
      }
      while (!held.empty() && held.begin()->first <= now) {
        deliver(held.begin()->second, held.begin()->first);
        held.erase(held.begin());
      }
      if (now >= next_tick) {
        next_tick = now + milliseconds(5);
        for (std::size_t pass = 0; pass < kMaxPassesPerTick; ++pass) {
          double queued;
          {
            std::lock_guard lock(sink.mutex);
            queued = media::playback_latency(sink.sink).count();
          }
          const double fill = pass == 0 ? playback_fill(mix, queued) : mix.fill;
          if (queued >= fill) break;
          std::array<float, media::kFrameSamples> out;
          const auto asked = Clock::now();
          mix_frame(streams, mix, {volumes}, b_counters, out, asked);
          {
            std::lock_guard lock(sink.mutex);
            media::push_playback(sink.sink, out);
          }
          mix.pushed = true;
          const auto pushed = Clock::now();
          note_played(mix, journeys, asked, pushed, queued * 1000.0, stage, to_ear);
        }
      }
      io.restart();
      io.run_for(std::chrono::microseconds(200));
    }
    capture.join();
  }
  const double total = mean(to_ear);
  state.counters["frames"] = static_cast<double>(to_ear.size());
  state.counters["ear_mean_ms"] = total;
  state.counters["ear_p95_ms"] = percentile(to_ear, 0.95);
  state.counters["concealed"] = static_cast<double>(b_counters.concealed_frames);
  print_budget(frames, jitter_ms, to_ear, stage, b_counters, mix, streams);
}

}  // namespace

// Arguments: frames, link jitter in ms.
BENCHMARK(BM_CaptureToPlayback)
    ->Args({250, 0})
    ->Args({500, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
