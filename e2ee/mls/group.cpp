/*
 * Creates, advances and saves one member's view of an MLS group, and makes, stores and checks the
 * key packages used for joining. A Group owns an Impl holding the current epoch state and the
 * secret tree derived from it. advance_to replaces both together and may keep the old secret tree
 * for late messages. encrypt draws message keys from the current tree and refuses to run while a
 * commit is pending. The save and load functions mirror each other field by field, so they must
 * change together.
 */
#include "e2ee/mls/group.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/group_state.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls {
using namespace detail;

// ---- Identities, configurations, lifetimes ---------------------------------

Res<Identity> Identity::generate(Bytes identity) {
  E2EE_TRY_ASSIGN(KeyPair kp, ed25519_generate());
  return Identity{Credential::basic(std::move(identity)), std::move(kp)};
}

// Conversations use the member defaults of GroupConfig, so changing a default there changes them
// too.
GroupConfig GroupConfig::conversation() { return GroupConfig{}; }

GroupConfig GroupConfig::voice() {
  GroupConfig c;
  c.private_handshake = false;
  c.private_only = false;
  // With zero past epochs, advance_to drops the old secret tree, so messages from an earlier epoch
  // can't be opened after the change.
  c.max_past_epochs = 0;
  return c;
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time, so
  // it becomes 0.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

namespace {
// Digits come out lowest first and are inserted at the front: 305 builds "5", "05", "305". Zero is
// handled apart because the loop would leave the string empty.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}
}  // namespace

// User 7, device 2 and time 1000 give "orvanta-dm:7:2:1000". The colons keep user 1, device 23
// apart from user 12, device 3, and the time separates groups made by the same device.
Bytes conversation_group_id(std::uint64_t user, std::uint64_t device, unsigned __int128 unix_nanos) {
  return to_bytes("orvanta-dm:" + std::to_string(user) + ":" + std::to_string(device) + ":" +
                  u128_decimal(unix_nanos));
}

// Depends on the channel alone, so anyone who knows the channel computes the same id, and a group
// created again for it gets that id too.
Bytes voice_group_id(std::uint64_t channel) { return to_bytes("orvanta-voice:" + std::to_string(channel)); }

Res<Bytes> serialize_message(const MlsMessage& m) {
  auto r = serialize_checked(m);
  // Any failure of serialize_checked is reported as TooLarge with a fixed text; its own error is
  // dropped.
  if (!r) return fail(Errc::TooLarge, kTooLargeText);
  return r;
}

Lifetime default_lifetime(std::uint64_t now) {
  // Starts an hour early to tolerate peers whose clocks run behind, and ends 84 days after now.
  // For now = 10000 the range is 6400 to 7267600. Below 3600 the start is held at 0, since the
  // unsigned subtraction would wrap.
  return Lifetime{now >= 3600 ? now - 3600 : 0, now + 7257600};
}

namespace detail {

// Extensions and proposals are not listed here; Group::create adds those its group context
// requires.
Capabilities default_capabilities(std::uint16_t suite) {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {suite};
  c.credentials = {static_cast<std::uint16_t>(CredentialType::Basic)};
  return c;
}

// Returns a reference, so a blank node needs a static empty value to refer to. Otherwise the
// result points into the tree and must not outlive a change to that node.
const Bytes& node_public_key(const RatchetTree& t, NodeIndex n) {
  static const Bytes empty;
  if (t.blank(n)) return empty;
  const Node& node = *t.node(n);
  if (const auto* l = std::get_if<LeafNode>(&node)) return l->encryption_key;
  return std::get<ParentNode>(node).encryption_key;
}

// Checks the leaf against the group's suite first, then against the capabilities the context
// extensions require, which may be absent.
Status check_new_leaf(const LeafNode& leaf, const GroupContext& ctx) {
  E2EE_TRY(validation::leaf_capabilities(leaf, ctx.cipher_suite));
  E2EE_TRY_ASSIGN(auto required, validation::required_capabilities(ctx.extensions));
  return validation::meets_required(leaf, required);
}

}  // namespace detail

// ---- Key packages ---------------------------------------------------------

Res<KeyPackageBundle> create_key_package(const Identity& id, std::uint16_t suite, const Lifetime& lifetime) {
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(suite));
  KeyPackageBundle b;
  // Two separate pairs: the init key serves to open the Welcome, while the encryption key goes
  // into the ratchet tree. check_key_package refuses a package in which they are equal.
  E2EE_TRY_ASSIGN(b.init_key, cs.generate_hpke_key_pair());
  E2EE_TRY_ASSIGN(b.encryption_key, cs.generate_hpke_key_pair());
  KeyPackage& kp = b.key_package;
  kp.cipher_suite = suite;
  kp.init_key = b.init_key.pub;
  kp.leaf_node.encryption_key = b.encryption_key.pub;
  kp.leaf_node.signature_key = id.signer.pub;
  kp.leaf_node.credential = id.credential;
  kp.leaf_node.capabilities = default_capabilities(suite);
  kp.leaf_node.source = LeafNodeSource::KeyPackage;
  kp.leaf_node.lifetime = lifetime;
  // The leaf is signed before the package because the package signature covers the signed leaf. No
  // group is known yet, so the leaf is signed with an empty group id and index 0, and
  // check_key_package verifies with the same values.
  E2EE_TRY(kp.leaf_node.sign(cs, id.signer, {}, 0));
  E2EE_TRY(kp.sign(cs, id.signer));
  return b;
}

