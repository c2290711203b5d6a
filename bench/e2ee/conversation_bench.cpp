// A direct conversation of 50 devices, whole: one commit goes through it
// (made and merged by one device, processed and merged by the other 49),
// and one message goes through it (encrypted by one device, decrypted by
// the other 49). The devices take turns as committer and sender.
//
// Second argument 1: every device keeps its group in its own key store and,
// as the client does for every commit and message, loads it from there,
// works on it and writes it back. 0: the groups stay loaded, for the share
// the key store adds.
//
// Reported: "conversation/s" (commits or messages through all devices per
// second) and items/s (one device's processing of one of them).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2ee/mls/group.hpp"

using namespace orvanta::e2ee;
using namespace orvanta::e2ee::mls;

namespace {

struct Device {
  Identity id;
  KeyStore store;
  std::optional<Group> loaded;  // kept between steps when not in the key store
};

struct Conversation {
  Bytes group_id;
  bool through_store = false;
  std::vector<Device> devices;

  // Runs `step` on the device's group; with the key store, loads the group
  // first and writes it back after.
  template <class Step>
  Status with_group(Device& d, Step&& step) {
    if (!through_store) return step(*d.loaded);
    auto g = Group::load_from(d.store, group_id);
    if (!g) return orvanta::unexpected(g.error());
    if (auto done = step(*g); !done) return done;
    return g->store(d.store);
  }
};

// One conversation per size, mode and benchmark, so that one benchmark's
// epochs and ratchets do not carry into the next.
Conversation& conversation(int n, bool through_store, int kind) {
  static std::map<std::tuple<int, bool, int>, std::unique_ptr<Conversation>> cache;
  auto& slot = cache[{n, through_store, kind}];
  if (slot) return *slot;
  slot = std::make_unique<Conversation>();
  Conversation& c = *slot;
  const GroupConfig cfg = GroupConfig::conversation();
  c.through_store = through_store;
  c.group_id = conversation_group_id(1, 1, static_cast<unsigned __int128>(unix_now()) * 1'000'000'000u);
  c.devices.resize(static_cast<std::size_t>(n));
  // Two devices per user, as members with a phone and a desktop have.
  for (int i = 0; i < n; ++i) c.devices[i].id = *Identity::generate(to_bytes(std::to_string(i / 2 + 1)));

  Device& creator = c.devices[0];
  creator.loaded = std::move(*Group::create(creator.id, c.group_id, cfg));
  std::vector<KeyPackage> adds;
  for (int i = 1; i < n; ++i) adds.push_back(*generate_key_package(c.devices[i].store, c.devices[i].id, cfg.cipher_suite));
  auto out = creator.loaded->add_members(adds);
  (void)creator.loaded->merge_pending_commit();
  const Welcome& welcome = std::get<Welcome>(out->welcome->body);
  for (int i = 1; i < n; ++i) c.devices[i].loaded = std::move(*Group::join(c.devices[i].store, c.devices[i].id, welcome, cfg));
  for (auto& d : c.devices) {
    (void)d.loaded->store(d.store);
    if (through_store) d.loaded.reset();
  }
  return c;
}

// One turn: device `from` acts (commits or sends), then every other device
// follows (processes what it made); false after the first failure, with the
// benchmark marked failed.
template <class Act, class Follow>
bool turn(benchmark::State& state, Conversation& c, std::size_t from, Act&& act, Follow&& follow) {
  auto done = c.with_group(c.devices[from], act);
  for (std::size_t i = 0; i < c.devices.size() && done; ++i)
    if (i != from) done = c.with_group(c.devices[i], follow);
  if (!done) state.SkipWithError(done.error().message.c_str());
  return static_cast<bool>(done);
}

void report(benchmark::State& state, const Conversation& c) {
  state.counters["conversation/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.devices.size() - 1));
}

// A key update with a full update path, the commit every member's leaf
// change brings; adding or removing a device costs the same path.
void BM_ConversationCommit(benchmark::State& state) {
  Conversation& c = conversation(static_cast<int>(state.range(0)), state.range(1) != 0, 0);
  std::size_t turns = 0;
  for (auto _ : state) {
    Bytes commit;
    const bool ok = turn(
        state, c, turns++ % c.devices.size(),
        [&](Group& g) -> Status {
          auto out = g.commit({}, {});
          if (!out) return orvanta::unexpected(out.error());
          commit = serialize(out->commit);
          return g.merge_pending_commit();
        },
        [&](Group& g) -> Status {
          auto p = g.process(commit);
          if (!p) return orvanta::unexpected(p.error());
          return g.merge_staged_commit(std::move(std::get<StagedCommit>(*p)));
        });
    if (!ok) break;
  }
  report(state, c);
}

void BM_ConversationMessage(benchmark::State& state) {
  Conversation& c = conversation(static_cast<int>(state.range(0)), state.range(1) != 0, 1);
  const Bytes text(200, 'x');
  std::size_t turns = 0;
  for (auto _ : state) {
    Bytes message;
    const bool ok = turn(
        state, c, turns++ % c.devices.size(),
        [&](Group& g) -> Status {
          auto m = g.encrypt(text);
          if (!m) return orvanta::unexpected(m.error());
          message = serialize(*m);
          return {};
        },
        [&](Group& g) -> Status {
          auto p = g.process(message);
          if (!p) return orvanta::unexpected(p.error());
          benchmark::DoNotOptimize(std::get<ApplicationMessage>(*p).data);
          return {};
        });
    if (!ok) break;
  }
  report(state, c);
}

}  // namespace

BENCHMARK(BM_ConversationCommit)->Args({50, 1})->Args({50, 0})->ArgNames({"devices", "store"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationMessage)->Args({50, 1})->Args({50, 0})->ArgNames({"devices", "store"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
