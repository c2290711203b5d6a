// HTTP API client: error-body decoding and loopback round trips against the
// fake server, with a reused connection and with a new pool per request.
#include "sdk/api/api_client.hpp"
#include "sdk/api/instance_info.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace orvanta::api;

void BM_DecodeApiError(benchmark::State& state) {
  // The JSON literal is copied into a string before the loop, so the timing covers only the
  // decoding, with a nested object and an extra field to get past.
  const std::string body = R"({"code":"invite_expired","message":"Die Einladung ist abgelaufen","details":{"at":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(decode_api_error(body));
}
BENCHMARK(BM_DecodeApiError);

void BM_ReadApiErrorStatusFallback(benchmark::State& state) {
  // The body is HTML, so no code or message can be read from it as JSON.
  HttpResponse res{502, "<html><body>Bad Gateway</body></html>", "https://chat.example.org/base/api/v1/x?y=1"};
  for (auto _ : state) benchmark::DoNotOptimize(read_api_error(res));
}
BENCHMARK(BM_ReadApiErrorStatusFallback);

orvanta::testkit::TestServer& server() {
  // Built on the first call and kept until exit, so both round-trip benchmarks share one server.
  static orvanta::testkit::TestServer s;
  return s;
}

template <class Op>
void run_once(Op op) {
  boost::asio::io_context io;
  // The coroutine reads its captures through the closure `op`, which must therefore outlive it; as
  // a parameter of run_once it lives until run() has returned.
  boost::asio::co_spawn(io, op(), boost::asio::detached);
  io.run();
}

void BM_InstanceRoundTripReused(benchmark::State& state) {
  // Built before the loop, so its construction is not timed and its state carries over between
  // iterations.
  auto client = *new_api_client(server().http_url());
  for (auto _ : state) {
    run_once([&]() -> boost::asio::awaitable<void> {
      auto r = co_await fetch_instance_info(client);
      if (!r) throw std::runtime_error(r.error().display());
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstanceRoundTripReused)->UseRealTime();

void BM_InstanceRoundTripNewPool(benchmark::State& state) {
  for (auto _ : state) {
    // Inside the loop, so each iteration also pays for building and destroying the client.
    auto client = *new_api_client(server().http_url());
    run_once([&]() -> boost::asio::awaitable<void> {
      auto r = co_await fetch_instance_info(client);
      if (!r) throw std::runtime_error(r.error().display());
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstanceRoundTripNewPool)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
