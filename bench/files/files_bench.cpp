// File transfers: the metadata walk over a large photo, the memory that a
// 100 MB upload takes beyond its body while it streams to the fake server,
// and the memory orvanta-headless takes for a 1 GiB files_save and a 1 GiB
// files_upload from a file, beside plain libcurl moving the same bytes
// between the same server and a file (the anchor).
//
// Counters of BM_Upload100MB:
//   peak_beyond_body_mb  the process's peak resident memory during the
//                        upload less what was resident with the body in
//                        memory before it (Linux high-water mark)
// Counters of BM_HeadlessSave and BM_HeadlessUpload (argument: MiB):
//   client_rise_mb   orvanta-headless's peak resident memory during the
//                    command less its resident memory before it
//   anchor_rise_mb   the same for plain libcurl in this process
//   rise_ratio       client_rise_mb / anchor_rise_mb
//   time_ratio       the command's wall time / the anchor's
//   app_info_max_ms  the slowest of the get_app_info calls sent one after
//                    another while the command ran
// Counters of BM_HeadlessShowOversized (a "picture" of 300 MiB, recorded
// so, which files_get refuses; the anchor: files_get of a 64 KiB picture):
//   refused_ms       the refused call's wall time
//   time_ratio       refused_ms / the anchor's wall time
//   client_rise_mb   orvanta-headless's peak resident memory during the
//                    refused call less its resident memory before it
// ORVANTA_BENCH_HEADLESS names another orvanta-headless to measure (an
// older build, say); ORVANTA_BENCH_UPLOAD_B64 sends the upload's body
// inside the request line (for a program without "body_file").
#include "bench/headless_app.hpp"
#include "bench/peak_memory.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/files/strip.hpp"
#include "testkit/headless/harness/headless_process.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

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
      {"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}},
      {"snapshot", {{"settings", {{"upload", {{"max_file_size", std::uint64_t{1} << 30}}}}}}}};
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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A test server whose file 77 is `bytes` streamed bytes, known to the
// client with that size, and whose uploads are counted, not kept.
nlohmann::json large_file_seed(std::uint64_t bytes) {
  return {{"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok"}}}}},
          {"snapshot",
           {{"name", "Bench"}, {"owner", 1}, {"roles", nlohmann::json::array()},
            {"categories", nlohmann::json::array()}, {"channels", nlohmann::json::array()},
            {"members", nlohmann::json::array()}, {"voice_states", nlohmann::json::array()},
            {"settings", {{"upload", {{"max_file_size", bytes}}}}},
            {"files",
             {{{"id", 77}, {"uploader", 1}, {"name", "big.bin"}, {"content_type", "application/octet-stream"},
               {"size", bytes}, {"sha256", ""}, {"created_ms", 0}}}}}}};
}

void script_large_file(testkit::TestServer& server, std::uint64_t bytes) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files/77"}, {"stream", {{"bytes", bytes}, {"declare", bytes}}}});
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"count_body", true}, {"status", 201},
                 {"body", {{"id", 78}}}});
}

std::size_t to_file(char* data, std::size_t size, std::size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file)) * size;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::size_t from_file(char* data, std::size_t size, std::size_t n, void* file) {
  return std::fread(data, size, n, static_cast<std::FILE*>(file)) * size;
}

// Plain libcurl: GET the file into `path`, or POST `path` as the body. The
// time taken; the rise of this process's resident memory in `rise_mb`.
double anchor_transfer(const std::string& url, const std::filesystem::path& path, bool upload, double& rise_mb) {
  const double before = bench::reset_peak_memory();
  const auto start = Clock::now();
  CURL* curl = curl_easy_init();
  std::FILE* file = std::fopen(path.c_str(), upload ? "rb" : "wb");
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer tok");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (upload) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(std::filesystem::file_size(path)));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &from_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  }
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::fclose(file);
  rise_mb = bench::peak_memory_mb() - before;
  return ms_since(start);
}

// Runs the command in orvanta-headless while get_app_info goes back and
// forth; the slowest answer in `app_info_max_ms`, the time taken returned.
double headless_transfer(testkit::HeadlessProcess& app, bool upload, const std::filesystem::path& file,
                         double& rise_mb, double& app_info_max_ms) {
  const double before = bench::reset_process_peak(app.pid());
  const auto start = Clock::now();
  int id = -1;
  if (upload && std::getenv("ORVANTA_BENCH_UPLOAD_B64")) {
    // The body inside the request line, for programs that cannot read it
    // from a file.
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    id = app.send_raw("files_upload", bytes, {{"instance", "1"}, {"name", "big.bin"}});
  } else if (upload) {
    id = app.send_file("files_upload", file, {{"instance", "1"}, {"name", "big.bin"}});
  } else {
    id = app.send("files_save", {{"instance", 1}, {"file", 77}, {"name", "big.bin"}});
  }
  nlohmann::json answer;
  while (answer.is_null()) {
    const auto asked = Clock::now();
    app.call("get_app_info");
    app_info_max_ms = std::max(app_info_max_ms, ms_since(asked));
    answer = app.answer(id, std::chrono::milliseconds(20));
  }
  const double taken = ms_since(start);
  rise_mb = bench::process_peak_mb(app.pid()) - before;
  if (!answer.contains("ok")) throw std::runtime_error(answer.dump());
  return taken;
}

