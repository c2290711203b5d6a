// Throughput of a server's session task on a large server: 10 000 members,
// 1 000 dispatches queued as fast as the queue takes them. Every dispatch
// changes the community and rebuilds the whole view, as on a live server.
//
// Reported counters: events_per_s (dispatches through the session task per
// second), max_enqueue_wait_ms (the longest time the producer, standing in
// for the gateway task, waited for room in the 256-entry queue) and
// max_gap_ms (the longest time between two events being taken). The gateway
// task cannot send a heartbeat while it waits for room, so a heartbeat is
// missed only if max_enqueue_wait_ms reaches the heartbeat interval.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/app/tests/test_support.hpp"
#include "client/instances/session_task.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;
namespace ge = gateway::gateway_event;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMembers = 10'000;
constexpr std::size_t kDispatches = 1'000;

Snapshot big_snapshot() {
  Snapshot s = empty_snapshot();
  s.name = "Großer Server";
  s.owner = UserId{1};
  for (std::size_t i = 1; i <= kMembers; ++i) {
    MemberInfo m;
    m.member.user = UserId{i};
    m.profile.username = "user" + std::to_string(i);
    s.members.push_back(std::move(m));
  }
  return s;
}

// Counts the state events and notes when each arrived.
class CountingSink final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view) override {
    if (name != "orvanta://state") return;
    auto now = Clock::now();
    auto last = last_.exchange(now.time_since_epoch().count());
    if (last != 0) {
      auto gap = now.time_since_epoch().count() - last;
      auto prev = max_gap_.load();
      while (gap > prev && !max_gap_.compare_exchange_weak(prev, gap)) {
      }
    }
    count.fetch_add(1);
  }
  std::atomic<std::size_t> count{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<Clock::rep> max_gap_{0};
};

void BM_SessionTaskLargeServer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir tmp;
    testing::FixedFolders folders;
    folders.roaming = tmp.path() / "config";
    folders.local = tmp.path() / "data";
    auto sink = std::make_shared<CountingSink>();
    auto shell = platform::make_headless_shell();
    testing::RecordingOpener opener;
    auto app = std::make_unique<App>(AppConfig{}, folders, std::nullopt, sink, *shell, opener,
                                     std::vector<std::string>{});
    TaskRuntime runtime(4);
    session_hooks_of(*app).runtime = &runtime;

    auto ch = std::make_shared<gateway::EventChannel>(runtime.executor(), gateway::kEventsCapacity);
    gateway::GatewaySession session;
    session.events = gateway::EventReceiver(ch);
    session.user = UserId{1};
    auto slot = std::make_shared<CommunitySlot>();
    slot->state = CommunityState{community_from_snapshot(big_snapshot()), UserId{1}};
    auto handle = start_session_task(*app, api::ApiClient{}, slot, std::make_shared<ConversationSlot>(),
                                     std::move(session), 1);
    state.ResumeTiming();

    auto start = Clock::now();
    Clock::duration max_wait{};
    for (std::size_t i = 0; i < kDispatches; ++i) {
      domain_event::VoiceStateChanged v;
      v.user = UserId{2 + i % (kMembers - 1)};
      v.channel = ChannelId{100 + i % 7};
      auto t0 = Clock::now();
      gateway::GatewayEvent ev = ge::Dispatch{i + 1, v};
      while (!ch->try_send(boost::system::error_code{}, ev)) std::this_thread::yield();
      max_wait = std::max(max_wait, Clock::now() - t0);
    }
    while (sink->count.load() < kDispatches) std::this_thread::sleep_for(100us);
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    state.counters["events_per_s"] = kDispatches / elapsed;
    state.counters["max_enqueue_wait_ms"] = std::chrono::duration<double, std::milli>(max_wait).count();
    state.counters["max_gap_ms"] = std::chrono::duration<double, std::milli>(Clock::duration(sink->max_gap_.load())).count();
    handle.abort();
    ch->close();
    std::this_thread::sleep_for(20ms);
    runtime.shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionTaskLargeServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace orvanta::client

BENCHMARK_MAIN();
