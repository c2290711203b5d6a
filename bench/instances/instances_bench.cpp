// Throughput of a server's session task on a large server: 10 000 members,
// 500 channels, 1 000 dispatches pushed as fast as they can be queued. Every
// dispatch changes the community, rebuilds the whole view and emits
// "orvanta://state", as on a live server.
//
//   instances_bench --benchmark_filter=InMemory      queue fed from a thread
//   instances_bench --benchmark_filter=RealGateway   orvanta-testserver + gateway
//
// Counters:
//   events_per_s         dispatches through the session task per second (from
//                        the first push to the last "orvanta://state")
//   max_enqueue_wait_ms  (in memory) the longest time the producer, standing
//                        in for the gateway task, waited for room in the
//                        256-entry queue; the gateway task sends no heartbeat
//                        while it waits
//   max_state_gap_ms     the longest time between two "orvanta://state" events
//   hb_interval_ms       (real gateway) the heartbeat interval configured on
//                        the test server
//   hb_max_gap_ms        the longest time between two heartbeats the server
//                        received while the dispatches were handled
//   hb_late              heartbeats that came more than half an interval late
//                        (0 means every heartbeat was sent on time)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "client/app/tests/test_support.hpp"
#include "client/instances/session_task.hpp"
#include "sdk/events/events.hpp"
#include "sdk/records/records.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace ge = gateway::gateway_event;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMembers = 10'000;
constexpr std::uint64_t kChannels = 500;
constexpr std::uint64_t kRoles = 50;
constexpr std::uint64_t kCategories = 25;
constexpr std::size_t kDispatches = 1'000;
constexpr UserId kMe{2};
constexpr std::uint64_t kVoiceChannel = 1007;
constexpr int kHeartbeatMs = 250;
constexpr auto kGiveUp = 180s;

// The seeded server as the gateway sends it: roles with colours, categories
// with overrides, channels (some voice) with overrides, members with one to
// three roles, some channel-scoped roles, non-ASCII names and display names,
// voice states, invites and conversations.
Json big_snapshot_json() {
  std::mt19937_64 rng(7);
  Json s;
  s["name"] = "Großer Server";
  s["owner"] = 1;
  s["default_role"] = 1;
  s["roles"] = Json::array();
  for (std::uint64_t r = 1; r <= kRoles; ++r) {
    char color[8];
    std::snprintf(color, sizeof color, "#%02x4080", static_cast<unsigned>(r));
    s["roles"].push_back({{"id", r},
                          {"name", "role " + std::to_string(r)},
                          {"color", r % 3 == 0 ? Json(color) : Json(nullptr)},
                          {"position", r},
                          {"permissions", r == 1 ? 0x7u : (rng() & 0x3FFFFF & ~std::uint64_t{0x1000})}});
  }
  s["categories"] = Json::array();
  s["category_overrides"] = Json::array();
  for (std::uint64_t k = 1; k <= kCategories; ++k) {
    s["categories"].push_back({{"id", k}, {"name", "Category " + std::to_string(k)}, {"position", k}});
    s["category_overrides"].push_back(
        {{"category", k},
         {"overrides", {{{"target", {{"type", "everyone"}}}, {"allow", 0}, {"deny", k % 4 == 0 ? 1 : 4}},
                        {{"target", {{"type", "role"}, {"id", k + 1}}}, {"allow", 5}, {"deny", 0}}}}});
  }
  s["channels"] = Json::array();
  for (std::uint64_t c = 1; c <= kChannels; ++c) {
    Json overrides = Json::array();
    if (c % 5 == 0) {
      overrides.push_back({{"target", {{"type", "role"}, {"id", c % kRoles + 1}}}, {"allow", 2}, {"deny", 4}});
      overrides.push_back({{"target", {{"type", "member"}, {"id", c * 7 % kMembers + 1}}}, {"allow", 4}, {"deny", 0}});
    }
    s["channels"].push_back({{"id", 1000 + c},
                             {"category", c % 10 != 0 ? Json(c % kCategories + 1) : Json(nullptr)},
                             {"name", "channel-" + std::to_string(c)},
                             {"kind", c % 7 == 0 ? "voice" : "text"},
                             {"position", c},
                             {"overrides", overrides}});
  }
  static const char* kNames[] = {"Anna", "bernd", "Çağla", "dora", "Émile", "fritz", "Σοφία", "hanna"};
  s["members"] = Json::array();
  s["voice_states"] = Json::array();
  for (std::uint64_t u = 1; u <= kMembers; ++u) {
    Json assignments = Json::array({{{"role", 1}, {"scope", {{"type", "server"}}}}});
    for (std::uint64_t i = rng() % 3; i > 0; --i)
      assignments.push_back({{"role", rng() % kRoles + 1}, {"scope", {{"type", "server"}}}});
    if (u % 17 == 0)
      assignments.push_back(
          {{"role", rng() % kRoles + 1}, {"scope", {{"type", "channel"}, {"id", 1000 + u % kChannels + 1}}}});
    Json profile = {{"username", std::string(kNames[u % 8]) + std::to_string(u)}, {"bot", false}};
    if (u % 4 == 0) profile["display_name"] = "Display " + std::to_string(rng() % 100000);
    s["members"].push_back({{"user", u}, {"assignments", assignments}, {"profile", profile}});
    if (u % 20 == 0)
      s["voice_states"].push_back(
          {{"user", u}, {"channel", kVoiceChannel}, {"self_muted", u % 40 == 0}, {"self_deafened", false}});
  }
  s["invites"] = Json::array();
  for (std::uint64_t i = 1; i <= 50; ++i)
    s["invites"].push_back({{"id", i}, {"prefix", "inv" + std::to_string(i)}, {"creator", 1},
                            {"created_ms", i * 1000}, {"expires_ms", nullptr}, {"max_uses", 10}, {"uses", 0},
                            {"role", nullptr}});
  s["conversations"] = Json::array();
  for (std::uint64_t i = 1; i <= 100; ++i)
    s["conversations"].push_back({{"id", 900000 + i}, {"members", {kMe.value, i + 10}}});
  return s;
}

