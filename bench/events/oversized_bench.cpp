// Message events far above the protocol's text limit through
// orvanta-headless: forty message_created events with 15 MiB of text each,
// pushed by the test server one after another while get_app_info goes back
// and forth, beside forty events of ordinary size (the anchor).
//
// Counters of BM_HeadlessOversizedMessages:
//   client_rise_mb          orvanta-headless's peak resident memory during
//                           the forty large events less what it held before
//   anchor_rise_mb          the same for the forty ordinary events
//   app_info_max_ms         the slowest get_app_info answer while the large
//                           events came in
//   anchor_app_info_max_ms  the same while the ordinary ones came in
//   time_ratio              the time until the page had all forty large
//                           events / the same for the ordinary ones
// ORVANTA_BENCH_HEADLESS names another orvanta-headless to measure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/headless_app.hpp"
#include "bench/peak_memory.hpp"
#include "testkit/headless/harness/headless_process.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kEvents = 40;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
  double ms = 0, rise_mb = 0, app_info_max_ms = 0;
};

int messages_since(const testkit::HeadlessProcess& app, std::size_t from) {
  int n = 0;
  for (const auto& e : app.events_since(from)) n += e.name == "orvanta://message";
  return n;
}

// Pushes forty message events with `text` while asking get_app_info.
Run push_messages(testkit::TestServer& server, testkit::HeadlessProcess& app, const std::string& text,
                  std::uint64_t& seq) {
  Run run;
  const double before = bench::reset_process_peak(app.pid());
  const std::size_t from = app.event_count();
  const auto start = Clock::now();
  const std::uint64_t first = seq;
  seq += kEvents;
  std::thread pusher([&server, &text, first] {
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      json event{{"type", "message_created"}, {"message", 10000 + first + i}, {"channel", 10}, {"author", 2},
                 {"body", {{"kind", "plaintext"}, {"data", text}}}, {"timestamp_ms", 1700000000000}};
      const json frame{{"op", "dispatch"}, {"d", {{"seq", first + i}, {"event", event}}}};
      server.control("POST", "/gateway/push", json{{"text", frame.dump()}});
    }
  });
  while (messages_since(app, from) < kEvents && ms_since(start) < 180'000) {
    const auto asked = Clock::now();
    app.call("get_app_info");
    run.app_info_max_ms = std::max(run.app_info_max_ms, ms_since(asked));
  }
  pusher.join();
  run.ms = ms_since(start);
  run.rise_mb = bench::process_peak_mb(app.pid()) - before;
  return run;
}

void BM_HeadlessOversizedMessages(benchmark::State& state) {
  // The text-client seed: alice and bob, channel 10.
  std::ifstream seed_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "testkit/seeds/text-client.json");
  const json seed = json::parse(seed_file);
  testkit::TestServer server({.seed = seed});
  const std::filesystem::path home = bench::fresh_home("oversized-bench");
  auto program = bench::logged_in_headless(home, server.http_url());
  testkit::HeadlessProcess& app = *program;
  const std::string ordinary = "Eine Nachricht, wie ein Chat sie hat. " + std::string(200, 'x');
  const std::string large = "Anfang " + std::string((std::size_t{15} << 20) - 64, 'x');
  std::uint64_t seq = 1;
  Run anchor, client;
  for (auto _ : state) {
    const Run a = push_messages(server, app, ordinary, seq);
    const Run c = push_messages(server, app, large, seq);
    anchor.ms += a.ms;
    client.ms += c.ms;
    anchor.rise_mb = std::max(anchor.rise_mb, a.rise_mb);
    client.rise_mb = std::max(client.rise_mb, c.rise_mb);
    anchor.app_info_max_ms = std::max(anchor.app_info_max_ms, a.app_info_max_ms);
    client.app_info_max_ms = std::max(client.app_info_max_ms, c.app_info_max_ms);
  }
  app.finish();
  std::filesystem::remove_all(home);
  state.counters["client_rise_mb"] = client.rise_mb;
  state.counters["anchor_rise_mb"] = anchor.rise_mb;
  state.counters["app_info_max_ms"] = client.app_info_max_ms;
  state.counters["anchor_app_info_max_ms"] = anchor.app_info_max_ms;
  state.counters["time_ratio"] = anchor.ms > 0 ? client.ms / anchor.ms : 0;
}
BENCHMARK(BM_HeadlessOversizedMessages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