namespace {
// Only the private halves are written beside the package; load_bundle takes the public halves from
// the package itself.
Bytes save_bundle(const KeyPackageBundle& b) {
  Writer w;
  w.u16(1);
  w.opaque(serialize(b.key_package));
  w.opaque(b.init_key.priv);
  w.opaque(b.encryption_key.priv);
  return std::move(w).take();
}

}  // namespace

Res<KeyPackageBundle> detail::load_bundle(BytesView in) {
  Reader r(in);
  if (r.u16() != 1) return fail(Errc::Unsupported, "unknown key package entry version");
  Bytes kp = r.opaque();
  KeyPackageBundle b;
  b.init_key.priv = r.opaque();
  b.encryption_key.priv = r.opaque();
  r.expect_end();
  // Reader errors are checked before the package bytes are parsed, so a truncated entry is
  // reported as such.
  if (!r.ok()) return orvanta::unexpected(r.error());
  E2EE_TRY_ASSIGN(b.key_package, deserialize<KeyPackage>(kp));
  b.init_key.pub = b.key_package.init_key;
  b.encryption_key.pub = b.key_package.leaf_node.encryption_key;
  return b;
}


void store_key_package(KeyStore& store, const KeyPackageBundle& b) {
  auto cs = CipherSuite::create(b.key_package.cipher_suite);
  // Without a supported suite no reference can be computed, so nothing is stored.
  if (!cs) return;
  store.put(KeyStore::entry_key("KeyPackage", b.key_package.ref(*cs)), save_bundle(b));
}

// The caller gets only the public package; the private keys stay in the store under the package's
// reference.
Res<KeyPackage> generate_key_package(KeyStore& store, const Identity& id, std::uint16_t suite, std::uint64_t now) {
  E2EE_TRY_ASSIGN(KeyPackageBundle b, create_key_package(id, suite, default_lifetime(now)));
  store_key_package(store, b);
  return b.key_package;
}

std::size_t prune_expired_key_packages(KeyStore& store, std::uint64_t now) {
  static const std::string_view kLabel = "KeyPackage{";
  std::size_t removed = 0;
  // Walks a separate list of entries, so erasing from the store does not disturb the loop.
  auto all = store.entries();
  for (auto& [key, value] : all) {
    if (key.size() >= kLabel.size() && std::equal(kLabel.begin(), kLabel.end(), key.begin())) {
      auto bundle = load_bundle(value);
      // Entries that do not load are left alone. One with not_after equal to now is kept, matching
      // check_key_package, which still accepts it at that second.
      if (bundle && bundle->key_package.leaf_node.lifetime.not_after < now && store.erase(key)) ++removed;
    }
    // The values hold private keys, so every copy is wiped, including those of entries that stay.
    wipe(value);
  }
  return removed;
}

