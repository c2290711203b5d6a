// Group life cycle between several members: joining, commits, application
// messages across epochs, removal, and the saved state reloaded at every step.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "e2ee/mls/group.hpp"

namespace orvanta::e2ee::mls {
namespace {

Bytes b(std::string_view s) { return to_bytes(s); }

// One member's device: identity, key store and (once in one) the group.
struct Device {
  std::string name;
  Identity id;
  KeyStore store;
  std::optional<Group> group;
  GroupConfig config;

  // Saves the group into the key store, rebuilds both from the saved bytes
  // alone and checks that the reloaded state saves to the same bytes.
  void reload() {
    if (!group) return;
    ASSERT_TRUE(group->store(store));
    const Bytes before = group->save();
    const auto entries = store.entries();
    KeyStore fresh;
    fresh.replace_all(entries);
    auto g = Group::load_from(fresh, group->group_id());
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->save(), before) << name;
    EXPECT_EQ(g->epoch_authenticator(), group->epoch_authenticator());
    store = fresh;
    group = std::move(*g);
  }
};

Device make_device(const std::string& name, GroupConfig config = GroupConfig::conversation()) {
  auto id = Identity::generate(b(name));
  EXPECT_TRUE(id);
  return Device{name, std::move(*id), {}, std::nullopt, config};
}

KeyPackage key_package_for(Device& d) {
  auto kp = generate_key_package(d.store, d.id, d.config.cipher_suite);
  EXPECT_TRUE(kp) << kp.error().message;
  // Through the bare wire form, as the server hands it out.
  auto parsed = parse_key_package(serialize(*kp));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return *parsed;
}

Bytes wire(const MlsMessage& m) { return serialize(m); }

void join(Device& d, const Bytes& welcome_bytes) {
  auto m = deserialize<MlsMessage>(welcome_bytes);
  ASSERT_TRUE(m);
  auto g = Group::join(d.store, d.id, std::get<Welcome>(m->body), d.config);
  ASSERT_TRUE(g) << d.name << ": " << g.error().message;
  d.group = std::move(*g);
}

// Processes a commit made by someone else and merges it.
StagedCommit stage(Device& d, const Bytes& commit) {
  auto p = d.group->process(commit);
  EXPECT_TRUE(p) << d.name << ": " << (p ? "" : p.error().message);
  EXPECT_TRUE(std::holds_alternative<StagedCommit>(*p));
  return std::move(std::get<StagedCommit>(*p));
}

void apply_commit(Device& d, const Bytes& commit) {
  StagedCommit s = stage(d, commit);
  ASSERT_TRUE(d.group->merge_staged_commit(std::move(s)));
}

std::string read_app(Device& d, const Bytes& msg) {
  auto p = d.group->process(msg);
  if (!p) return "error: " + p.error().message;
  const auto* app = std::get_if<ApplicationMessage>(&*p);
  if (!app) return "not application data";
  return std::string(app->data.begin(), app->data.end());
}

Bytes send(Device& d, std::string_view text) {
  auto m = d.group->encrypt(b(text));
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  return wire(*m);
}

void expect_same_epoch(std::initializer_list<Device*> ds) {
  const Device& first = **ds.begin();
  auto exp = first.group->export_secret("probe", b("ctx"), 32);
  ASSERT_TRUE(exp);
  for (const Device* d : ds) {
    EXPECT_EQ(d->group->epoch(), first.group->epoch()) << d->name;
    EXPECT_EQ(d->group->epoch_authenticator(), first.group->epoch_authenticator()) << d->name;
    EXPECT_EQ(d->group->context(), first.group->context()) << d->name;
    auto e = d->group->export_secret("probe", b("ctx"), 32);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, *exp) << d->name;
    EXPECT_EQ(d->group->tree(), first.group->tree()) << d->name;
  }
}

