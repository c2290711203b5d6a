// The checks a leaf passes before it enters a group: its extensions against
// its own capabilities, the group's required capabilities, fresh and unique
// keys in Update proposals and update paths, and key-package lifetimes
// judged by the member that adds them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "e2ee/mls/group.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/validation.hpp"

namespace orvanta::e2ee::mls {
namespace {

// The tests treat these types, and the values one above them, as unknown to the protocol, so a
// leaf has to list them to support them.
constexpr std::uint16_t kCustomExt = 0xff00;
constexpr std::uint16_t kCustomProposal = 0x0a0a;
// Read once, so the default lifetimes and the groups created in these tests start from the same
// instant.
const std::uint64_t kNow = unix_now();

// One participant. The store collects the private parts of its key packages, which joining needs
// later, and the group stays empty until the member creates or joins one.
struct Member {
  Identity id;
  KeyStore store;
  std::optional<Group> group;
};

Member make_member(const std::string& name) {
  auto id = Identity::generate(to_bytes(name));
  // EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(id);
  return Member{std::move(*id), {}, std::nullopt};
}

// A key package whose leaf `shape` changes before both signatures are made
// again; its private parts go into the member's store.
KeyPackage key_package(Member& m, const std::function<void(LeafNode&)>& shape = {},
                       Lifetime lifetime = default_lifetime(kNow)) {
  auto cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  auto bundle = create_key_package(m.id, cs.id(), lifetime);
  EXPECT_TRUE(bundle);
  // An empty function tests as false, so an unshaped package keeps the signatures it was created
  // with.
  if (shape) {
    shape(bundle->key_package.leaf_node);
    // The leaf is signed first because the package's signature covers the signed leaf. A leaf in a
    // key package belongs to no group yet, hence the empty group id and index 0.
    EXPECT_TRUE(bundle->key_package.leaf_node.sign(cs, m.id.signer, {}, 0));
    EXPECT_TRUE(bundle->key_package.sign(cs, m.id.signer));
  }
  // Stored only after the changes, so the stored package is the same one that is handed out. A
  // Welcome refers to a package by its hash, and a copy stored earlier would not match.
  store_key_package(m.store, *bundle);
  return bundle->key_package;
}

// Works only with a commit that added this member, since it reads the Welcome, and the member's
// store must hold the package that was added. If joining fails, the group stays unset.
void join_from(Member& m, const CommitOutput& out) {
  auto g = Group::join(m.store, m.id, std::get<Welcome>(out.welcome->body), GroupConfig::conversation());
  ASSERT_TRUE(g) << g.error().message;
  m.group = std::move(*g);
}

// The initializers passed in give extensions, proposals and credentials, in that order.
Extension required(RequiredCapabilities r) { return Extension{kExtRequiredCapabilities, serialize(r)}; }

// The rule runs one way: what a leaf carries must be listed, while listing more than it carries is
// fine. Since key_package signs again after each change, a refusal by the parser cannot be blamed
// on a stale signature.
TEST(E2eeMlsValidation, LeafExtensionsMustBeListedInItsCapabilities) {
  Member alice = make_member("alice");
  const struct {
    const char* name;
    std::function<void(LeafNode&)> shape;
    bool ok;
  } cases[] = {
      {"unlisted extension", [](LeafNode& l) { l.extensions.push_back({kCustomExt, {1}}); }, false},
      {"listed extension",
       [](LeafNode& l) {
         l.extensions.push_back({kCustomExt, {1}});
         l.capabilities.extensions.push_back(kCustomExt);
       },
       true},
      {"listed, another carried",
       [](LeafNode& l) {
         // Lists 0xff00 but carries 0xff01, so a check that only looked for a non-empty list would
         // wrongly pass.
         l.extensions.push_back({kCustomExt + 1, {}});
         l.capabilities.extensions.push_back(kCustomExt);
       },
       false},
      {"application id needs no listing", [](LeafNode& l) { l.extensions.push_back({kExtApplicationId, {7}}); }, true},
  };
  for (const auto& c : cases) {
    const KeyPackage kp = key_package(alice, c.shape);
    EXPECT_EQ(validation::leaf_capabilities(kp.leaf_node, kp.cipher_suite).has_value(), c.ok) << c.name;
    // Key packages from the server pass the same check.
    EXPECT_EQ(parse_key_package(serialize(kp)).has_value(), c.ok) << c.name;
  }
}

TEST(E2eeMlsValidation, RequiredCapabilitiesAgainstALeaf) {
  // This leaf is never signed or placed in a tree, because meets_required is given only its
  // capabilities to judge. One entry in each list lets the cases test each kind on its own.
  LeafNode leaf;
  leaf.capabilities.extensions = {kCustomExt};
  leaf.capabilities.proposals = {kCustomProposal};
  leaf.capabilities.credentials = {static_cast<std::uint16_t>(CredentialType::Basic)};
  const std::uint16_t basic = static_cast<std::uint16_t>(CredentialType::Basic);
  const std::uint16_t x509 = static_cast<std::uint16_t>(CredentialType::X509);
  const struct {
    const char* name;
    RequiredCapabilities req;
    bool ok;
  } cases[] = {
      {"nothing required", {}, true},
      {"listed extension", {{kCustomExt}, {}, {}}, true},
      {"unlisted extension", {{kCustomExt + 1}, {}, {}}, false},
      {"extension defined by the protocol", {{kExtExternalSenders}, {}, {}}, true},
      {"listed proposal", {{}, {kCustomProposal}, {}}, true},
      {"unlisted proposal", {{}, {kCustomProposal + 1}, {}}, false},
      {"proposal defined by the protocol", {{}, {3}, {}}, true},
      {"listed credential", {{}, {}, {basic}}, true},
      {"unlisted credential", {{}, {}, {basic, x509}}, false},
  };
  for (const auto& c : cases) {
    auto r = validation::required_capabilities({required(c.req)});
    // Two layers: the outer result says the extensions could be read, the inner one that a
    // requirement was found. A requirement with three empty lists still counts as found.
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ(validation::meets_required(leaf, *r).has_value(), c.ok) << c.name;
  }
  // Three length-prefixed lists need at least three bytes even when empty, so two bytes cannot be
  // a complete value.
  EXPECT_FALSE(validation::required_capabilities({Extension{kExtRequiredCapabilities, {1, 2}}})) << "malformed";
  EXPECT_FALSE(validation::required_capabilities({required({}), required({})})) << "twice";
  // A missing requirement is not an error: the call succeeds and the inner value is empty.
  auto none = validation::required_capabilities({Extension{kCustomExt, {}}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The group's required capabilities hold for the members the creator adds,
// and a member that joined later reads them from the group context and
// holds its own additions to them as well.
TEST(E2eeMlsValidation, RequiredCapabilitiesEnforcedOnCommitAndAfterJoin) {
  Member alice = make_member("alice"), bob = make_member("bob"), carol = make_member("carol");
  auto g = Group::create(alice.id, to_bytes("required"), GroupConfig::conversation(), kNow,
                         {required({{kCustomExt}, {}, {}})});
  ASSERT_TRUE(g) << g.error().message;
  alice.group = std::move(*g);
  // Only lists the type and does not carry it, which is enough to meet the requirement.
  const auto lists_ext = [](LeafNode& l) { l.capabilities.extensions.push_back(kCustomExt); };

  EXPECT_FALSE(alice.group->commit({key_package(bob)}, {})) << "bob's leaf lacks the required extension";
  // The refused commit must leave nothing pending, or this one could not go ahead. Bob's store now
  // holds two packages, and the Welcome matches the second.
  auto out = alice.group->commit({key_package(bob, lists_ext)}, {});
  ASSERT_TRUE(out) << out.error().message;
  // Alice must move to the epoch bob joins in, or she could not process the commit he makes next.
  ASSERT_TRUE(alice.group->merge_pending_commit());
  join_from(bob, *out);

  EXPECT_FALSE(bob.group->commit({key_package(carol)}, {})) << "carol's leaf lacks the required extension";
  auto add = bob.group->commit({key_package(carol, lists_ext)}, {});
  ASSERT_TRUE(add) << add.error().message;
  // Staging is where a received commit is checked, so the test stops here and does not merge.
  auto staged = alice.group->process(serialize(add->commit));
  ASSERT_TRUE(staged) << staged.error().message;

  EXPECT_FALSE(Group::create(alice.id, to_bytes("x509"), GroupConfig::conversation(), kNow,
                             {required({{}, {}, {static_cast<std::uint16_t>(CredentialType::X509)}})}))
      << "the creator cannot meet a credential requirement";
}

// Key packages inside a peer's commit are taken as checked by the peer: a
// member whose clock differs from the committer's still follows the group.
TEST(E2eeMlsValidation, LifetimeOfAddedKeyPackagesJudgedByTheCommitter) {
  Member alice = make_member("alice"), bob = make_member("bob"), carol = make_member("carol");
  alice.group = std::move(*Group::create(alice.id, to_bytes("clocks"), GroupConfig::conversation(), kNow));
  auto out = alice.group->commit({key_package(bob)}, {});
  ASSERT_TRUE(out);
  ASSERT_TRUE(alice.group->merge_pending_commit());
  join_from(bob, *out);

  // Valid only from ten days on: alice's clock is ahead of bob's.
  const std::uint64_t later = kNow + 10 * 86400;
  const KeyPackage kp = key_package(carol, {}, Lifetime{later, later + 86400});
  // Without a time argument the commit judges lifetimes at the present, ten days before this
  // package becomes valid.
  EXPECT_FALSE(alice.group->commit({kp}, {})) << "not yet valid at alice's present";
  // The last argument is the time to judge by: one minute into the package's single day of
  // validity. The package is the same one just refused, so only the clock has changed.
  auto add = alice.group->commit({kp}, {}, {}, later + 60);
  ASSERT_TRUE(add) << add.error().message;
  // Bob passes no time of his own, and the package is still ten days from valid by the real clock,
  // yet the commit must be accepted.
  auto staged = bob.group->process(serialize(add->commit));
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(std::get<StagedCommit>(*staged))));
  ASSERT_TRUE(alice.group->merge_pending_commit());
  // The authenticator comes from the epoch's secrets, so equal values show that both sides reached
  // the same key schedule and not merely the same epoch number.
  EXPECT_EQ(bob.group->epoch_authenticator(), alice.group->epoch_authenticator());
}

// A group of four whose tree has parent keys (alice's path), with the
// members' identities for hand-made paths.
struct E2eeMlsFourMembers : ::testing::Test {
  CipherSuite cs = *CipherSuite::create(kSuiteX25519Aes128Sha256Ed25519);
  std::vector<Member> m;
  RatchetTree tree;
  Bytes group_id = to_bytes("four");
  void SetUp() override {
    // The order matters: the creator takes leaf 0 and the others follow as added, so m[i] owns
    // leaf i. The tests sign for a leaf with the identity at the same index.
    for (const char* n : {"a", "b", "c", "d"}) m.push_back(make_member(n));
    m[0].group = std::move(*Group::create(m[0].id, group_id, GroupConfig::conversation(), kNow));
    // A commit that only adds members may leave out the path, and the parents would then stay
    // blank. Forcing one fills nodes 1 and 3 above leaf 0, while node 5, above leaves 2 and 3,
    // stays blank for the tests to fill.
    auto out = m[0].group->commit({key_package(m[1]), key_package(m[2]), key_package(m[3])}, {}, {}, unix_now(),
                                  UpdatePathMode::Always);
    ASSERT_TRUE(out);
    ASSERT_TRUE(m[0].group->merge_pending_commit());
    tree = m[0].group->tree();
    ASSERT_EQ(tree.leaf_count(), 4u);
    ASSERT_FALSE(tree.blank(1));
  }
  // Copies the leaf with new keys but leaves the old signature in place, so the result suits only
  // checks that do not verify signatures, as update_leaf does not.
  LeafNode leaf_with(LeafIndex l, const Bytes& enc, const Bytes& sig) const {
    LeafNode leaf = *tree.leaf(l);
    leaf.source = LeafNodeSource::Update;
    leaf.encryption_key = enc;
    leaf.signature_key = sig;
    return leaf;
  }
};

// An update must bring a new encryption key but may keep its signature key. Neither key may belong
// to another member, and the encryption key may not repeat a parent's either.
TEST_F(E2eeMlsFourMembers, UpdateLeafKeysFreshAndUnique) {
  const Bytes fresh = cs.generate_hpke_key_pair()->pub;
  const Bytes fresh_sig = ed25519_generate()->pub;
  const LeafNode& b = *tree.leaf(1);
  const LeafNode& c = *tree.leaf(2);
  // Node 1 is the parent of leaves 0 and 1; SetUp has made sure it is not blank, so the variant
  // holds a ParentNode.
  const Bytes parent_key = std::get<ParentNode>(*tree.node(1)).encryption_key;
  const struct {
    const char* name;
    Bytes enc, sig;
    bool ok;
  } cases[] = {
      {"fresh encryption key, own signature key", fresh, b.signature_key, true},
      {"fresh keys", fresh, fresh_sig, true},
      {"old encryption key kept", b.encryption_key, b.signature_key, false},
      {"another member's encryption key", c.encryption_key, b.signature_key, false},
      {"a parent node's encryption key", parent_key, b.signature_key, false},
      {"another member's signature key", fresh, c.signature_key, false},
  };
  for (const auto& t : cases)
    EXPECT_EQ(validation::update_leaf(tree, 1, leaf_with(1, t.enc, t.sig)).has_value(), t.ok) << t.name;
  // This tree is built from a single leaf, so index 1 has no current leaf to compare the update
  // with.
  EXPECT_FALSE(validation::update_leaf(RatchetTree(*tree.leaf(0)), 1, leaf_with(1, fresh, b.signature_key)))
      << "empty leaf";
}

// The untouched tree passes first, so each later refusal is due to the one key repeated in that
// copy.
TEST_F(E2eeMlsFourMembers, TreeKeysUnique) {
  EXPECT_TRUE(tree.verify_unique_keys());
  const Bytes parent_key = std::get<ParentNode>(*tree.node(1)).encryption_key;
  RatchetTree dup_parent = tree;
  // Gives node 5 the key of node 1, on the other side of the root.
  dup_parent.set_parent(5, ParentNode{parent_key, {}, {}});
  EXPECT_FALSE(dup_parent.verify_unique_keys()) << "two parents";
  RatchetTree parent_as_leaf = tree;
  parent_as_leaf.set_parent(5, ParentNode{tree.leaf(3)->encryption_key, {}, {}});
  EXPECT_FALSE(parent_as_leaf.verify_unique_keys()) << "a parent with a leaf's key";
  RatchetTree dup_sig = tree;
  LeafNode d = *tree.leaf(3);
  // Only the signature key is copied; the leaf keeps its own encryption key, so the signature keys
  // must be compared separately.
  d.signature_key = tree.leaf(2)->signature_key;
  ASSERT_TRUE(dup_sig.set_leaf(3, d));
  EXPECT_FALSE(dup_sig.verify_unique_keys()) << "two leaves' signature keys";
}

// An update path whose parent key repeats a key elsewhere in the tree is
// refused even though it is properly signed and hashed: member c derives its
// path from the path secret a used, so c's first parent key equals a's.
TEST_F(E2eeMlsFourMembers, UpdatePathKeysUniqueInTheTree) {
  const Bytes secret(cs.hash_size(), 7);
  RatchetTree with_a = tree;
  ASSERT_TRUE(treekem::generate(cs, with_a, 0, *with_a.leaf(0), m[0].id.signer, group_id, secret));
  // The second round changes only the starting secret, from bytes of 7 to bytes of 8, and must be
  // accepted. That ties the refusal to the repeated key and not to how the path was made.
  for (bool repeat : {true, false}) {
    RatchetTree mine = with_a;
    const Bytes start = repeat ? secret : Bytes(cs.hash_size(), 8);
    // Leaf 2's path starts at node 5, which gets the key already at node 1 when the secrets match.
    // The root's key repeats as well, but there it replaces a's, so the clash lies between nodes 1
    // and 5. generate itself does not refuse this.
    auto np = treekem::generate(cs, mine, 2, *mine.leaf(2), m[2].id.signer, group_id, start);
    ASSERT_TRUE(np);
    // The context can be any text here, since merge takes no context and opens no ciphertext.
    auto path = treekem::encrypt(cs, mine, 2, *np, to_bytes("context"), {});
    ASSERT_TRUE(path);
    RatchetTree theirs = with_a;
    EXPECT_EQ(treekem::merge(cs, theirs, 2, *path, group_id).has_value(), !repeat) << "repeat " << repeat;
  }
}

}  // namespace
}  // namespace orvanta::e2ee::mls