// Passing no time skips only the lifetime check; signatures, key sizes and capabilities are still
// checked.
Status detail::check_key_package(const KeyPackage& kp, std::optional<std::uint64_t> now) {
  if (kp.version != kProtocolVersionMls10) return fail(Errc::Unsupported, "unsupported protocol version");
  auto cs = CipherSuite::create(kp.cipher_suite);
  if (!cs) return fail(Errc::Unsupported, "unsupported cipher suite");
  if (kp.leaf_node.source != LeafNodeSource::KeyPackage)
    return fail(Errc::Protocol, "key package leaf has the wrong source");
  if (!kp.verify(*cs)) return fail(Errc::Authentication, "key package signature does not verify");
  if (!kp.leaf_node.verify(*cs, {}, 0)) return fail(Errc::Authentication, "leaf node signature does not verify");
  if (kp.init_key == kp.leaf_node.encryption_key)
    return fail(Errc::Protocol, "init key equals the encryption key");
  if (kp.init_key.size() != kX25519Size || kp.leaf_node.encryption_key.size() != kX25519Size)
    return fail(Errc::Protocol, "malformed public key");
  E2EE_TRY(validation::leaf_capabilities(kp.leaf_node, kp.cipher_suite));
  const Lifetime& lt = kp.leaf_node.lifetime;
  // Both ends are inclusive: with a range of 100 to 200, times 100 and 200 pass while 99 and 201
  // fail.
  if (now && (*now < lt.not_before || *now > lt.not_after))
    return fail(Errc::Protocol, "key package lifetime has expired");
  return {};
}

Status validate_key_package(const KeyPackage& kp, std::uint64_t now) {
  return check_key_package(kp, now);
}

// Decoding alone proves nothing about the signatures, so the package is returned only once
// validation has passed.
Res<KeyPackage> parse_key_package(BytesView bytes, std::uint64_t now) {
  E2EE_TRY_ASSIGN(KeyPackage kp, deserialize<KeyPackage>(bytes));
  E2EE_TRY(validate_key_package(kp, now));
  return kp;
}

// Adds the MlsMessage envelope, whereas parse_key_package expects a bare KeyPackage, so this
// output is not its input.
Bytes key_package_message(const KeyPackage& kp) {
  MlsMessage m;
  m.body = kp;
  return serialize(m);
}

// ---- Group state ------------------------------------------------------------

namespace {

// The secrets are written without names, so their order is the format and must equal the list in
// load_epoch_secrets.
void save_epoch_secrets(Writer& w, const EpochSecrets& s) {
  for (const Bytes* b : {&s.joiner_secret, &s.welcome_secret, &s.sender_data_secret, &s.encryption_secret,
                         &s.exporter_secret, &s.epoch_authenticator, &s.external_secret, &s.confirmation_key,
                         &s.membership_key, &s.resumption_psk, &s.init_secret})
    w.opaque(*b);
}
void load_epoch_secrets(Reader& r, EpochSecrets& s) {
  for (Bytes* b : {&s.joiner_secret, &s.welcome_secret, &s.sender_data_secret, &s.encryption_secret,
                   &s.exporter_secret, &s.epoch_authenticator, &s.external_secret, &s.confirmation_key,
                   &s.membership_key, &s.resumption_psk, &s.init_secret})
    *b = r.opaque();
}

void save_epoch_state(Writer& w, const EpochState& e) {
  encode(w, e.context);
  w.opaque(e.tree.encode());
  w.opaque(e.interim);
  save_epoch_secrets(w, e.secrets);
  w.u32(static_cast<std::uint32_t>(e.keys.size()));
  for (const auto& [n, kp] : e.keys) {
    w.u32(n);
    w.opaque(kp.priv);
    w.opaque(kp.pub);
  }
}

Res<EpochState> load_epoch_state(Reader& r) {
  EpochState e;
  decode(r, e.context);
  Bytes tree = r.opaque();
  e.interim = r.opaque();
  load_epoch_secrets(r, e.secrets);
  std::uint32_t n = r.u32();
  // Testing r.ok() on each round stops the loop once the input runs out, so a damaged count can't
  // keep it going for billions of rounds.
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    NodeIndex node = r.u32();
    Bytes priv = r.opaque();
    Bytes pub = r.opaque();
    e.keys.insert_or_assign(node, KeyPair(std::move(priv), std::move(pub)));
  }
  if (!r.ok()) return orvanta::unexpected(r.error());
  // The tree was saved as one length-prefixed block, so it is decoded on its own, after the reader
  // is known to be good.
  E2EE_TRY_ASSIGN(e.tree, RatchetTree::decode(tree));
  return e;
}

}  // namespace