TEST(E2eeMlsGroup, FourMemberLifeCycleWithReloadAtEveryStep) {
  Device alice = make_device("1"), bob = make_device("2"), carol = make_device("3"), dave = make_device("4");
  auto reload_all = [&] {
    for (Device* d : {&alice, &bob, &carol, &dave}) d->reload();
  };

  auto g = Group::create(alice.id, b("orvanta-dm:1:7:123"), alice.config);
  ASSERT_TRUE(g) << g.error().message;
  alice.group = std::move(*g);
  EXPECT_EQ(alice.group->epoch(), 0u);
  reload_all();

  // Add three members in one commit; the commit stays pending until merged.
  auto out = alice.group->commit({key_package_for(bob), key_package_for(carol), key_package_for(dave)}, {});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->welcome);
  EXPECT_EQ(alice.group->epoch(), 0u);
  EXPECT_TRUE(alice.group->has_pending_commit());
  reload_all();
  EXPECT_TRUE(alice.group->has_pending_commit());
  ASSERT_TRUE(alice.group->merge_pending_commit());
  EXPECT_EQ(alice.group->epoch(), 1u);
  const Bytes welcome = wire(*out->welcome);
  reload_all();
  for (Device* d : {&bob, &carol, &dave}) {
    join(*d, welcome);
    EXPECT_EQ(d->store.size(), 0u) << "key package entry is used once";
  }
  reload_all();
  expect_same_epoch({&alice, &bob, &carol, &dave});
  const auto members = carol.group->members();
  ASSERT_EQ(members.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(members[i].leaf, i);
    EXPECT_EQ(members[i].identity, b(std::to_string(i + 1)));
  }
  EXPECT_EQ(members[1].signature_key, bob.id.signer.pub);

  // Out-of-order delivery within the tolerance.
  std::vector<Bytes> from_bob;
  for (int i = 0; i < 4; ++i) {
    from_bob.push_back(send(bob, "bob " + std::to_string(i)));
    reload_all();
  }
  for (int i : {3, 1, 0, 2}) {
    EXPECT_EQ(read_app(carol, from_bob[i]), "bob " + std::to_string(i));
    EXPECT_EQ(read_app(alice, from_bob[3 - i]), "bob " + std::to_string(3 - i));
    reload_all();
  }
  EXPECT_NE(read_app(carol, from_bob[0]).rfind("error", 0), std::string::npos) << "replay is refused";

  // Messages of epoch 1 kept back for delivery after later commits.
  std::vector<Bytes> late;
  for (int i = 0; i < 3; ++i) late.push_back(send(carol, "late " + std::to_string(i)));
  reload_all();

  // Bob removes Dave.
  auto rm = bob.group->commit({}, {3});
  ASSERT_TRUE(rm) << rm.error().message;
  EXPECT_FALSE(rm->welcome);
  ASSERT_TRUE(bob.group->merge_pending_commit());
  const Bytes rm_bytes = wire(rm->commit);
  reload_all();
  apply_commit(alice, rm_bytes);
  reload_all();
  apply_commit(carol, rm_bytes);
  reload_all();
  {
    StagedCommit s = stage(dave, rm_bytes);
    EXPECT_TRUE(s.removes_self());
    ASSERT_TRUE(dave.group->merge_staged_commit(std::move(s)));
  }
  reload_all();
  EXPECT_FALSE(dave.group->active());
  {
    auto e = dave.group->encrypt(b("x"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, kEvictedText);
    auto c = dave.group->commit({}, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, kEvictedText);
    EXPECT_FALSE(dave.group->export_secret("x", {}, 16));
  }
  expect_same_epoch({&alice, &bob, &carol});
  EXPECT_EQ(alice.group->members().size(), 3u);
  // Dave still reads what was sent while he was a member.
  EXPECT_EQ(read_app(dave, late[0]), "late 0");
  // ... but nothing of the new epoch.
  const Bytes after = send(alice, "after removal");
  EXPECT_EQ(read_app(bob, after), "after removal");
  EXPECT_NE(read_app(dave, after).rfind("error", 0), std::string::npos);
  reload_all();

  // Four more epochs: epoch 1 is still within the retention of four past
  // epochs at epoch 5, and gone at epoch 6.
  for (int i = 0; i < 3; ++i) {
    auto c = alice.group->commit({}, {});
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(alice.group->merge_pending_commit());
    apply_commit(bob, wire(c->commit));
    reload_all();
  }
  EXPECT_EQ(bob.group->epoch(), 5u);
  EXPECT_EQ(read_app(bob, late[1]), "late 1");
  reload_all();
  auto c = bob.group->commit({}, {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.group->merge_pending_commit());
  reload_all();
  EXPECT_EQ(bob.group->epoch(), 6u);
  EXPECT_NE(read_app(bob, late[2]).rfind("error", 0), std::string::npos);
}

// A commit that is discarded leaves the group where it was, and a later one
// from another member still applies.
TEST(E2eeMlsGroup, DiscardedPendingCommit) {
  Device alice = make_device("1"), bob = make_device("2");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  auto out = alice.group->commit({key_package_for(bob)}, {});
  ASSERT_TRUE(out);
  ASSERT_TRUE(alice.group->merge_pending_commit());
  join(bob, wire(*out->welcome));

  auto mine = alice.group->commit({}, {});
  ASSERT_TRUE(mine);
  // While the own commit is pending, neither messages nor further commits.
  EXPECT_FALSE(alice.group->encrypt(b("x")));
  EXPECT_FALSE(alice.group->commit({}, {}));
  alice.reload();
  EXPECT_TRUE(alice.group->has_pending_commit());
  alice.group->clear_pending_commit();
  EXPECT_TRUE(alice.group->encrypt(b("x")));
  EXPECT_FALSE(alice.group->merge_pending_commit());
  auto theirs = bob.group->commit({}, {});
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(bob.group->merge_pending_commit());
  apply_commit(alice, wire(theirs->commit));
  expect_same_epoch({&alice, &bob});
}

// Commits that only add members carry no update path unless asked for one:
// the committer's keys stay, existing members process the commit, and the
// new member joins from its Welcome. Removals and key updates always carry
// a path. Later paths reach a member added without one (its leaf is an
// unmerged leaf of the populated parents above it).
TEST(E2eeMlsGroup, UpdatePathOnlyWhereRequiredOrAsked) {
  GroupConfig chacha = GroupConfig::conversation();
  chacha.cipher_suite = kSuiteX25519ChaChaSha256Ed25519;
  GroupConfig voice_chacha = GroupConfig::voice();
  voice_chacha.cipher_suite = kSuiteX25519ChaChaSha256Ed25519;
  for (const GroupConfig& cfg : {GroupConfig::conversation(), chacha, GroupConfig::voice(), voice_chacha}) {
    SCOPED_TRACE(::testing::Message() << "suite " << cfg.cipher_suite << (cfg.private_handshake ? " private" : " public"));
    std::vector<Device> ds;
    for (const char* name : {"1", "2", "3", "4", "5"}) ds.push_back(make_device(name, cfg));
    Device &alice = ds[0], &bob = ds[1], &carol = ds[2], &dave = ds[3], &erin = ds[4];
    alice.group = std::move(*Group::create(alice.id, b("g"), cfg));
    auto own_key = [](const Device& d) { return d.group->tree().leaf(d.group->own_leaf())->encryption_key; };
    // Public handshakes show the path; private ones only through the
    // committer's leaf key, checked below for both.
    auto check_path = [](const CommitOutput& out, bool expected) {
      if (const auto* pub = std::get_if<PublicMessage>(&out.commit.body))
        EXPECT_EQ(std::get<Commit>(pub->content.content).path.has_value(), expected);
    };
    // Makes a commit with `committer`, merges it there and everywhere in
    // `others`, and joins the Welcome with `joiners`.
    Bytes last_commit;
    auto run = [&](Device& committer, std::vector<KeyPackage> adds, std::vector<LeafIndex> removes,
                   UpdatePathMode mode, bool path_expected, std::vector<Device*> others,
                   std::vector<Device*> joiners) {
      const Bytes key_before = own_key(committer);
      auto out = committer.group->commit(adds, removes, {}, unix_now(), mode);
      ASSERT_TRUE(out) << out.error().message;
      check_path(*out, path_expected);
      ASSERT_TRUE(committer.group->merge_pending_commit());
      EXPECT_EQ(own_key(committer) != key_before, path_expected);
      last_commit = wire(out->commit);
      for (Device* d : others) apply_commit(*d, last_commit);
      ASSERT_EQ(out->welcome.has_value(), !joiners.empty());
      for (Device* d : joiners) join(*d, wire(*out->welcome));
    };
    auto all_read = [&](Device& from, std::vector<Device*> to) {
      const Bytes m = send(from, "from " + from.name);
      for (Device* d : to) EXPECT_EQ(read_app(*d, m), "from " + from.name) << d->name;
    };

    run(alice, {key_package_for(bob), key_package_for(carol)}, {}, UpdatePathMode::WhenRequired, false, {},
        {&bob, &carol});
    expect_same_epoch({&alice, &bob, &carol});
    // A key update fills the parents on Bob's direct path.
    run(bob, {}, {}, UpdatePathMode::WhenRequired, true, {&alice, &carol}, {});
    // Dave added without a path, processed by the members, joined from the Welcome.
    run(alice, {key_package_for(dave)}, {}, UpdatePathMode::WhenRequired, false, {&bob, &carol}, {&dave});
    expect_same_epoch({&alice, &bob, &carol, &dave});
    all_read(dave, {&alice, &bob, &carol});
    all_read(alice, {&bob, &carol, &dave});
    // Carol's path must reach Dave through his unmerged leaf.
    run(carol, {}, {}, UpdatePathMode::WhenRequired, true, {&alice, &bob, &dave}, {});
    expect_same_epoch({&alice, &bob, &carol, &dave});
    // A path asked for with an addition: Erin's Welcome carries her path secret.
    run(dave, {key_package_for(erin)}, {}, UpdatePathMode::Always, true, {&alice, &bob, &carol}, {&erin});
    expect_same_epoch({&alice, &bob, &carol, &dave, &erin});
    all_read(erin, {&alice, &bob, &carol, &dave});
    // A removal carries a path even alongside an addition.
    Device frank = make_device("6", cfg);
    run(erin, {key_package_for(frank)}, {1}, UpdatePathMode::WhenRequired, true, {&alice, &carol, &dave},
        {&frank});
    {
      StagedCommit gone = stage(bob, last_commit);
      EXPECT_TRUE(gone.removes_self());
    }
    expect_same_epoch({&alice, &carol, &dave, &erin, &frank});
    all_read(frank, {&alice, &carol, &dave, &erin});
  }
}

// Voice groups: handshakes as PublicMessage, no past epochs kept.
TEST(E2eeMlsGroup, VoiceConfigurationUsesPublicHandshakes) {
  Device a = make_device("1", GroupConfig::voice()), b2 = make_device("2", GroupConfig::voice()),
         c = make_device("3", GroupConfig::voice());
  a.group = std::move(*Group::create(a.id, b("orvanta-voice:7"), a.config));
  auto out = a.group->commit({key_package_for(b2), key_package_for(c)}, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<PublicMessage>(out->commit.body));
  ASSERT_TRUE(a.group->merge_pending_commit());
  join(b2, wire(*out->welcome));
  join(c, wire(*out->welcome));
  const Bytes old = send(c, "old");
  auto rm = b2.group->commit({}, {2});
  ASSERT_TRUE(rm);
  ASSERT_TRUE(b2.group->merge_pending_commit());
  apply_commit(a, wire(rm->commit));
  expect_same_epoch({&a, &b2});
  EXPECT_NE(read_app(a, old).rfind("error", 0), std::string::npos);
  // A conversation-configured member refuses public handshakes.
  Device strict = make_device("9");
  strict.group = std::move(*Group::create(strict.id, b("orvanta-voice:7"), strict.config));
  EXPECT_FALSE(strict.group->process(wire(rm->commit)));
}

// Damaged or misaddressed commits fail and leave the state untouched.
TEST(E2eeMlsGroup, HostileCommitsLeaveStateUnchanged) {
  for (GroupConfig cfg : {GroupConfig::conversation(), GroupConfig::voice()}) {
    Device alice = make_device("1", cfg), bob = make_device("2", cfg), carol = make_device("3", cfg);
    alice.group = std::move(*Group::create(alice.id, b("g"), cfg));
    auto out = alice.group->commit({key_package_for(bob), key_package_for(carol)}, {});
    ASSERT_TRUE(out);
    ASSERT_TRUE(alice.group->merge_pending_commit());
    join(bob, wire(*out->welcome));
    join(carol, wire(*out->welcome));
    auto c = bob.group->commit({}, {});
    ASSERT_TRUE(c);
    const Bytes good = wire(c->commit);
    const Bytes before = carol.group->save();
    int refused = 0;
    // Every byte position of the message, flipped one bit at a time in a
    // spread of positions.
    for (std::size_t pos = 0; pos < good.size(); pos += 7) {
      Bytes bad = good;
      bad[pos] ^= 0x01;
      auto p = carol.group->process(bad);
      if (p && std::holds_alternative<StagedCommit>(*p)) {
        ADD_FAILURE() << "damaged commit accepted, byte " << pos;
        continue;
      }
      ++refused;
      EXPECT_EQ(carol.group->save(), before) << "state changed, byte " << pos;
    }
    EXPECT_GT(refused, 10);
    // Truncated and extended copies.
    EXPECT_FALSE(carol.group->process(BytesView(good).first(good.size() - 1)));
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(carol.group->process(longer));
    EXPECT_EQ(carol.group->save(), before);
    // The genuine commit still applies afterwards.
    apply_commit(carol, good);
    // Replaying it in the next epoch fails.
    EXPECT_FALSE(carol.group->process(good));
    // A welcome or key package is not a group message.
    for (const Bytes& other : {wire(*out->welcome), key_package_message(key_package_for(bob))}) {
      auto p = carol.group->process(other);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, kWrongWireFormatText);
    }
  }
}