void headless_bench(benchmark::State& state, bool upload) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  testkit::TestServer server({.seed = large_file_seed(bytes)});
  script_large_file(server, bytes);
  const std::filesystem::path home = bench::fresh_home("files-bench");
  auto program = bench::logged_in_headless(home, server.http_url());
  testkit::HeadlessProcess& app = *program;
  const std::filesystem::path anchor_file = home / "anchor.bin";
  const std::string url = server.http_url() + "/api/v1/files" + (upload ? "" : "/77");
  double client_rise = 0, anchor_rise = 0, app_info_max = 0, client_ms = 0, anchor_ms = 0;
  // The upload sends the anchor's download.
  if (upload) anchor_transfer(server.http_url() + "/api/v1/files/77", anchor_file, false, anchor_rise);
  for (auto _ : state) {
    try {
      double rise = 0;
      anchor_ms += anchor_transfer(url, anchor_file, upload, rise);
      anchor_rise = std::max(anchor_rise, rise);
      client_ms += headless_transfer(app, upload, anchor_file, rise, app_info_max);
      client_rise = std::max(client_rise, rise);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    std::filesystem::remove(home / "Downloads" / "big.bin");
  }
  app.finish();
  std::filesystem::remove_all(home);
  state.counters["client_rise_mb"] = client_rise;
  state.counters["anchor_rise_mb"] = anchor_rise;
  state.counters["rise_ratio"] = anchor_rise > 0 ? client_rise / anchor_rise : 0;
  state.counters["time_ratio"] = anchor_ms > 0 ? client_ms / anchor_ms : 0;
  state.counters["app_info_max_ms"] = app_info_max;
}

void BM_HeadlessSave(benchmark::State& state) { headless_bench(state, false); }
BENCHMARK(BM_HeadlessSave)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_HeadlessUpload(benchmark::State& state) { headless_bench(state, true); }
BENCHMARK(BM_HeadlessUpload)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_HeadlessShowOversized(benchmark::State& state) {
  const std::uint64_t large = std::uint64_t{300} << 20, small = std::uint64_t{64} << 10;
  nlohmann::json seed = large_file_seed(large);
  seed["snapshot"]["files"] = {
      {{"id", 90}, {"uploader", 1}, {"name", "riesig.png"}, {"content_type", "image/png"}, {"size", large},
       {"sha256", ""}, {"created_ms", 0}},
      {{"id", 91}, {"uploader", 1}, {"name", "klein.png"}, {"content_type", "image/png"}, {"size", small},
       {"sha256", ""}, {"created_ms", 0}}};
  testkit::TestServer server({.seed = seed});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/90"}, {"stream", {{"bytes", large}, {"declare", large}}}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/91"}, {"stream", {{"bytes", small}, {"declare", small}}}});
  const std::filesystem::path home = bench::fresh_home("show-bench");
  auto program = bench::logged_in_headless(home, server.http_url());
  testkit::HeadlessProcess& app = *program;
  double refused_ms = 0, anchor_ms = 0, rise = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    nlohmann::json shown = app.call("files_get", {{"instance", 1}, {"file", 91}});
    anchor_ms += ms_since(start);
    const double before = bench::reset_process_peak(app.pid());
    start = Clock::now();
    nlohmann::json refused = app.call("files_get", {{"instance", 1}, {"file", 90}}, std::chrono::minutes(3));
    refused_ms += ms_since(start);
    rise = std::max(rise, bench::process_peak_mb(app.pid()) - before);
    if (!shown.contains("ok_b64") || !refused.contains("err")) {
      state.SkipWithError("unexpected answers");
      break;
    }
  }
  app.finish();
  std::filesystem::remove_all(home);
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["refused_ms"] = refused_ms / runs;
  state.counters["time_ratio"] = anchor_ms > 0 ? refused_ms / anchor_ms : 0;
  state.counters["client_rise_mb"] = rise;
}
BENCHMARK(BM_HeadlessShowOversized)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