// Copies identity and signature key for each occupied leaf. advance_to stores this with a past
// epoch, so late senders can still be looked up after the tree has changed.
std::map<LeafIndex, std::pair<Bytes, Bytes>> detail::member_map(const RatchetTree& t) {
  std::map<LeafIndex, std::pair<Bytes, Bytes>> m;
  for (LeafIndex l : t.occupied_leaves()) {
    const LeafNode* ln = t.leaf(l);
    m.emplace(l, std::make_pair(ln->credential.identity, ln->signature_key));
  }
  return m;
}

void detail::leaf_keys(const RatchetTree& t, KeyViews& sig, KeyViews& enc) {
  for (LeafIndex l : t.occupied_leaves()) {
    sig.add(t.leaf(l)->signature_key);
    enc.add(t.leaf(l)->encryption_key);
  }
}

// Keeps a private key only while its public half is still the one in the tree. If a commit blanks
// node 5 or gives it a new key, the pair held for node 5 is erased.
void detail::prune_keys(EpochState& e) {
  for (auto it = e.keys.begin(); it != e.keys.end();) {
    const Bytes& pub = node_public_key(e.tree, it->first);
    if (pub.empty() || pub != it->second.pub)
      it = e.keys.erase(it);
    else
      ++it;
  }
}


// The tree must already hold all changes of the commit, since its hash is taken here. The
// confirmed transcript hash and the extensions are still those of the old epoch, so whoever needs
// new ones has to set them afterwards.
GroupContext detail::provisional_context(const CipherSuite& cs, const GroupContext& old, const RatchetTree& tree) {
  GroupContext c = old;
  c.epoch = old.epoch + 1;
  c.tree_hash = tree.tree_hash(cs);
  return c;
}

// The special members are defined here, where Impl is complete, because unique_ptr needs that to
// destroy it. A moved-from StagedCommit has no Impl, so its accessors must not be called.
StagedCommit::StagedCommit() : impl_(std::make_unique<Impl>()) {}
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;
bool StagedCommit::removes_self() const { return impl_->removes_self; }
std::uint64_t StagedCommit::new_epoch() const { return impl_->base_epoch + 1; }
const std::vector<LeafIndex>& StagedCommit::removed() const { return impl_->removed; }
const std::vector<LeafIndex>& StagedCommit::added() const { return impl_->added; }

// A default-constructed Group has no Impl until create or load supplies one, and the accessors
// below dereference it unchecked.
Group::Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// References returned here and by context and tree point into the current epoch state, which
// advance_to replaces; copy what must outlast an epoch change.
const Bytes& Group::group_id() const { return impl_->st.context.group_id; }
std::uint64_t Group::epoch() const { return impl_->st.context.epoch; }
LeafIndex Group::own_leaf() const { return impl_->own; }
bool Group::active() const { return impl_->active; }
const GroupContext& Group::context() const { return impl_->st.context; }
const RatchetTree& Group::tree() const { return impl_->st.tree; }
const GroupConfig& Group::config() const { return impl_->config; }
const CipherSuite& Group::suite() const { return impl_->cs; }
bool Group::has_pending_commit() const { return impl_->pending.has_value(); }
// Dropping the pending commit keeps the group in its current epoch and lets encrypt work again.
void Group::clear_pending_commit() { impl_->pending.reset(); }

// Blank leaves are skipped, so positions in the result are not leaf indexes: with leaves 0 and 2
// occupied, the second entry carries index 2.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex l : impl_->st.tree.occupied_leaves()) {
    const LeafNode* ln = impl_->st.tree.leaf(l);
    out.push_back(Member{l, ln->credential.identity, ln->signature_key});
  }
  return out;
}

Bytes Group::epoch_authenticator() const { return impl_->st.secrets.epoch_authenticator; }

Res<Bytes> Group::export_secret(std::string_view label, BytesView context, std::size_t length) const {
  // advance_to clears the exporter secret on removal, so the call is refused rather than deriving
  // from an empty secret.
  if (!impl_->active) return fail(Errc::Protocol, kEvictedText);
  return key_schedule::export_secret(impl_->cs, impl_->st.secrets.exporter_secret, label, context, length);
}