// Staged commits apply only to the state they were made from.
TEST(E2eeMlsGroup, StaleStagedCommitIsRefused) {
  Device alice = make_device("1"), bob = make_device("2");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  auto out = alice.group->commit({key_package_for(bob)}, {});
  ASSERT_TRUE(alice.group->merge_pending_commit());
  join(bob, wire(*out->welcome));
  auto c1 = alice.group->commit({}, {});
  ASSERT_TRUE(alice.group->merge_pending_commit());
  // Staging twice is possible (the commit's key is taken back on failure
  // only), but the second copy no longer matches after the first merge.
  StagedCommit s = stage(bob, wire(c1->commit));
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(s)));
  expect_same_epoch({&alice, &bob});
  auto c2 = alice.group->commit({}, {});
  ASSERT_TRUE(c2);
  StagedCommit s2 = stage(bob, wire(c2->commit));
  auto c3 = bob.group->commit({}, {});
  ASSERT_TRUE(bob.group->merge_pending_commit());
  EXPECT_FALSE(bob.group->merge_staged_commit(std::move(s2)));
}

struct KeyPackageCase {
  const char* name;
  std::function<void(KeyPackage&)> damage;
  bool resign;  // re-sign the package after the change (leaf stays signed)
};

TEST(E2eeMlsKeyPackage, Validation) {
  auto id = Identity::generate(b("42"));
  ASSERT_TRUE(id);
  auto cs = CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  const std::uint64_t now = 1'700'000'000;
  auto bundle = create_key_package(*id, kSuiteX25519Aes128Sha256Ed25519, default_lifetime(now));
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(validate_key_package(bundle->key_package, now));
  EXPECT_TRUE(validate_key_package(bundle->key_package, now - 3600));
  EXPECT_TRUE(validate_key_package(bundle->key_package, now + 7257600));

  const std::vector<std::pair<const char*, std::uint64_t>> times = {
      {"not yet valid", now - 3601}, {"expired", now + 7257601}};
  for (const auto& [name, t] : times) EXPECT_FALSE(validate_key_package(bundle->key_package, t)) << name;

  const std::vector<KeyPackageCase> cases = {
      {"signature", [](KeyPackage& k) { k.signature[0] ^= 1; }, false},
      {"init key changed after signing", [](KeyPackage& k) { k.init_key[0] ^= 1; }, false},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[5] ^= 1; }, true},
      {"version", [](KeyPackage& k) { k.version = 2; }, true},
      {"suite", [](KeyPackage& k) { k.cipher_suite = 2; }, true},
      {"init equals encryption key", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }, true},
      {"leaf source", [](KeyPackage& k) { k.leaf_node.source = LeafNodeSource::Update; }, true},
  };
  for (const auto& c : cases) {
    KeyPackage kp = bundle->key_package;
    c.damage(kp);
    if (c.resign) {
      ASSERT_TRUE(kp.sign(*cs, id->signer.priv));
    }
    EXPECT_FALSE(validate_key_package(kp, now)) << c.name;
  }

  // Wire forms: bare and as MLSMessage; trailing bytes refuse.
  Bytes bare = serialize(bundle->key_package);
  EXPECT_TRUE(parse_key_package(bare, now));
  Bytes trailing = bare;
  trailing.push_back(0);
  EXPECT_FALSE(parse_key_package(trailing, now));
  auto msg = deserialize<MlsMessage>(key_package_message(bundle->key_package));
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<KeyPackage>(msg->body), bundle->key_package);
}

