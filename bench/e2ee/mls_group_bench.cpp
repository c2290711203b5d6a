// MLS group operations against the group size: creating and processing a
// commit that adds one member, the same for a key update with a full update
// path, joining from a Welcome, and application messages.
// Two kinds of tree. Blank parents: the group is built by one commit adding
// every other member, followed by one update commit of the creator and of
// the measured receiver, so a path is encrypted to almost every member.
// Populated parents: members join one commit at a time and the newest member
// makes the next commit with an update path, so every parent node holds a
// key, as in a group grown by its members' own commits.
//
// The README's row (AddCommit at 2 / 25 / 100 / 500 members): the anchor is
// the commit's complete crypto floor through OpenSSL, that is the fixed
// signatures, verifications and X25519, plus what grows with the group: the
// GroupInfo signed, sealed and hashed at its real size and the changed path's
// tree hash. Medians of 7 runs at load 2-11; in instructions (callgrind,
// scripts/instructions-per-iteration.py) the ratios are 1.09 / 1.09 / 1.10 /
// 1.10x.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/e2ee/raw_openssl.hpp"
#include "bench/paired.hpp"
#include "e2ee/mls/group.hpp"
#include "e2ee/mls/welcome.hpp"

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

KeyPackage throwaway_key_package(int i, std::uint16_t suite) {
  auto id = *Identity::generate(to_bytes(std::to_string(i + 1)));
  return create_key_package(id, suite, default_lifetime(unix_now()))->key_package;
}

void apply(Group& g, const MlsMessage& commit) {
  auto p = g.process(serialize(commit));
  (void)g.merge_staged_commit(std::move(std::get<StagedCommit>(*p)));
}

void build_blank_parents(Fixture& f, int n, const GroupConfig& cfg, KeyStore& bob_store) {
  std::vector<KeyPackage> adds{*generate_key_package(bob_store, f.bob_id, cfg.cipher_suite)};
  for (int i = 2; i < n; ++i) adds.push_back(throwaway_key_package(i, cfg.cipher_suite));
  auto out = f.alice->commit(adds, {});
  (void)f.alice->merge_pending_commit();
  f.bob = std::move(*Group::join(bob_store, f.bob_id, std::get<Welcome>(out->welcome->body), cfg));
  // One update each, so that both direct paths hold keys.
  for (Group* committer : {&*f.alice, &*f.bob}) {
    Group* other = committer == &*f.alice ? &*f.bob : &*f.alice;
    auto c = committer->commit({}, {});
    (void)committer->merge_pending_commit();
    apply(*other, c->commit);
  }
}

// Each commit adds the next two leaves with an update path; the second of
// them joins and makes the next commit. Alice and Bob follow every commit.
void build_populated_parents(Fixture& f, int n, const GroupConfig& cfg, KeyStore& bob_store) {
  std::optional<Group> newest;
  Group* committer = &*f.alice;
  for (int leaf = 1; leaf < n; leaf += 2) {
    std::vector<KeyPackage> adds;
    KeyStore store;
    Identity id;
    if (leaf == 1) {
      adds.push_back(*generate_key_package(bob_store, f.bob_id, cfg.cipher_suite));
    } else {
      adds.push_back(throwaway_key_package(leaf, cfg.cipher_suite));
    }
    const bool second = leaf + 1 < n;
    if (second) {
      id = *Identity::generate(to_bytes(std::to_string(leaf + 2)));
      adds.push_back(*generate_key_package(store, id, cfg.cipher_suite));
    }
    auto out = committer->commit(adds, {}, {}, unix_now(), UpdatePathMode::Always);
    (void)committer->merge_pending_commit();
    const Welcome& w = std::get<Welcome>(out->welcome->body);
    if (committer != &*f.alice) apply(*f.alice, out->commit);
    if (leaf == 1)
      f.bob = std::move(*Group::join(bob_store, f.bob_id, w, cfg));
    else
      apply(*f.bob, out->commit);
    if (second) {
      newest = std::move(*Group::join(store, id, w, cfg));
      committer = &*newest;
    }
  }
}