Res<Group> Group::create(const Identity& id, BytesView group_id, const GroupConfig& config, std::uint64_t now,
                         const Extensions& context_extensions) {
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(config.cipher_suite));
  if (id.signer.priv.size() != 32 || id.signer.pub.size() != 32)
    return fail(Errc::InvalidArgument, "signature key pair missing");
  Group g;
  g.impl_ = std::make_unique<Impl>(cs);
  Impl& s = *g.impl_;
  s.config = config;
  s.id = id;
  E2EE_TRY_ASSIGN(KeyPair enc, cs.generate_hpke_key_pair());
  LeafNode leaf;
  leaf.encryption_key = enc.pub;
  leaf.signature_key = id.signer.pub;
  leaf.credential = id.credential;
  leaf.capabilities = default_capabilities(config.cipher_suite);
  E2EE_TRY_ASSIGN(auto required, validation::required_capabilities(context_extensions));
  // The creator is the group's first member, so its own leaf must meet the requirements. A missing
  // credential type is an error, while missing extension and proposal types are added to the leaf
  // unless the protocol defines them itself.
  if (required) {
    for (std::uint16_t t : required->credential_types)
      if (!contains(leaf.capabilities.credentials, t))
        return fail(Errc::Unsupported, "the group requires a credential type this member lacks");
    for (std::uint16_t t : required->extension_types)
      if (!validation::protocol_extension(t) && !contains(leaf.capabilities.extensions, t))
        leaf.capabilities.extensions.push_back(t);
    for (std::uint16_t t : required->proposal_types)
      if (!validation::protocol_proposal(t) && !contains(leaf.capabilities.proposals, t))
        leaf.capabilities.proposals.push_back(t);
  }
  leaf.source = LeafNodeSource::KeyPackage;
  leaf.lifetime = default_lifetime(now);
  // The signature covers the capabilities, so the additions above must be done before this. As in
  // a key package, the leaf is signed with an empty group id and index 0.
  E2EE_TRY(leaf.sign(cs, id.signer, {}, 0));
  s.st.tree = RatchetTree(std::move(leaf));
  // Keys are stored by node index, and the only leaf of a new tree is node 0.
  s.st.keys.emplace(0, std::move(enc));
  s.st.context.cipher_suite = config.cipher_suite;
  s.st.context.group_id = Bytes(group_id.begin(), group_id.end());
  s.st.context.epoch = 0;
  s.st.context.extensions = context_extensions;
  // Must come after the tree is built and before next_epoch, which feeds the whole context into
  // the epoch secrets.
  s.st.context.tree_hash = s.st.tree.tree_hash(cs);
  // Epoch 0: a random init secret, a zero commit secret and an empty
  // confirmed transcript hash; the interim hash follows from the tag.
  E2EE_TRY_ASSIGN(Bytes init, random_bytes(cs.hash_size()));
  E2EE_TRY_ASSIGN(s.st.secrets, key_schedule::next_epoch(cs, init, {}, {}, s.st.context));
  wipe(init);
  Bytes tag = transcript::confirmation_tag(cs, s.st.secrets.confirmation_key, s.st.context.confirmed_transcript_hash);
  s.st.interim = transcript::interim_hash(cs, s.st.context.confirmed_transcript_hash, tag);
  E2EE_TRY_ASSIGN(SecretTree tree, SecretTree::create(cs, s.st.secrets.encryption_secret, s.st.tree.leaf_count(),
                                                      config.ratchet));
  s.secret_tree.emplace(std::move(tree));
  return g;
}