TEST(E2eeMlsGroup, CommitInputErrors) {
  Device alice = make_device("1"), bob = make_device("2");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  {
    auto empty = alice.group->add_members({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "An empty list of KeyPackages was provided.");
  }
  KeyPackage kp = key_package_for(bob);
  EXPECT_FALSE(alice.group->commit({}, {0})) << "own leaf";
  EXPECT_FALSE(alice.group->commit({}, {5})) << "empty leaf";
  EXPECT_FALSE(alice.group->commit({kp, kp}, {})) << "same key package twice";
  KeyPackage own = kp;
  own.leaf_node.signature_key = alice.id.signer.pub;
  EXPECT_FALSE(alice.group->commit({own}, {})) << "changed package";
  EXPECT_FALSE(alice.group->has_pending_commit());
}

// Signature keys stay unique however many members one commit adds: the
// duplicate may come after the first few additions, among the new members
// or against a member already in the group.
TEST(E2eeMlsGroup, DuplicateKeysAmongManyAdditions) {
  Device alice = make_device("1");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  std::vector<Device> others;
  for (int i = 0; i < 7; ++i) others.push_back(make_device("m" + std::to_string(i)));
  std::vector<KeyPackage> distinct;
  for (Device& d : others) distinct.push_back(key_package_for(d));

  struct Case {
    const char* name;
    std::vector<KeyPackage> adds;
    bool ok;
  };
  std::vector<KeyPackage> twice = distinct;
  twice.push_back(key_package_for(others[1]));
  std::vector<KeyPackage> member = distinct;
  member.push_back(key_package_for(alice));
  std::vector<KeyPackage> first_and_last = distinct;
  first_and_last.insert(first_and_last.begin(), key_package_for(others.back()));
  for (const Case& c : {Case{"seven distinct", distinct, true}, Case{"second one again last", twice, false},
                        Case{"the committer's own key last", member, false},
                        Case{"first and last share a key", first_and_last, false}}) {
    auto out = alice.group->commit(c.adds, {});
    EXPECT_EQ(static_cast<bool>(out), c.ok) << c.name;
    if (!c.ok && !out) {
      EXPECT_NE(out.error().message.find("duplicates a member's key"), std::string::npos) << c.name;
    }
    alice.group->clear_pending_commit();
  }
}

TEST(E2eeMlsGroup, JoinErrors) {
  Device alice = make_device("1"), bob = make_device("2"), eve = make_device("5");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  auto out = alice.group->commit({key_package_for(bob)}, {});
  ASSERT_TRUE(out);
  Welcome w = std::get<Welcome>(out->welcome->body);
  // Not addressed to any of eve's packages.
  (void)key_package_for(eve);
  EXPECT_FALSE(Group::join(eve.store, eve.id, w, eve.config));
  // Damaged group info.
  Welcome bad = w;
  bad.encrypted_group_info[3] ^= 1;
  KeyStore copy = bob.store;
  EXPECT_FALSE(Group::join(copy, bob.id, bad, bob.config));
  EXPECT_EQ(copy.size(), 1u) << "failed join keeps the key package";
  // Another cipher suite in the configuration.
  GroupConfig other = bob.config;
  other.cipher_suite = kSuiteX25519ChaChaSha256Ed25519;
  EXPECT_FALSE(Group::join(copy, bob.id, w, other));
  // Without a ratchet tree in the welcome and none given.
  Device alice2 = make_device("1"), bob2 = make_device("2");
  GroupConfig no_tree = alice2.config;
  no_tree.ratchet_tree_extension = false;
  alice2.group = std::move(*Group::create(alice2.id, b("g2"), no_tree));
  auto out2 = alice2.group->commit({key_package_for(bob2)}, {});
  ASSERT_TRUE(out2);
  EXPECT_FALSE(Group::join(bob2.store, bob2.id, std::get<Welcome>(out2->welcome->body), bob2.config));
  ASSERT_TRUE(alice2.group->merge_pending_commit());
  RatchetTree t = alice2.group->tree();
  EXPECT_TRUE(Group::join(bob2.store, bob2.id, std::get<Welcome>(out2->welcome->body), bob2.config, &t));
}

// Sender-ratchet limits: up to 5 skipped keys are kept, and a message may
// jump at most 1000 generations ahead.
TEST(E2eeMlsGroup, GenerationWindow) {
  Device alice = make_device("1"), bob = make_device("2");
  alice.group = std::move(*Group::create(alice.id, b("g"), alice.config));
  auto out = alice.group->commit({key_package_for(bob)}, {});
  ASSERT_TRUE(alice.group->merge_pending_commit());
  join(bob, wire(*out->welcome));

  struct Case {
    const char* name;
    int sent;
    std::vector<int> order;
    std::vector<bool> readable;
  };
  const std::vector<Case> cases = {
      {"in order", 3, {0, 1, 2}, {true, true, true}},
      {"reversed within tolerance", 6, {5, 4, 3, 2, 1, 0}, {true, true, true, true, true, true}},
      {"oldest beyond tolerance", 8, {7, 0, 1, 2, 6}, {true, false, false, true, true}},
      {"duplicate", 2, {1, 1, 0}, {true, false, true}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> msgs;
    for (int i = 0; i < c.sent; ++i) msgs.push_back(send(alice, std::string(c.name) + std::to_string(i)));
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      const int i = c.order[k];
      const std::string got = read_app(bob, msgs[i]);
      if (c.readable[k])
        EXPECT_EQ(got, std::string(c.name) + std::to_string(i)) << c.name << " step " << k;
      else
        EXPECT_EQ(got.rfind("error", 0), 0u) << c.name << " step " << k;
    }
  }

  // Too far ahead: refused without changing the receiver.
  std::vector<Bytes> msgs;
  for (int i = 0; i < 1002; ++i) msgs.push_back(send(alice, "m"));
  const Bytes before = bob.group->save();
  auto p = bob.group->process(msgs.back());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Errc::TooFarAhead);
  EXPECT_EQ(bob.group->save(), before);
  EXPECT_EQ(read_app(bob, msgs[1000]), "m") << "exactly 1000 ahead is accepted";
}