// Dispatch number i: members moving in and out of voice channels, muting,
// and now and then a profile change.
Json dispatch_event(std::size_t i) {
  const std::uint64_t user = 3 + (i * 37) % (kMembers - 3);
  if (i % 10 == 9)
    return {{"type", "profile_updated"},
            {"user", user},
            {"profile", {{"username", "renamed" + std::to_string(i)}, {"bot", false}}}};
  return {{"type", "voice_state_changed"},
          {"user", user},
          {"channel", i % 3 == 0 ? Json(nullptr) : Json(1000 + 7 * (1 + i % 20))},
          {"self_muted", i % 2 == 0},
          {"self_deafened", false}};
}

// Counts the state events and notes the longest pause between two.
class CountingSink final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view) override {
    if (name == "orvanta://connection") connection_events.fetch_add(1);
    if (name != "orvanta://state") return;
    const auto now = Clock::now().time_since_epoch().count();
    const auto last = last_.exchange(now);
    if (last != 0) {
      auto gap = now - last;
      auto prev = max_gap.load();
      while (gap > prev && !max_gap.compare_exchange_weak(prev, gap)) {
      }
    }
    last_state = now;
    count.fetch_add(1);
  }
  bool wait_for(std::size_t n, Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (count.load() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> connection_events{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<Clock::rep> last_state{0};
  std::atomic<Clock::rep> max_gap{0};
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An application with a counting sink whose session tasks run on `runtime`.
struct BenchApp {
  explicit BenchApp(TaskRuntime& runtime) {
    folders.roaming = tmp.path() / "config";
    folders.local = tmp.path() / "data";
    app = std::make_unique<App>(AppConfig{}, folders, std::nullopt, sink, *shell, opener, std::vector<std::string>{});
    session_hooks_of(*app).runtime = &runtime;
  }
  testing::TempDir tmp;
  testing::FixedFolders folders;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  testing::RecordingOpener opener;
  std::unique_ptr<App> app;
};

Snapshot decoded_snapshot(const Json& json) {
  auto s = snapshot_from_json(json.dump());
  if (!s) throw std::runtime_error("snapshot: " + s.error().text());
  return std::move(*s);
}

DomainEvent decoded_event(const Json& json) {
  Json message = {{"op", "dispatch"}, {"d", {{"seq", 1}, {"event", json}}}};
  auto m = server_message_from_json(message.dump());
  if (!m) throw std::runtime_error("dispatch: " + m.error().text());
  return std::get<server_message::Dispatch>(*m).event;
}

// The session task fed through its queue by a thread that pushes as fast as
// the queue takes the items.
void BM_SessionTaskInMemory(benchmark::State& state) {
  const Json snapshot = big_snapshot_json();
  std::vector<DomainEvent> events;
  for (std::size_t i = 0; i < kDispatches; ++i) events.push_back(decoded_event(dispatch_event(i)));
  for (auto _ : state) {
    TaskRuntime runtime(4);
    BenchApp b(runtime);
    auto ch = std::make_shared<gateway::EventChannel>(runtime.executor(), gateway::kEventsCapacity);
    gateway::GatewaySession session;
    session.events = gateway::EventReceiver(ch);
    session.user = kMe;
    auto slot = std::make_shared<CommunitySlot>();
    slot->state = CommunityState{community_from_snapshot(decoded_snapshot(snapshot)), kMe};
    auto handle = start_session_task(*b.app, api::ApiClient{}, slot, std::make_shared<ConversationSlot>(),
                                     std::move(session), 1);

    const auto start = Clock::now();
    Clock::duration max_wait{};
    bool gave_up = false;
    for (std::size_t i = 0; i < kDispatches && !gave_up; ++i) {
      const auto t0 = Clock::now();
      for (;;) {
        gateway::GatewayEvent ev = ge::Dispatch{i + 1, events[i]};
        if (ch->try_send(boost::system::error_code{}, std::move(ev))) break;
        if (Clock::now() - t0 > kGiveUp) {
          gave_up = true;
          break;
        }
        std::this_thread::sleep_for(50us);
      }
      max_wait = std::max(max_wait, Clock::now() - t0);
    }
    const bool done = !gave_up && b.sink->wait_for(kDispatches, kGiveUp);
    const auto end = Clock::time_point(Clock::duration(b.sink->last_state.load()));
    if (!done) state.SkipWithError("the session task did not handle every dispatch");
    state.counters["events_per_s"] = static_cast<double>(b.sink->count.load()) / std::chrono::duration<double>(end - start).count();
    state.counters["max_enqueue_wait_ms"] = ms(max_wait);
    state.counters["max_state_gap_ms"] = ms(Clock::duration(b.sink->max_gap.load()));
    handle.abort();
    ch->close();
    std::this_thread::sleep_for(20ms);
    runtime.shutdown();
  }
}
BENCHMARK(BM_SessionTaskInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same through a real gateway connection to orvanta-testserver, whose
// control port pushes the dispatches (four pushers at once) while the client
// keeps up its heartbeats every kHeartbeatMs.
void BM_SessionTaskRealGateway(benchmark::State& state) {
  Json seed = {{"users", {{{"id", kMe.value}, {"username", "bench"}, {"password", "pw"}, {"tokens", {"bench-token"}}}}},
               {"snapshot", big_snapshot_json()}};
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < kDispatches; ++i)
    frames.push_back(Json{{"op", "dispatch"}, {"d", {{"seq", i + 1}, {"event", dispatch_event(i)}}}}.dump());
  for (auto _ : state) {
    testkit::TestServer server({.seed = seed});
    server.control("PUT", "/gateway/config", Json{{"heartbeat_interval_ms", kHeartbeatMs}});
    TaskRuntime runtime(4);
    BenchApp b(runtime);

    auto client = api::new_api_client(server.http_url());
    if (!client) throw std::runtime_error("client: " + client.error().display());
    client->token = "bench-token";
    client->user = kMe;
    std::promise<Result<gateway::GatewaySession, api::ClientError>> opened;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> Task<void> {
          auto s = co_await gateway::connect_gateway(*client, 511);
          opened.set_value(std::move(s));
        },
        boost::asio::detached);
    auto session = opened.get_future().get();
    if (!session) {
      state.SkipWithError(("gateway: " + session.error().display()).c_str());
      break;
    }
    auto slot = std::make_shared<CommunitySlot>();
    slot->state = CommunityState{community_from_snapshot(std::move(*session->snapshot)), session->user};
    auto handle = start_session_task(*b.app, *client, slot, std::make_shared<ConversationSlot>(),
                                     std::move(*session), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeartbeatMs));  // a few heartbeats before
    server.control("DELETE", "/gateway/frames");

    const auto start = Clock::now();
    std::vector<std::thread> pushers;
    constexpr std::size_t kPushers = 4;
    for (std::size_t p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        for (std::size_t i = p; i < kDispatches; i += kPushers)
          server.control("POST", "/gateway/push", Json{{"text", frames[i]}});
      });
    }
    for (auto& t : pushers) t.join();
    const auto pushed = Clock::now();
    const bool done = b.sink->wait_for(kDispatches, kGiveUp);
    const auto end = Clock::time_point(Clock::duration(b.sink->last_state.load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeartbeatMs));  // one heartbeat after
    const Json recorded = server.control("GET", "/gateway/frames");
    if (!done) state.SkipWithError("the session task did not handle every dispatch");

    std::vector<std::int64_t> beats;
    for (const auto& f : recorded) {
      auto text = Json::parse(f["text"].get<std::string>(), nullptr, false);
      if (!text.is_discarded() && text.value("op", "") == "heartbeat") beats.push_back(f["time_ms"].get<std::int64_t>());
    }
    std::int64_t max_gap = 0;
    std::size_t late = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
      max_gap = std::max(max_gap, beats[i] - beats[i - 1]);
      if (beats[i] - beats[i - 1] > kHeartbeatMs * 3 / 2) ++late;
    }
    state.counters["events_per_s"] = static_cast<double>(b.sink->count.load()) / std::chrono::duration<double>(end - start).count();
    state.counters["push_ms"] = ms(pushed - start);
    state.counters["max_state_gap_ms"] = ms(Clock::duration(b.sink->max_gap.load()));
    state.counters["hb_interval_ms"] = kHeartbeatMs;
    state.counters["hb_count"] = static_cast<double>(beats.size());
    state.counters["hb_max_gap_ms"] = static_cast<double>(max_gap);
    state.counters["hb_late"] = static_cast<double>(late);
    // A final close ends the session task and its gateway task on their own
    // while the runtime still runs.
    server.control("POST", "/gateway/close", Json{{"code", 4001}, {"reason", "Ende"}});
    for (auto limit = Clock::now() + 5s; b.sink->connection_events.load() == 0 && Clock::now() < limit;)
      std::this_thread::sleep_for(1ms);
    handle.abort();
    std::this_thread::sleep_for(20ms);
    runtime.shutdown();
  }
}
BENCHMARK(BM_SessionTaskRealGateway)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace orvanta::client

BENCHMARK_MAIN();
