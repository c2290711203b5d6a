// Byte-channel throughput from the backend to the page, and cold start to
// the first painted frame. Needs an X display (run it under
// scripts/with-services.sh); prints a note and exits 0 without one.
//
//   BM_ChannelThroughput/<bytes>: bursts of 120 messages; the page acks the
//       last one. Reports MB/s and messages/s.
//   BM_ChannelPaced60fps: 200 KB messages paced at 60 per second for 2 s;
//       "lag_ms" is the time from sending the last frame to the page's ack
//       (a page that keeps up shows a few milliseconds).
//   BM_ColdStartToFirstPaint: starts the program (its diagnostic build),
//       time from exec to the page's first animation frame after load.
#include <benchmark/benchmark.h>

#include <brotli/encode.h>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/app/app.hpp"
#include "client/app/json_util.hpp"
#include "client/assets/assets.hpp"
#include "client/shell/page_bridge.hpp"
#include "platform/webkit/web_shell.hpp"
#include "testkit/command_output.hpp"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;

// The page acks only a message whose first byte is 1, so a whole burst costs one call back. It
// creates its channel with the callback before it subscribes, so a message sent on the
// subscription finds a listener. The channel goes out as "__CHANNEL__:" plus its id, the form the
// call handler in main parses.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><p>bench</p><script>
const s = window.__ORVANTA_SHELL__;
let count = 0, bytes = 0;
const ch = s.createChannel((index, m) => {
  count++; bytes += m.length;
  if (m[0] === 1) s.invoke('bench_ack', JSON.stringify({ count, bytes }));
});
s.invoke('bench_subscribe', JSON.stringify({ channel: '__CHANNEL__:' + ch.id }));
</script></body></html>)HTML";

// State shared by the benchmark thread and the shell's call handler. The mutex guards channel and
// acks, and both changes are announced on the one condition variable.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint64_t> channel;
  std::uint64_t acks = 0;
  std::shared_ptr<platform::webkit::ChannelHub> hub;

  // The ack count only grows, so an ack that came before this call ends the wait at once.
  void wait_ack(std::uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acks >= n; });
  }
};

// Benchmark functions receive nothing but their State, so they reach main's Link through this
// pointer. It is set before the runner thread starts, and main joins that thread before the Link
// goes away.
Link* g_link = nullptr;

// Needs a size of at least 1, since the first byte carries the flag, and a subscribed channel. A
// refused message is offered again until it is taken, so none is skipped and the flagged one stays
// last.
void send_burst(std::size_t count, std::size_t size) {
  std::vector<std::uint8_t> msg(size, 0);
  for (std::size_t i = 0; i < count; ++i) {
    msg[0] = i + 1 == count ? 1 : 0;
    while (!g_link->hub->send_bytes(*g_link->channel, msg)) std::this_thread::yield();
  }
}