TEST(E2eeMlsGroup, GroupIds) {
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) * 3 + 5;  // past 2^64
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {voice_group_id(7), "orvanta-voice:7"},
      {voice_group_id(0), "orvanta-voice:0"},
      {conversation_group_id(42, 9, 0), "orvanta-dm:42:9:0"},
      {conversation_group_id(1, 2, 1'700'000'000'123'456'789ULL), "orvanta-dm:1:2:1700000000123456789"},
      {conversation_group_id(18446744073709551615ULL, 1, big), "orvanta-dm:18446744073709551615:1:55340232221128654853"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

TEST(E2eeMlsKeyStore, SignatureKeyPairEntry) {
  auto kp = ed25519_generate();
  ASSERT_TRUE(kp);
  KeyStore s;
  s.put_signature_key_pair(*kp);
  auto entries = s.entries();
  ASSERT_EQ(entries.size(), 1u);
  const Bytes& key = entries.begin()->first;
  std::string expect = "SignatureKeyPair{\"value\":[";
  for (std::size_t i = 0; i < kp->pub.size(); ++i) expect += (i ? "," : "") + std::to_string(kp->pub[i]);
  expect += "]}";
  Bytes k = to_bytes(expect);
  k.push_back(0);
  k.push_back(1);
  EXPECT_EQ(key, k);
  const std::string value(entries.begin()->second.begin(), entries.begin()->second.end());
  EXPECT_NE(value.find("\"signature_scheme\":\"ED25519\""), std::string::npos);
  // The stored form, byte for byte: compact, members in this order.
  auto numbers = [](const Bytes& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
    return s;
  };
  EXPECT_EQ(value, "{\"private\":[" + numbers(kp->priv) + "],\"public\":[" + numbers(kp->pub) +
                       "],\"signature_scheme\":\"ED25519\"}");
  EXPECT_EQ(KeyStore::entry_key("MlsGroup", {}), to_bytes(std::string("MlsGroup{\"value\":[]}\0\1", 22)));
  auto back = s.signature_key_pair(kp->pub);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->priv, kp->priv);
  Bytes other = kp->pub;
  other[0] ^= 1;
  EXPECT_FALSE(s.signature_key_pair(other));
}

}  // namespace
}  // namespace orvanta::e2ee::mls
