// File uploads: the metadata walk over a large photo, and the memory that a
// 100 MB upload takes beyond its body while it streams to the fake server.
//
// Counters of BM_Upload100MB:
//   peak_beyond_body_mb  the process's peak resident memory during the
//                        upload less what was resident with the body in
//                        memory before it (Linux high-water mark)
#include "bench/peak_memory.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/files/strip.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace {

using namespace orvanta;

// A JPEG of `size` bytes: SOI, an Exif APP1, a table, then scan data.
std::vector<std::uint8_t> large_jpeg(std::size_t size) {
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0, 0,
                                   'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                                   0xFF, 0xDB, 0x00, 0x43};
  out.resize(out.size() + 0x41, 0x01);
  const std::uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  out.insert(out.end(), std::begin(sos), std::end(sos));
  std::size_t i = out.size();
  out.resize(size - 2);
  for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24) & 0x7F;
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

void BM_PlanStripLargeJpeg(benchmark::State& state) {
  const auto jpeg = large_jpeg(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(files::plan_strip(jpeg));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_PlanStripLargeJpeg)->Arg(8)->Arg(100);

void BM_Upload100MB(benchmark::State& state) {
  const nlohmann::json seed = {
      {"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}}};
  testkit::TestServer server({.seed = seed});
  auto client = *api::new_api_client(server.http_url());
  client.token = "tok";
  double peak_beyond = 0;
  for (auto _ : state) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(large_jpeg(std::size_t{100} << 20));
    state.PauseTiming();
    const double before = bench::reset_peak_memory();
    state.ResumeTiming();
    files::StripPlan plan = files::plan_strip(*bytes);
    auto body = std::make_shared<files::PlanBody>(bytes, std::move(plan));
    bytes.reset();
    boost::asio::io_context io;
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto id = co_await files::upload_file(client, "big.jpg", body);
          ok = id.has_value();
        },
        boost::asio::detached);
    io.run();
    body.reset();
    if (!ok) state.SkipWithError("upload failed");
    peak_beyond = std::max(peak_beyond, bench::peak_memory_mb() - before);
    state.PauseTiming();
    server.reset();
    server.put_seed(seed);
    state.ResumeTiming();
  }
  state.counters["peak_beyond_body_mb"] = peak_beyond;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (std::size_t{100} << 20)));
}
BENCHMARK(BM_Upload100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
