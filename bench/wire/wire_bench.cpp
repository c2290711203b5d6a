// Decode throughput of server records.
//
//   bench_wire --benchmark_filter=...
//
// Snapshot/*: a realistic snapshot with N members (profiles, role
// assignments, voice states, roles, channels with overrides); the counter
// "ns_per_member" is the decode time per member. Simdjson/Nlohmann parse the
// same bytes into their document trees for comparison. Scaling/*: a list of
// invites of 1, 8 and 64 MiB, to show linear time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <string>

#include "sdk/records/records.hpp"
#include "sdk/wire/buffered_value.hpp"

#ifdef ORVANTA_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#ifdef ORVANTA_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Assembles the JSON by plain string appending. Roles, categories and channels have fixed counts
// (50, 20, 200), so the text grows with the argument only through members and voice states. The
// ids the later lists refer to are computed to fall inside the earlier ones, so changing one of
// these counts means changing the modulo terms below too.
std::string make_snapshot(int members) {
  std::string s = R"({"name":"Bench \"Server\"","owner":1,"default_role":1,"roles":[)";
  for (int i = 1; i <= 50; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"Rolle )" + std::to_string(i) +
         R"(","color":"#e67e22","position":)" + std::to_string(i) + R"(,"permissions":1048639,"group":null})";
  }
  s += R"(],"categories":[)";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"Kategorie )" + std::to_string(i) + R"(","position":)" +
         std::to_string(i) + "}";
  }
  s += R"(],"channels":[)";
  for (int i = 1; i <= 200; ++i) {
    if (i > 1) s += ',';
    // i % 20 + 1 stays within the category ids 1 to 20: channel 19 goes to category 20, channel 20
    // to category 1. Channels whose number is a multiple of 5 become voice channels.
    s += R"({"id":)" + std::to_string(i) + R"(,"category":)" + std::to_string(i % 20 + 1) + R"(,"name":"kanal-)" +
         std::to_string(i) + R"(","kind":")" + (i % 5 ? "text" : "voice") + R"(","position":)" + std::to_string(i) +
         R"(,"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":4},{"target":{"type":"role","id":3},"allow":2048,"deny":0}]})";
  }
  s += R"(],"members":[)";
  for (int i = 1; i <= members; ++i) {
    if (i > 1) s += ',';
    // The first assignment cycles through roles 1 to 50 and the second through channels 1 to 200;
    // member 200 gets role 1 and channel 1. Every third member has an "about" with backslash
    // escapes, which the raw string keeps as such, so the decoder also has to unescape text.
    s += R"({"user":)" + std::to_string(1000 + i) + R"(,"assignments":[{"role":)" + std::to_string(i % 50 + 1) +
         R"(,"scope":{"type":"server"}},{"role":2,"scope":{"type":"channel","id":)" + std::to_string(i % 200 + 1) +
         R"(}}],"profile":{"username":"benutzer)" + std::to_string(i) + R"(","display_name":"Benutzer Nummer )" +
         std::to_string(i) + R"(","about":)" + (i % 3 ? "null" : R"("Über mich: \"hallo\"\nzweite Zeile")") +
         R"(,"bot":false,"avatar":)" + (i % 2 ? std::to_string(i) : "null") + R"(},"server_muted":false,"server_deafened":false})";
  }
  s += R"(],"voice_states":[)";
  // Integer division: 10000 members give 1000 voice states, fewer than 10 give an empty list.
  for (int i = 1; i <= members / 10; ++i) {
    if (i > 1) s += ',';
    // Yields the multiples of 5 from 5 to 200, exactly the voice channels made above: i = 39 gives
    // 200, i = 40 starts again at 5.
    s += R"({"user":)" + std::to_string(1000 + i) + R"(,"channel":)" + std::to_string(i % 40 * 5 + 5) +
         R"(,"self_muted":false,"self_deafened":false,"self_stream":false,"self_video":true})";
  }
  s += R"(],"settings":{"description":"Ein Server","join_policy":"invite","upload":{"max_file_size":26214400},"sounds":{"mention":4}}})";
  return s;
}

// Appends whole invites until the size is reached, so the text overshoots by at most about one
// element plus the closing bracket. A size of 0 or 1 gives an empty list.
std::string make_invites(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"prefix":"Ab3xYz","creator":42,"created_ms":1700000000000,"expires_ms":null,"max_uses":10,"uses":3,"role":7})";
  }
  s += ']';
  return s;
}

// Builds the text for a member count once and shares it between benchmarks. References into a
// std::map stay valid when other sizes are added, so callers may hold the result. There is no
// lock: call it from one thread at a time.
const std::string& snapshot_text(int members) {
  static std::map<int, std::string> cache;
  auto& s = cache[members];
  if (s.empty()) s = make_snapshot(members);
  return s;
}

void BM_SnapshotDirect(benchmark::State& state) {
  const std::string& text = snapshot_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = orvanta::snapshot_from_json(text);
    // Without this, rejected text would show up as a very fast decode.
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The library multiplies the value by the iterations, divides by the time and then inverts. With
  // 10000 members the value is 1e-5, so 5 ms per iteration gives 0.005 / 1e-5 = 500, in
  // nanoseconds per member.
  state.counters["ns_per_member"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotDirect)->Arg(10000)->Unit(benchmark::kMillisecond);

// Uses the same cached text and the same counters as BM_SnapshotDirect, so the two results can be
// compared line by line.
void BM_SnapshotBuffered(benchmark::State& state) {
  const std::string& text = snapshot_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = orvanta::wire::decode_json_buffered<orvanta::Snapshot>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_member"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotBuffered)->Arg(10000)->Unit(benchmark::kMillisecond);

// Times parse_buffered alone, without asking for a Snapshot, and therefore reports bytes per
// second but no time per member.
void BM_BufferedValueParse(benchmark::State& state) {
  const std::string& text = snapshot_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = orvanta::wire::parse_buffered(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BufferedValueParse)->Arg(10000)->Unit(benchmark::kMillisecond);

#ifdef ORVANTA_BENCH_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& text = snapshot_text(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  // simdjson reads in blocks beyond the end of the input and needs padding there. The padded copy
  // and the parser are made outside the loop, so neither the copying nor the parser's first setup
  // is timed in each iteration.
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

#ifdef ORVANTA_BENCH_NLOHMANN
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = snapshot_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

void BM_ScalingInvites(benchmark::State& state) {
  // The library may call this function several times while it looks for a suitable iteration
  // count; the static cache saves rebuilding up to 64 MiB each time.
  static std::map<std::int64_t, std::string> cache;
  auto& text = cache[state.range(0)];
  // The argument counts MiB: 8 << 20 is 8388608 bytes.
  if (text.empty()) text = make_invites(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto r = orvanta::wire::decode_json<std::vector<orvanta::Invite>>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Linear decoding shows as roughly the same bytes per second for all three sizes.
BENCHMARK(BM_ScalingInvites)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The input is 100000 opening brackets and no closing one, so it is not valid JSON. The result is
// only kept from being optimised away, not checked for success.
void BM_NestingAttack(benchmark::State& state) {
  std::string text(100000, '[');
  for (auto _ : state) {
    auto r = orvanta::wire::parse_buffered(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NestingAttack);

}  // namespace

// Keeps freed memory in the process: otherwise glibc hands result vectors
// above 32 MiB back to the kernel after every iteration, and the 64 MiB case
// would measure the kernel zeroing fresh pages rather than decoding.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; whatever is left is unknown and ends the run
  // before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
