// Throughput of a server's session task on a large server: 10 000 members,
// 500 channels, 1 000 dispatches pushed as fast as they can be queued. Every
// dispatch changes the community; the state after the last one must be the
// full view of the community after all of them. Dispatches that arrive while
// others still wait are applied as a burst, with one "orvanta://state" once
// the queue has run dry.
//
//   instances_bench --benchmark_filter=InMemory      queue fed from a thread
//   instances_bench --benchmark_filter=RealGateway   orvanta-testserver + gateway
//   instances_bench --benchmark_filter=Departures    100 000 members, 10 000
//                                                    of them leaving at once
//
// Through the real gateway the account's conversation device is registered
// and the session holds its conversation state, as on every server that
// supports conversations (conversations:1); conversations:0 is the same run
// on a server without them. In memory there is no conversation state.
//
// Counters:
//   events_per_s         dispatches through the session task per second (from
//                        the first push to the final "orvanta://state")
//   states               "orvanta://state" events emitted for them
//   burst_s              from the first push to the final state
//   ready_to_final_s     (real gateway) from the "ready" to the final state
//   ready_to_last_seq_s  (real gateway) from the "ready" to the first heartbeat
//                        that reports the last dispatch's sequence number
//   hb_last_seq          (real gateway) the sequence number the last heartbeat
//                        reported (the dispatches the gateway task had queued)
//   conversation_syncs   (real gateway) full conversation synchronisations
//                        while the dispatches were handled: the server's
//                        listings of commits over the account's conversations
//                        (the device is in no group, so a synchronisation
//                        lists each conversation's commits once and asks
//                        nothing else; with too many requests to fetch, all
//                        of them are counted)
//   peak_rss_mb          the process's peak resident memory from the start of
//                        the session task (the community already loaded) to
//                        the final state; it includes what the benchmark
//                        itself holds (the seed, the expected final state)
//   peak_growth_mb       that peak less what was resident at the start
//   connection_events    (real gateway) connection status changes while the
//                        dispatches were handled (0: the connection held)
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
//
// The README's row (Departures): a 250 ms heartbeat and 100 conversations;
// the connection held in 8 of 8 runs, with and without conversations.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "bench/peak_memory.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/instances/session_task.hpp"
#include "community/apply_event.hpp"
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
constexpr std::uint64_t kBigServer = 100'000;  // members of the server that a burst of departures hits
constexpr std::uint64_t kLeaving = 10'000;
constexpr UserId kMe{2};
constexpr std::uint64_t kVoiceChannel = 1007;
constexpr int kHeartbeatMs = 250;
constexpr auto kGiveUp = 180s;