// Moves to the next epoch, keeping the current one's application secrets
// for late messages when configured.
Status Group::Impl::advance_to(EpochState next, bool removed) {
  // Runs before st is replaced, because the context, the sender data secret and the member list
  // must be those of the epoch being left.
  if (config.max_past_epochs > 0 && secret_tree) {
    // The secret tree is moved rather than rebuilt, so keys already used in that epoch stay used.
    // With a limit of 2 and epochs 3 and 4 kept, adding 5 drops 3.
    PastEpoch p(st.context.epoch, st.context, st.secrets.sender_data_secret, std::move(*secret_tree));
    p.members = member_map(st.tree);
    past.push_back(std::move(p));
    while (past.size() > config.max_past_epochs) past.pop_front();
  }
  // An optional whose value was moved out still counts as set, so it is reset explicitly.
  secret_tree.reset();
  // A pending commit and cached proposals apply only to the epoch they were made in, so both go
  // whether or not this member was removed.
  pending.reset();
  proposals.clear();
  if (removed) {
    // The tree and context stay as last seen; no secrets of later epochs.
    active = false;
    st.secrets = EpochSecrets{};
    st.keys.clear();
    return {};
  }
  // Built while next is still intact, since the move below takes away its secrets and tree.
  E2EE_TRY_ASSIGN(SecretTree tree,
                  SecretTree::create(cs, next.secrets.encryption_secret, next.tree.leaf_count(), config.ratchet));
  st = std::move(next);
  secret_tree.emplace(std::move(tree));
  return {};
}

Res<MlsMessage> Group::encrypt(BytesView data, BytesView authenticated_data) {
  Impl& s = *impl_;
  if (!s.active || !s.secret_tree) return fail(Errc::Protocol, kEvictedText);
  // Merging the pending commit changes the epoch, so sending waits until the caller has settled
  // it.
  if (s.pending) return fail(Errc::Protocol, "a commit of this member is pending; merge or discard it first");
  FramedContent fc;
  fc.group_id = s.st.context.group_id;
  fc.epoch = s.st.context.epoch;
  fc.sender = Sender::member(s.own);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = ApplicationData{Bytes(data.begin(), data.end())};
  E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                  framing::sign(s.cs, WireFormat::PrivateMessage, std::move(fc), s.id.signer, s.st.context));
  // This draws the next key of the member's application ratchet, so the group should be stored
  // again afterwards: a state saved earlier would hand out the same generation once more. The
  // empty second option asks for a random reuse guard.
  E2EE_TRY_ASSIGN(PrivateMessage pm, framing::protect_private(s.cs, ac, *s.secret_tree, s.st.secrets.sender_data_secret,
                                                              framing::PrivateOptions{s.config.padding, {}}));
  MlsMessage m;
  m.body = std::move(pm);
  return m;
}

// ---- Saved form -------------------------------------------------------------

namespace {
// Raise this when the layout changes; load refuses any other number.
constexpr std::uint16_t kGroupStateVersion = 1;

// Field order and widths must match load_config, as nothing in the output marks the fields.
void save_config(Writer& w, const GroupConfig& c) {
  w.u16(c.cipher_suite);
  w.u8(c.private_handshake);
  w.u8(c.private_only);
  w.u32(static_cast<std::uint32_t>(c.padding));
  w.u32(c.max_past_epochs);
  w.u8(c.ratchet_tree_extension);
  w.u8(c.keep_proposals);
  w.u32(c.ratchet.out_of_order_tolerance);
  w.u32(c.ratchet.max_forward_distance);
}
GroupConfig load_config(Reader& r) {
  GroupConfig c;
  c.cipher_suite = r.u16();
  c.private_handshake = r.u8() != 0;
  c.private_only = r.u8() != 0;
  c.padding = r.u32();
  c.max_past_epochs = r.u32();
  c.ratchet_tree_extension = r.u8() != 0;
  c.keep_proposals = r.u8() != 0;
  c.ratchet.out_of_order_tolerance = r.u32();
  c.ratchet.max_forward_distance = r.u32();
  return c;
}
}  // namespace

// The result holds the signing key, the node keys and the epoch secrets unencrypted, so callers
// must guard it and wipe it after use.
Bytes Group::save() const {
  const Impl& s = *impl_;
  Writer w;
  w.raw(to_bytes("OVG"));
  w.u16(kGroupStateVersion);
  save_config(w, s.config);
  encode(w, s.id.credential);
  w.opaque(s.id.signer.priv);
  w.opaque(s.id.signer.pub);
  w.u32(s.own);
  w.u8(s.active);
  save_epoch_state(w, s.st);
  // The flag is needed because a removed member has no secret tree.
  w.optional_flag(s.secret_tree.has_value());
  if (s.secret_tree) s.secret_tree->save(w);
  w.u32(static_cast<std::uint32_t>(s.past.size()));
  for (const auto& p : s.past) {
    w.u64(p.epoch);
    encode(w, p.context);
    w.opaque(p.sender_data_secret);
    p.tree.save(w);
    w.u32(static_cast<std::uint32_t>(p.members.size()));
    for (const auto& [l, m] : p.members) {
      w.u32(l);
      w.opaque(m.first);
      w.opaque(m.second);
    }
  }
  // A pending commit is stored as its base epoch and the complete next state, so it can still be
  // merged after a restart.
  w.optional_flag(s.pending.has_value());
  if (s.pending) {
    w.u64(s.pending->base_epoch);
    save_epoch_state(w, s.pending->next);
  }
  w.u32(static_cast<std::uint32_t>(s.proposals.size()));
  for (const auto& c : s.proposals) {
    w.opaque(c.ref);
    encode(w, c.proposal);
    w.u32(c.sender);
  }
  return std::move(w).take();
}

