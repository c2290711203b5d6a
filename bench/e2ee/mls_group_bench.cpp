// MLS group operations against the group size: creating and processing a
// commit that adds one member, the same for a key update with a full update
// path, joining from a Welcome, and application messages.
// Groups are built once per size by one commit adding every other member,
// followed by one update commit of the creator and of the measured receiver.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "e2ee/mls/group.hpp"

using namespace orvanta::e2ee;
using namespace orvanta::e2ee::mls;

namespace {

struct Fixture {
  Identity alice_id, bob_id, joiner_id;
  std::optional<Group> alice, bob;
  KeyStore joiner_store;
  Welcome welcome;
  KeyPackage joiner_kp;
};

// One fixture per size and benchmark, so that one benchmark's use of the
// sending ratchets does not push the next beyond the receiving window.
Fixture& fixture(int n, int kind) {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{n, kind}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  const GroupConfig cfg = GroupConfig::conversation();
  f.alice_id = *Identity::generate(to_bytes("1"));
  f.bob_id = *Identity::generate(to_bytes("2"));
  f.joiner_id = *Identity::generate(to_bytes("joiner"));
  f.alice = std::move(*Group::create(f.alice_id, to_bytes("bench"), cfg));
  KeyStore bob_store;
  std::vector<KeyPackage> adds{*generate_key_package(bob_store, f.bob_id, cfg.cipher_suite)};
  for (int i = 2; i < n; ++i) {
    auto id = *Identity::generate(to_bytes(std::to_string(i + 1)));
    adds.push_back(create_key_package(id, cfg.cipher_suite, default_lifetime(unix_now()))->key_package);
  }
  auto out = f.alice->commit(adds, {});
  (void)f.alice->merge_pending_commit();
  f.bob = std::move(*Group::join(bob_store, f.bob_id, std::get<Welcome>(out->welcome->body), cfg));
  // One update each, so that both direct paths hold keys.
  for (Group* committer : {&*f.alice, &*f.bob}) {
    Group* other = committer == &*f.alice ? &*f.bob : &*f.alice;
    auto c = committer->commit({}, {});
    (void)committer->merge_pending_commit();
    auto p = other->process(serialize(c->commit));
    (void)other->merge_staged_commit(std::move(std::get<StagedCommit>(*p)));
  }
  // A Welcome for one more member, joined again and again below.
  auto kp = *generate_key_package(f.joiner_store, f.joiner_id, cfg.cipher_suite);
  f.joiner_kp = kp;
  auto add = f.alice->commit({kp}, {});
  f.welcome = std::get<Welcome>(add->welcome->body);
  f.alice->clear_pending_commit();
  return f;
}

// Alice's commit with the given additions, created again and again (each
// one discarded).
void commit_create(benchmark::State& state, int kind, bool add) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), kind);
  const std::vector<KeyPackage> adds = add ? std::vector<KeyPackage>{f.joiner_kp} : std::vector<KeyPackage>{};
  for (auto _ : state) {
    auto c = f.alice->commit(adds, {});
    if (!c) state.SkipWithError(c.error().message.c_str());
    benchmark::DoNotOptimize(c);
    f.alice->clear_pending_commit();
  }
}

// Bob processing such a commit (made outside the timing).
void commit_process(benchmark::State& state, int kind, bool add) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), kind);
  const std::vector<KeyPackage> adds = add ? std::vector<KeyPackage>{f.joiner_kp} : std::vector<KeyPackage>{};
  for (auto _ : state) {
    state.PauseTiming();
    Bytes msg = serialize(f.alice->commit(adds, {})->commit);
    f.alice->clear_pending_commit();
    state.ResumeTiming();
    auto p = f.bob->process(msg);
    if (!p) state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p);
  }
}

void BM_MlsCommitCreate(benchmark::State& state) { commit_create(state, 0, false); }
void BM_MlsCommitProcess(benchmark::State& state) { commit_process(state, 1, false); }

void BM_MlsWelcomeJoin(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 2);
  for (auto _ : state) {
    state.PauseTiming();
    KeyStore store = f.joiner_store;
    state.ResumeTiming();
    auto g = Group::join(store, f.joiner_id, f.welcome, GroupConfig::conversation());
    if (!g) state.SkipWithError(g.error().message.c_str());
    benchmark::DoNotOptimize(g);
  }
}

// A commit adding one member (the same key package each time).
void BM_MlsAddCommitCreate(benchmark::State& state) { commit_create(state, 4, true); }
void BM_MlsAddCommitProcess(benchmark::State& state) { commit_process(state, 5, true); }

void BM_MlsApplicationRoundTrip(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 3);
  const Bytes text(200, 'x');
  for (auto _ : state) {
    auto m = f.alice->encrypt(text);
    auto p = f.bob->process(*m);
    if (!p) state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p);
  }
}

// Application messages one way: protecting (sign, encrypt) and unprotecting
// (decrypt, verify) apart.
void BM_MlsApplicationProtect(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 6);
  const Bytes text(200, 'x');
  for (auto _ : state) {
    auto m = f.alice->encrypt(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_MlsApplicationUnprotect(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 7);
  const Bytes text(200, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    auto m = f.alice->encrypt(text);
    state.ResumeTiming();
    auto p = f.bob->process(*m);
    if (!p) state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p);
  }
}

}  // namespace

BENCHMARK(BM_MlsCommitCreate)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsCommitProcess)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsWelcomeJoin)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationRoundTrip)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);
// The group sizes the published add-commit figures are given for, and 10.
void add_sizes(benchmark::internal::Benchmark* b) {
  for (int n : {2, 10, 25, 100, 500}) b->Arg(n);
}
BENCHMARK(BM_MlsAddCommitCreate)->Apply(add_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsAddCommitProcess)->Apply(add_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationProtect)->Arg(2)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationUnprotect)->Arg(2)->Arg(100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