// One fixture per size, tree and benchmark, so that one benchmark's use of
// the sending ratchets does not push the next beyond the receiving window.
// Each holds copies (through the saved form) of the groups built once per
// size and tree.
Fixture& fixture(int n, int kind, bool populated = false) {
  struct Base {
    Fixture f;
    Bytes alice, bob;
  };
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Fixture>> cache;
  static std::map<std::pair<int, bool>, std::unique_ptr<Base>> bases;
  auto& slot = cache[{n, kind, populated}];
  if (slot) return *slot;
  auto& base = bases[{n, populated}];
  if (!base) {
    base = std::make_unique<Base>();
    Fixture& f = base->f;
    const GroupConfig cfg = GroupConfig::conversation();
    f.alice_id = *Identity::generate(to_bytes("1"));
    f.bob_id = *Identity::generate(to_bytes("2"));
    f.joiner_id = *Identity::generate(to_bytes("joiner"));
    f.alice = std::move(*Group::create(f.alice_id, to_bytes("bench"), cfg));
    KeyStore bob_store;
    if (populated)
      build_populated_parents(f, n, cfg, bob_store);
    else
      build_blank_parents(f, n, cfg, bob_store);
    // A Welcome for one more member, joined again and again below.
    f.joiner_kp = *generate_key_package(f.joiner_store, f.joiner_id, cfg.cipher_suite);
    auto add = f.alice->commit({f.joiner_kp}, {});
    f.welcome = std::get<Welcome>(add->welcome->body);
    f.alice->clear_pending_commit();
    base->alice = f.alice->save();
    base->bob = f.bob->save();
  }
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  const Fixture& from = base->f;
  f.alice_id = from.alice_id;
  f.bob_id = from.bob_id;
  f.joiner_id = from.joiner_id;
  f.joiner_store = from.joiner_store;
  f.welcome = from.welcome;
  f.joiner_kp = from.joiner_kp;
  f.alice = std::move(*Group::load(base->alice));
  f.bob = std::move(*Group::load(base->bob));
  return f;
}

// Alice's commit with the given additions, created again and again (each
// one discarded).
void commit_create(benchmark::State& state, int kind, bool add, bool populated = false,
                   UpdatePathMode mode = UpdatePathMode::WhenRequired) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), kind, populated);
  const std::vector<KeyPackage> adds = add ? std::vector<KeyPackage>{f.joiner_kp} : std::vector<KeyPackage>{};
  for (auto _ : state) {
    auto c = f.alice->commit(adds, {}, {}, unix_now(), mode);
    if (!c) state.SkipWithError(c.error().message.c_str());
    benchmark::DoNotOptimize(c);
    f.alice->clear_pending_commit();
  }
}