void BM_ChannelThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t burst = 120;
  for (auto _ : state) {
    std::uint64_t target;
    {
      // Read before sending, because the page may ack before send_burst returns. With 7 acks so
      // far the target is 8; read afterwards it could be 9, which this burst would never reach.
      std::lock_guard lock(g_link->mu);
      target = g_link->acks + 1;
    }
    send_burst(burst, size);
    g_link->wait_ack(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
// Wall time is used because the sending thread sleeps while it waits for the page, and its own CPU
// time would leave that out.
BENCHMARK(BM_ChannelThroughput)->Arg(1024)->Arg(64 * 1024)->Arg(200 * 1024)->Arg(1024 * 1024)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChannelPaced60fps(benchmark::State& state) {
  const std::size_t size = 200 * 1024;
  const int frames = 120;
  double lag_ms = 0;
  for (auto _ : state) {
    std::uint64_t target;
    {
      std::lock_guard lock(g_link->mu);
      target = g_link->acks + 1;
    }
    std::vector<std::uint8_t> msg(size, 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      // Each due time is counted from the start, not from the previous send, so one late frame
      // does not delay the rest. Frame 119, the last, is due after 119 * 16667 us, about 1.98 s.
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
      msg[0] = i + 1 == frames ? 1 : 0;
      while (!g_link->hub->send_bytes(*g_link->channel, msg)) std::this_thread::yield();
    }
    // Taken once the last message has been accepted, so time spent retrying it is not part of the
    // lag.
    auto last = std::chrono::steady_clock::now();
    g_link->wait_ack(target);
    // Overwritten by each iteration, so the counter shows the last one.
    lag_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
  }
  state.counters["lag_ms"] = lag_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_ChannelPaced60fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from starting the program to its page's first frame after load, as
// the diagnostic build reports it ("ORVANTA-PAINT {"at": epoch ms}").
void BM_ColdStartToFirstPaint(benchmark::State& state) {
  // Found relative to this program: <dir>/bench/shell_bench leads to
  // <dir>/tests/orvanta-shell-probe.
  fs::path probe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tests" /
                   "orvanta-shell-probe";
  if (!fs::exists(probe)) {
    state.SkipWithError("orvanta-shell-probe not built");
    return;
  }
  // One home for all runs, warmed by a first run that is not counted: the
  // figure is a start with a warm disk cache and an existing profile.
  fs::path home = fs::temp_directory_path() / ("orvanta-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  orvanta::testkit::make_private_home(home);
  double total = 0;
  // Runs the program once with its output in a file, which the parent polls for the paint line.
  // Gives false when no such line appears within 60 s.
  auto start_once = [&](double* ms) -> bool {
    fs::path out = home / "out.txt";
    // The paint line of the previous run would otherwise be read as this run's.
    fs::remove(out);
    // The page reports epoch time, so the start has to come from the system clock; a steady clock
    // has no common origin with it.
    auto start = std::chrono::system_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Done in the child only, so the benchmark's own environment stays as it was.
      orvanta::testkit::enter_private_home(home);
      ::setenv("ORVANTA_PROBE_MESSAGES", "1", 1);
      if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
      if (!std::freopen("/dev/null", "w", stderr)) ::_exit(126);
      ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    double at = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (at == 0 && std::chrono::steady_clock::now() < deadline) {
      // The file is read from its beginning at each poll, so a line caught half written and not
      // yet parseable gets another chance.
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("ORVANTA-PAINT ", 0) == 0) {
          // 14 is the length of "ORVANTA-PAINT " with its space.
          auto v = client::parse_json(line.substr(14));
          if (v && v->contains("at")) at = (*v)["at"].get<double>();
        }
      }
      // The pause does not blur the result, as the instant comes from the page and not from when
      // it is noticed.
      if (at == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (at == 0) return false;
    double started = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
    *ms = at - started;
    return true;
  };
  double warmup = 0;
  if (!start_once(&warmup)) {
    state.SkipWithError("the page never painted");
    return;
  }
  state.counters["first_run_ms"] = warmup;
  for (auto _ : state) {
    double ms = 0;
    if (!start_once(&ms)) {
      state.SkipWithError("the page never painted");
      // Leaves the loop instead of returning, so the private home is still removed below.
      break;
    }
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  if (state.iterations() > 0) state.counters["first_paint_ms"] = total / static_cast<double>(state.iterations());
}
// Manual time keeps the polling and the program's shutdown out of the figure.
BENCHMARK(BM_ColdStartToFirstPaint)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // Passed in as the buffer's capacity and overwritten with the compressed length, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

class BenchResponder final : public client::Responder {
 public:
  void resolve(client::JsonText) override {}
  void resolve_bytes(client::Bytes) override {}
  void reject(client::Json) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Takes the benchmark flags out of argv before the toolkit reads what is left.
  benchmark::Initialize(&argc, argv);
  if (!platform::webkit::WebShell::init_toolkit(&argc, &argv, client::AppConfig{}.identifier)) {
    std::printf("shell_bench: no X display; run it under scripts/with-services.sh\n");
    return 0;
  }
  std::string packed = brotli(kPage);
  static std::string path = "/index.html";
  assets::AssetEntry entries[] = {{path, packed, std::strlen(kPage)}};
  assets::AssetTable table(entries, {});

  platform::webkit::ShellConfig config;
  config.assets = client::shell::page_assets(&table);
  platform::webkit::WebShell shell(config);
  Link link;
  link.hub = shell.channels();
  g_link = &link;
  // Set before the window is built, so the page's first call already finds it. Each command is
  // answered with a null result, unknown ones too.
  shell.set_call_handler(client::shell::page_call_handler([&](client::Call call) {
    if (call.command == "bench_subscribe") {
      auto id = platform::parse_channel_ref(std::get<client::Json>(call.payload)["channel"].get<std::string>());
      {
        std::lock_guard lock(link.mu);
        link.channel = id;
      }
      link.cv.notify_all();
    } else if (call.command == "bench_ack") {
      {
        std::lock_guard lock(link.mu);
        ++link.acks;
      }
      link.cv.notify_all();
    }
    call.responder->resolve(client::null_result());
    return true;
  }));
  shell.post([&] {
    platform::webkit::WindowOptions options;
    options.title = "bench";
    (void)shell.build_window(options);
  });
  // The benchmarks block until acks arrive, so they run beside the shell's loop. Waiting for the
  // subscription first means the channel has a value before a benchmark dereferences it.
  std::thread runner([&] {
    {
      std::unique_lock lock(link.mu);
      link.cv.wait(lock, [&] { return link.channel.has_value(); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ends shell.run() on the main thread, which then joins this one.
    shell.quit(0);
  });
  int code = shell.run();
  runner.join();
  return code;
}