Res<Group> Group::load(BytesView in) {
  Reader r(in);
  if (r.raw(3) != to_bytes("OVG")) return fail(Errc::Decode, "not a saved group state");
  if (r.u16() != kGroupStateVersion) return fail(Errc::Unsupported, "unknown saved group state version");
  // The configuration is read first because its suite is needed to build Impl, and its ratchet
  // limits to load the secret trees.
  GroupConfig config = load_config(r);
  if (!r.ok()) return orvanta::unexpected(r.error());
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(config.cipher_suite));
  Group g;
  g.impl_ = std::make_unique<Impl>(cs);
  Impl& s = *g.impl_;
  s.config = config;
  decode(r, s.id.credential);
  s.id.signer.priv = r.opaque();
  s.id.signer.pub = r.opaque();
  s.own = r.u32();
  s.active = r.u8() != 0;
  E2EE_TRY_ASSIGN(s.st, load_epoch_state(r));
  if (r.optional_flag()) {
    E2EE_TRY_ASSIGN(SecretTree t, SecretTree::load(cs, r, config.ratchet));
    s.secret_tree.emplace(std::move(t));
  }
  std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint64_t epoch = r.u64();
    GroupContext ctx;
    decode(r, ctx);
    Bytes sds = r.opaque();
    E2EE_TRY_ASSIGN(SecretTree t, SecretTree::load(cs, r, config.ratchet));
    PastEpoch p(epoch, std::move(ctx), std::move(sds), std::move(t));
    std::uint32_t m = r.u32();
    for (std::uint32_t k = 0; k < m && r.ok(); ++k) {
      LeafIndex l = r.u32();
      Bytes identity = r.opaque();
      Bytes key = r.opaque();
      // If a leaf appears twice in damaged input, the later entry wins.
      p.members.insert_or_assign(l, std::make_pair(std::move(identity), std::move(key)));
    }
    s.past.push_back(std::move(p));
  }
  if (r.optional_flag()) {
    Impl::Pending p;
    p.base_epoch = r.u64();
    E2EE_TRY_ASSIGN(p.next, load_epoch_state(r));
    s.pending = std::move(p);
  }
  std::uint32_t np = r.u32();
  for (std::uint32_t i = 0; i < np && r.ok(); ++i) {
    Impl::Cached c;
    c.ref = r.opaque();
    decode(r, c.proposal);
    c.sender = r.u32();
    s.proposals.push_back(std::move(c));
  }
  // Leftover bytes count as an error, so input that is longer than the format is refused.
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  // An active group needs a secret tree to encrypt and an occupied leaf of its own. A removed
  // member may lack both, so the test is limited to active groups.
  if (s.active && (!s.secret_tree || !s.st.tree.leaf(s.own))) return fail(Errc::Decode, "inconsistent saved group state");
  return g;
}

// The entry key comes from the group id alone, so saves from successive epochs go under the same
// key, the one load_from looks up.
Status Group::store(KeyStore& ks) const {
  ks.put(KeyStore::entry_key("MlsGroup", group_id()), save());
  return {};
}

Res<Group> Group::load_from(const KeyStore& ks, BytesView group_id) {
  auto v = ks.get(KeyStore::entry_key("MlsGroup", group_id));
  if (!v) return fail(Errc::InvalidArgument, "group not found");
  auto g = load(*v);
  // The buffer holds private keys and is wiped whether or not loading succeeded; the loaded group
  // has its own copies.
  wipe(*v);
  return g;
}

}  // namespace orvanta::e2ee::mls