// The seeded server as the gateway sends it: roles with colours, categories
// with overrides, channels (some voice) with overrides, members with one to
// three roles, some channel-scoped roles, non-ASCII names and display names,
// voice states, invites and conversations.
Json big_snapshot_json(std::uint64_t members = kMembers) {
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
      overrides.push_back({{"target", {{"type", "member"}, {"id", c * 7 % members + 1}}}, {"allow", 4}, {"deny", 0}});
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
  for (std::uint64_t u = 1; u <= members; ++u) {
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

// kLeaving members of the big server leaving, the owner first.
std::vector<Json> departures() {
  std::vector<Json> events{{{"type", "member_left"}, {"user", 1}}};
  for (std::uint64_t i = 1; i < kLeaving; ++i) events.push_back({{"type", "member_left"}, {"user", 3 + i * 7}});
  return events;
}

// Counts the state events, notes the longest pause between two and whether
// the final state came.
class CountingSink final : public EventSink {
 public:
  explicit CountingSink(std::string final_state = {}) : final_state_(std::move(final_state)) {}
  void deliver(std::string_view name, std::string_view payload) override {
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
    if (payload == final_state_) final_seen.store(true);
  }
  // Waits for the final state.
  bool wait_for_final(Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (!final_seen.load()) {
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
  std::atomic<bool> final_seen{false};

 private:
  std::string final_state_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::peak_memory_mb;
using bench::reset_peak_memory;

// An application with a counting sink whose session tasks run on `runtime`.
struct BenchApp {
  BenchApp(TaskRuntime& runtime, std::string final_state)
      : sink(std::make_shared<CountingSink>(std::move(final_state))) {
    folders.roaming = tmp.path() / "config";
    folders.local = tmp.path() / "data";
    app = std::make_unique<App>(AppConfig{}, folders, std::nullopt, sink, *shell, opener, std::vector<std::string>{});
    session_hooks_of(*app).runtime = &runtime;
  }
  testing::TempDir tmp;
  testing::FixedFolders folders;
  std::shared_ptr<CountingSink> sink;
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

// The state after every event: the full view, as the session task emits it.
std::string final_state(const Snapshot& snapshot, const std::vector<DomainEvent>& events) {
  Community c = community_from_snapshot(snapshot);
  for (const DomainEvent& e : events) apply_event(c, e);
  return state_payload(1, build_server_view(c, kMe));
}

struct InMemoryRun {
  bool done = false;
  Clock::duration took{};      // first push to the final state
  Clock::duration max_wait{};  // longest wait for room in the queue
  std::size_t states = 0;
  Clock::duration max_gap{};
  double resident_mb = 0;  // at the start of the session task
  double peak_mb = 0;      // from then on
};

// The session task fed through its queue by a thread that pushes as fast as
// the queue takes the items.
InMemoryRun run_in_memory(const Snapshot& snapshot, const std::vector<DomainEvent>& events, std::string want) {
  InMemoryRun run;
  TaskRuntime runtime(4);
  BenchApp b(runtime, std::move(want));
  auto ch = std::make_shared<gateway::EventChannel>(runtime.executor(), gateway::kEventsCapacity);
  gateway::GatewaySession session;
  session.events = gateway::EventReceiver(ch);
  session.user = kMe;
  auto slot = std::make_shared<CommunitySlot>();
  slot->state = CommunityState{community_from_snapshot(snapshot), kMe};
  run.resident_mb = reset_peak_memory();
  auto handle = start_session_task(*b.app, api::ApiClient{}, slot, std::make_shared<ConversationSlot>(),
                                   std::move(session), 1);

  const auto start = Clock::now();
  bool gave_up = false;
  for (std::size_t i = 0; i < events.size() && !gave_up; ++i) {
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
    run.max_wait = std::max(run.max_wait, Clock::now() - t0);
  }
  run.done = !gave_up && b.sink->wait_for_final(kGiveUp);
  run.took = Clock::time_point(Clock::duration(b.sink->last_state.load())) - start;
  run.states = b.sink->count.load();
  run.max_gap = Clock::duration(b.sink->max_gap.load());
  run.peak_mb = peak_memory_mb();
  handle.abort();
  ch->close();
  std::this_thread::sleep_for(20ms);
  runtime.shutdown();
  return run;
}

void BM_SessionTaskInMemory(benchmark::State& state) {
  const Snapshot snapshot = decoded_snapshot(big_snapshot_json());
  std::vector<DomainEvent> events;
  for (std::size_t i = 0; i < kDispatches; ++i) events.push_back(decoded_event(dispatch_event(i)));
  const std::string want = final_state(snapshot, events);
  for (auto _ : state) {
    const InMemoryRun run = run_in_memory(snapshot, events, want);
    if (!run.done) state.SkipWithError("the session task did not reach the final state");
    state.counters["events_per_s"] = static_cast<double>(events.size()) / std::chrono::duration<double>(run.took).count();
    state.counters["burst_s"] = std::chrono::duration<double>(run.took).count();
    state.counters["states"] = static_cast<double>(run.states);
    state.counters["max_enqueue_wait_ms"] = ms(run.max_wait);
    state.counters["max_state_gap_ms"] = ms(run.max_gap);
  }
}
BENCHMARK(BM_SessionTaskInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A server of 100 000 members right after its "ready", of whom 10 000 (the
// owner first) leave in one burst.
void BM_BurstOfDeparturesInMemory(benchmark::State& state) {
  const Snapshot snapshot = decoded_snapshot(big_snapshot_json(kBigServer));
  std::vector<DomainEvent> events;
  for (const Json& e : departures()) events.push_back(decoded_event(e));
  const std::string want = final_state(snapshot, events);
  for (auto _ : state) {
    const InMemoryRun run = run_in_memory(snapshot, events, want);
    if (!run.done) state.SkipWithError("the session task did not reach the final state");
    state.counters["burst_s"] = std::chrono::duration<double>(run.took).count();
    state.counters["events_per_s"] = static_cast<double>(events.size()) / std::chrono::duration<double>(run.took).count();
    state.counters["states"] = static_cast<double>(run.states);
    state.counters["max_state_gap_ms"] = ms(run.max_gap);
    state.counters["peak_rss_mb"] = run.peak_mb;
    state.counters["peak_growth_mb"] = run.peak_mb - run.resident_mb;
  }
}
BENCHMARK(BM_BurstOfDeparturesInMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The account's conversations in a snapshot.
std::size_t own_conversations(const Json& snapshot) {
  std::size_t n = 0;
  for (const Json& c : snapshot["conversations"])
    for (const Json& m : c["members"]) n += m.get<std::uint64_t>() == kMe.value;
  return n;
}

// The events through a real gateway connection to orvanta-testserver, whose
// control port pushes them in one go, in order, while the client keeps up its
// heartbeats every kHeartbeatMs. With `conversations` the session registers
// the account's device and keeps its conversations in step; without, the
// server lists no devices and the session goes on without conversations.
void run_real_gateway(benchmark::State& state, const Json& snapshot, const std::vector<Json>& events,
                      bool conversations) {
  Json seed = {{"users", {{{"id", kMe.value}, {"username", "bench"}, {"password", "pw"}, {"tokens", {"bench-token"}}}}},
               {"snapshot", snapshot}};
  const std::size_t listings_per_sync = own_conversations(snapshot);
  std::vector<std::string> frames;
  std::vector<DomainEvent> decoded;
  for (std::size_t i = 0; i < events.size(); ++i) {
    frames.push_back(Json{{"op", "dispatch"}, {"d", {{"seq", i + 1}, {"event", events[i]}}}}.dump());
    decoded.push_back(decoded_event(events[i]));
  }
  for (auto _ : state) {
    testkit::TestServer server({.seed = seed});
    server.control("PUT", "/gateway/config", Json{{"heartbeat_interval_ms", kHeartbeatMs}});
    if (!conversations) server.script({{"method", "GET"}, {"path", "/api/v1/devices"}, {"status", 404}});
    TaskRuntime runtime(4);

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
    const auto ready = Clock::now();
    const std::int64_t ready_server_ms = server.control("GET", "/gateway")["time_ms"].get<std::int64_t>();
    BenchApp b(runtime, final_state(*session->snapshot, decoded));
    auto slot = std::make_shared<CommunitySlot>();
    slot->state = CommunityState{community_from_snapshot(std::move(*session->snapshot)), session->user};
    auto conversation_slot = std::make_shared<ConversationSlot>();
    const double resident_mb = reset_peak_memory();
    auto handle = start_session_task(*b.app, *client, slot, conversation_slot, std::move(*session), 1);
    // The burst meets a session whose conversations are set up: with the
    // short heartbeat used here, a gateway task that waits half a second for
    // room in the queue, as it does behind the set-up, counts the server as
    // silent.
    for (auto limit = Clock::now() + 60s; conversations && !conversation_slot->ready && Clock::now() < limit;)
      std::this_thread::sleep_for(1ms);
    // The device's registration brings a conversation_created for each of
    // the account's conversations, each handled on its own; the burst comes
    // once the server has taken no request for a few heartbeats.
    auto requests_before = server.state()["requests"].get<std::size_t>();
    for (auto limit = Clock::now() + 60s; Clock::now() < limit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeartbeatMs));
      const auto now = server.state()["requests"].get<std::size_t>();
      if (now == requests_before) break;
      requests_before = now;
    }
    server.control("DELETE", "/gateway/frames");

    const auto start = Clock::now();
    server.control("POST", "/gateway/push", Json{{"texts", frames}});
    const auto pushed = Clock::now();
    const bool done = b.sink->wait_for_final(kGiveUp);
    const auto end = Clock::time_point(Clock::duration(b.sink->last_state.load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeartbeatMs));  // one heartbeat after
    const Json recorded = server.control("GET", "/gateway/frames");
    // The requests themselves when there are few enough to fetch: only the
    // commit listings count then.
    std::size_t listings = server.state()["requests"].get<std::size_t>() - requests_before;
    if (listings < 20 * listings_per_sync) {
      listings = 0;
      for (const Json& r : server.requests(requests_before)) {
        const std::string path = r["path"];
        listings += r["method"] == "GET" && path.ends_with("/commits");
      }
    }
    if (conversations && !conversation_slot->ready) state.SkipWithError("no conversation state");

    std::vector<std::int64_t> beats;
    std::uint64_t last_seq = 0;
    std::optional<std::int64_t> all_queued_ms;
    for (const auto& f : recorded) {
      auto text = Json::parse(f["text"].get<std::string>(), nullptr, false);
      if (text.is_discarded() || text.value("op", "") != "heartbeat") continue;
      beats.push_back(f["time_ms"].get<std::int64_t>());
      const Json& seq = text["d"]["last_seq"];
      last_seq = seq.is_number() ? seq.get<std::uint64_t>() : 0;
      if (last_seq == frames.size() && !all_queued_ms) all_queued_ms = beats.back();
    }
    if (!done) {
      const std::string why = "the session task did not reach the final state (" +
                              std::to_string(b.sink->count.load()) + " states, " +
                              std::to_string(b.sink->connection_events.load()) + " connection events, the last " +
                              "heartbeat reported dispatch " + std::to_string(last_seq) + " of " +
                              std::to_string(frames.size()) + ", " + std::to_string(listings) +
                              " conversation requests)";
      state.SkipWithError(why.c_str());
    }
    std::int64_t max_gap = 0;
    std::size_t late = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
      max_gap = std::max(max_gap, beats[i] - beats[i - 1]);
      if (beats[i] - beats[i - 1] > kHeartbeatMs * 3 / 2) ++late;
    }
    state.counters["events_per_s"] = static_cast<double>(frames.size()) / std::chrono::duration<double>(end - start).count();
    state.counters["burst_s"] = std::chrono::duration<double>(end - start).count();
    state.counters["ready_to_final_s"] = std::chrono::duration<double>(end - ready).count();
    if (all_queued_ms) state.counters["ready_to_last_seq_s"] = static_cast<double>(*all_queued_ms - ready_server_ms) / 1000;
    state.counters["hb_last_seq"] = static_cast<double>(last_seq);
    if (listings_per_sync > 0)
      state.counters["conversation_syncs"] = static_cast<double>(listings) / static_cast<double>(listings_per_sync);
    state.counters["states"] = static_cast<double>(b.sink->count.load());
    state.counters["push_ms"] = ms(pushed - start);
    state.counters["max_state_gap_ms"] = ms(Clock::duration(b.sink->max_gap.load()));
    state.counters["hb_interval_ms"] = kHeartbeatMs;
    state.counters["hb_count"] = static_cast<double>(beats.size());
    state.counters["hb_max_gap_ms"] = static_cast<double>(max_gap);
    state.counters["hb_late"] = static_cast<double>(late);
    state.counters["connection_events"] = static_cast<double>(b.sink->connection_events.load());
    state.counters["peak_rss_mb"] = peak_memory_mb();
    state.counters["peak_growth_mb"] = peak_memory_mb() - resident_mb;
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

void BM_SessionTaskRealGateway(benchmark::State& state) {
  std::vector<Json> events;
  for (std::size_t i = 0; i < kDispatches; ++i) events.push_back(dispatch_event(i));
  run_real_gateway(state, big_snapshot_json(), events, state.range(0) != 0);
}
BENCHMARK(BM_SessionTaskRealGateway)
    ->ArgName("conversations")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_BurstOfDeparturesRealGateway(benchmark::State& state) {
  run_real_gateway(state, big_snapshot_json(kBigServer), departures(), state.range(0) != 0);
}
BENCHMARK(BM_BurstOfDeparturesRealGateway)
    ->ArgName("conversations")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace orvanta::client

BENCHMARK_MAIN();