// Bob processing such a commit (made outside the timing).
void commit_process(benchmark::State& state, int kind, bool add, bool populated = false,
                    UpdatePathMode mode = UpdatePathMode::WhenRequired) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), kind, populated);
  const std::vector<KeyPackage> adds = add ? std::vector<KeyPackage>{f.joiner_kp} : std::vector<KeyPackage>{};
  for (auto _ : state) {
    state.PauseTiming();
    Bytes msg = serialize(f.alice->commit(adds, {}, {}, unix_now(), mode)->commit);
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

// A commit adding one member (the same key package each time). Arguments:
// group size, populated parents (1) or blank ones (0), an update path asked
// for (1) or only where required (0).
UpdatePathMode path_arg(const benchmark::State& state) {
  return state.range(2) ? UpdatePathMode::Always : UpdatePathMode::WhenRequired;
}
void BM_MlsAddCommitCreate(benchmark::State& state) {
  commit_create(state, state.range(2) ? 8 : 4, true, state.range(1) != 0, path_arg(state));
}
void BM_MlsAddCommitProcess(benchmark::State& state) {
  commit_process(state, state.range(2) ? 9 : 5, true, state.range(1) != 0, path_arg(state));
}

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

// An add commit made by Alice and processed by Bob, on a tree grown by its
// members' own commits, without an update path; each iteration adds the next
// of a ring of distinct key packages, so no key is met twice in a row.
//
// Held against two anchors, the crypto library called directly:
// - the fixed floor: five Ed25519 verifications (creating: the key package
//   and its leaf; processing: those two and the commit), two signatures
//   (the commit and the GroupInfo) and two X25519 operations (the Welcome's
//   HPKE seal), all on 100-byte messages;
// - the complete floor: each of those operations as the protocol does it,
//   on as many bytes as the group really has, and the work the protocol
//   adds on data that grows with the group:
//   - the GroupInfo's signature over the GroupInfo's encoded size: the
//     Welcome carries the ratchet tree inside the signed GroupInfo, and
//     Ed25519 hashes the whole message (twice, with SHA-512);
//   - AES-128-GCM over that size: the Welcome encrypts the GroupInfo;
//   - SHA-256 over the encrypted GroupInfo: the HPKE seal of the group
//     secrets takes it as its context, which HPKE hashes into its key
//     schedule;
//   - on each side, the tree hash of the new epoch's GroupContext, which
//     both need and which changes only along the added leaf's direct path:
//     one SHA-256 of the new leaf's hash input and one per parent above it,
//     at their real sizes. The rest of the tree's hashes are the same as in
//     the last epoch, so nothing else has to be hashed again;
//   - the HPKE seal's two X25519 operations as they are: the generation of
//     the ephemeral key pair (a base point multiplication from fresh random
//     bytes) and one key agreement.
//   The fixed work on small inputs (the key schedules of the epoch and of
//   the HPKE seal, transcript hashes, confirmation tag, key package
//   reference, the commit's encryption as a private message) is in neither
//   floor: it is left to the margin, about a twentieth of the instructions.
struct AddCommitWork {
  std::size_t group_info = 0;     // encoded GroupInfo
  std::vector<std::size_t> path;  // tree hash inputs of the added leaf and its ancestors
};

AddCommitWork add_commit_work(int members) {
  Fixture& f = fixture(members, 10, true);
  AddCommitWork work;
  auto c = f.alice->commit({f.joiner_kp}, {}, {}, unix_now(), UpdatePathMode::WhenRequired);
  f.alice->clear_pending_commit();
  work.group_info = serialize(c->group_info).size();
  const CipherSuite cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  RatchetTree tree = f.alice->tree();
  const LeafIndex l = tree.add_leaf(f.joiner_kp.leaf_node);
  const NodeIndex leaf_node = tree_math::leaf_to_node(l);
  // LeafNodeHashInput: node type, leaf index, presence, the leaf.
  work.path.push_back(1 + 4 + 1 + serialize(f.joiner_kp.leaf_node).size());
  // ParentNodeHashInput: node type, presence, the parent, both child hashes.
  for (NodeIndex p : tree_math::direct_path(leaf_node, tree.leaf_count())) {
    const std::size_t node = tree.blank(p) ? 0 : tree.node(p).encoded().size();
    work.path.push_back(1 + 1 + node + 2 * (1 + cs.hash_size()));
  }
  return work;
}

// Loop bodies apart, so that an instruction count (valgrind --tool=callgrind
// --collect-atstart=no --toggle-collect='*add_commit_round*') sees the
// iterations and none of the set-up.
[[gnu::noinline]] void fixed_floor_round(orvanta::bench::RawCurves& raw, const Bytes& msg, std::uint8_t* sig,
                                         std::uint8_t* secret) {
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(raw.verify(msg, sig));
  for (int i = 0; i < 2; ++i) raw.sign(msg, sig);
  for (int i = 0; i < 2; ++i) raw.derive(secret);
}

struct CompleteFloor {
  orvanta::bench::RawCurves raw;
  orvanta::bench::RawGcm gcm;
  Bytes small = Bytes(100, 1), info, sealed, path_input;
  std::vector<std::size_t> path;
  std::uint8_t sig[64] = {}, secret[32] = {}, hash[32] = {}, nonce[12] = {};

  explicit CompleteFloor(const AddCommitWork& work)
      : info(work.group_info, 1), sealed(work.group_info + 16), path(work.path) {
    std::size_t longest = 0;
    for (std::size_t n : path) longest = std::max(longest, n);
    path_input.assign(longest, 2);
    raw.sign(small, sig);
  }
};

[[gnu::noinline]] void complete_floor_round(CompleteFloor& c) {
  // Creating: the key package and its leaf verified, the commit and the
  // GroupInfo signed, the GroupInfo sealed, the group secrets sealed to the
  // new member with HPKE.
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(c.raw.verify(c.small, c.sig));
  c.raw.sign(c.small, c.sig);
  std::uint8_t info_sig[64];
  c.raw.sign(c.info, info_sig);
  c.gcm.seal(c.nonce, {}, c.info, c.sealed.data());
  EVP_Digest(c.sealed.data(), c.sealed.size(), c.hash, nullptr, EVP_sha256(), nullptr);
  c.raw.generate();
  c.raw.derive(c.secret);
  // Processing: the commit, the key package and its leaf verified.
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(c.raw.verify(c.small, c.sig));
  // Both: the new tree hash.
  for (int side = 0; side < 2; ++side)
    for (std::size_t n : c.path) EVP_Digest(c.path_input.data(), n, c.hash, nullptr, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(info_sig);
  benchmark::DoNotOptimize(c.hash);
  benchmark::DoNotOptimize(c.secret);
}

const std::vector<KeyPackage>& ring_of_joiners() {
  static const std::vector<KeyPackage> joiners = [] {
    std::vector<KeyPackage> kps;
    for (int i = 0; i < 64; ++i) kps.push_back(throwaway_key_package(100000 + i, kSuiteX25519Aes128Sha256Ed25519));
    return kps;
  }();
  return joiners;
}

[[gnu::noinline]] Status add_commit_round(Fixture& f, const KeyPackage& joiner) {
  auto c = f.alice->commit({joiner}, {}, {}, unix_now(), UpdatePathMode::WhenRequired);
  if (!c) return orvanta::unexpected(c.error());
  auto p = f.bob->process(serialize(c->commit));
  if (!p) return orvanta::unexpected(p.error());
  benchmark::DoNotOptimize(p);
  f.alice->clear_pending_commit();
  return {};
}

void add_commit_pair(orvanta::bench::Pairs& pairs, int members) {
  auto ours = [members](benchmark::State& state) {
    Fixture& f = fixture(members, 10, true);
    const auto& joiners = ring_of_joiners();
    // A group loaded from its saved form hashes its whole tree once, at its
    // first commit; a group in use has those hashes at hand.
    const CipherSuite cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
    (void)f.alice->tree().tree_hash(cs);
    (void)f.bob->tree().tree_hash(cs);
    std::size_t next = 0;
    for (auto _ : state) {
      if (auto s = add_commit_round(f, joiners[next++ % joiners.size()]); !s) {
        state.SkipWithError(s.error().message.c_str());
        break;
      }
    }
  };
  auto work = std::make_shared<std::optional<AddCommitWork>>();
  pairs.add(
      "AddCommit members:" + std::to_string(members),
      [work, members](benchmark::State& state) {
        if (!*work) *work = add_commit_work(members);
        CompleteFloor floor(**work);
        for (auto _ : state) complete_floor_round(floor);
        state.counters["group_info_bytes"] = static_cast<double>((*work)->group_info);
      },
      ours);
  pairs.add(
      "AddCommitFixedFloor members:" + std::to_string(members),
      [](benchmark::State& state) {
        orvanta::bench::RawCurves raw;
        const Bytes msg(100, 1);
        std::uint8_t sig[64], secret[32];
        raw.sign(msg, sig);
        for (auto _ : state) {
          fixed_floor_round(raw, msg, sig, secret);
          benchmark::DoNotOptimize(sig);
          benchmark::DoNotOptimize(secret);
        }
      },
      ours);
}

// The part of an add commit that grows with the group: signing the GroupInfo
// (with the ratchet tree in it) and sealing it in the Welcome, whose HPKE
// hashes the sealed GroupInfo into its key schedule. Held against the same
// work through the crypto library on as many bytes: an Ed25519 signature,
// AES-128-GCM and SHA-256 over the GroupInfo's size, and the HPKE's two
// X25519 operations.
void group_info_pair(orvanta::bench::Pairs& pairs, int members) {
  struct Shared {
    GroupInfo info;
    std::size_t size = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto prepare = [shared, members] {
    if (shared->size) return;
    Fixture& f = fixture(members, 10, true);
    auto c = f.alice->commit({f.joiner_kp}, {}, {}, unix_now(), UpdatePathMode::WhenRequired);
    f.alice->clear_pending_commit();
    shared->info = c->group_info;
    shared->size = serialize(shared->info).size();
  };
  pairs.add(
      "GroupInfo sign + seal members:" + std::to_string(members),
      [shared, prepare](benchmark::State& state) {
        prepare();
        orvanta::bench::RawCurves raw;
        orvanta::bench::RawGcm gcm;
        const Bytes msg(shared->size, 1);
        Bytes sealed(shared->size + 16);
        std::uint8_t sig[64], secret[32], hash[32], nonce[12] = {};
        for (auto _ : state) {
          raw.sign(msg, sig);
          gcm.seal(nonce, {}, msg, sealed.data());
          EVP_Digest(sealed.data(), sealed.size(), hash, nullptr, EVP_sha256(), nullptr);
          raw.generate();
          raw.derive(secret);
          benchmark::DoNotOptimize(sig);
          benchmark::DoNotOptimize(hash);
          benchmark::DoNotOptimize(secret);
        }
        state.counters["bytes"] = static_cast<double>(shared->size);
      },
      [shared, prepare, members](benchmark::State& state) {
        prepare();
        Fixture& f = fixture(members, 10, true);
        const CipherSuite cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
        welcome::NewMember member;
        member.key_package = f.joiner_kp;
        member.secrets.joiner_secret = Bytes(32, 7);
        const std::vector<welcome::NewMember> members_added{member};
        GroupInfo info = shared->info;
        for (auto _ : state) {
          auto encoded = welcome::sign_and_encode_group_info(cs, info, f.alice_id.signer);
          auto w = welcome::seal(cs, encoded->bytes(), member.secrets.joiner_secret, {}, members_added);
          if (!w) {
            state.SkipWithError(w.error().message.c_str());
            break;
          }
          benchmark::DoNotOptimize(w);
        }
        state.counters["bytes"] = static_cast<double>(shared->size);
      });
}

}  // namespace

BENCHMARK(BM_MlsCommitCreate)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsCommitProcess)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsWelcomeJoin)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationRoundTrip)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);
// The group sizes the published add-commit figures are given for, and 10,
// on both trees, without and with an update path.
void add_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"members", "populated", "path"});
  for (int path : {0, 1})
    for (int populated : {0, 1})
      for (int n : {2, 10, 25, 100, 500}) b->Args({n, populated, path});
}
BENCHMARK(BM_MlsAddCommitCreate)->Apply(add_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsAddCommitProcess)->Apply(add_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationProtect)->Arg(2)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlsApplicationUnprotect)->Arg(2)->Arg(100)->Unit(benchmark::kMicrosecond);

// The add-commit and GroupInfo pairs run after the benchmarks above; select
// them alone with --benchmark_filter='^(AddCommit|GroupInfo)'.
// Freed memory stays in the process: otherwise glibc hands the commit's
// large buffers (a GroupInfo with its tree is ~150 KB at 500 members) back
// to the kernel after every iteration, and the time would go to faulting
// fresh zeroed pages in again rather than to the commit.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  orvanta::bench::Pairs pairs;
  for (int members : {2, 25, 100, 500}) add_commit_pair(pairs, members);
  for (int members : {100, 500}) group_info_pair(pairs, members);
  return pairs.run(argc, argv);
}
