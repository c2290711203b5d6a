#include "e2ee/mls/group.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/treekem.hpp"
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls {

namespace tm = tree_math;

// ---- Identities, configurations, lifetimes ---------------------------------

Res<Identity> Identity::generate(Bytes identity) {
  E2EE_TRY_ASSIGN(KeyPair kp, ed25519_generate());
  return Identity{Credential::basic(std::move(identity)), std::move(kp)};
}

GroupConfig GroupConfig::conversation() { return GroupConfig{}; }

GroupConfig GroupConfig::voice() {
  GroupConfig c;
  c.private_handshake = false;
  c.private_only = false;
  c.max_past_epochs = 0;
  return c;
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

namespace {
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

Bytes conversation_group_id(std::uint64_t user, std::uint64_t device, unsigned __int128 unix_nanos) {
  return to_bytes("orvanta-dm:" + std::to_string(user) + ":" + std::to_string(device) + ":" +
                  u128_decimal(unix_nanos));
}

Bytes voice_group_id(std::uint64_t channel) { return to_bytes("orvanta-voice:" + std::to_string(channel)); }

Res<Bytes> serialize_message(const MlsMessage& m) {
  auto r = serialize_checked(m);
  if (!r) return fail(Errc::TooLarge, kTooLargeText);
  return r;
}

Lifetime default_lifetime(std::uint64_t now) {
  return Lifetime{now >= 3600 ? now - 3600 : 0, now + 7257600};
}

namespace {

Capabilities default_capabilities(std::uint16_t suite) {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {suite};
  c.credentials = {static_cast<std::uint16_t>(CredentialType::Basic)};
  return c;
}

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

const Bytes& node_public_key(const RatchetTree& t, NodeIndex n) {
  static const Bytes empty;
  if (t.blank(n)) return empty;
  const Node& node = *t.node(n);
  if (const auto* l = std::get_if<LeafNode>(&node)) return l->encryption_key;
  return std::get<ParentNode>(node).encryption_key;
}

Status check_leaf_capabilities(const LeafNode& leaf, std::uint16_t suite) {
  if (!contains(leaf.capabilities.versions, kProtocolVersionMls10))
    return fail(Errc::Protocol, "leaf does not support protocol version 1.0");
  if (!contains(leaf.capabilities.cipher_suites, suite))
    return fail(Errc::Protocol, "leaf does not support the cipher suite");
  if (!contains(leaf.capabilities.credentials, static_cast<std::uint16_t>(leaf.credential.type)))
    return fail(Errc::Protocol, "leaf does not support its own credential type");
  if (leaf.credential.type != CredentialType::Basic) return fail(Errc::Unsupported, "only basic credentials");
  return {};
}

}  // namespace

// ---- Key packages ---------------------------------------------------------

Res<KeyPackageBundle> create_key_package(const Identity& id, std::uint16_t suite, const Lifetime& lifetime) {
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(suite));
  KeyPackageBundle b;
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
  E2EE_TRY(kp.leaf_node.sign(cs, id.signer.priv, {}, 0));
  E2EE_TRY(kp.sign(cs, id.signer.priv));
  return b;
}

namespace {
Bytes save_bundle(const KeyPackageBundle& b) {
  Writer w;
  w.u16(1);
  w.opaque(serialize(b.key_package));
  w.opaque(b.init_key.priv);
  w.opaque(b.encryption_key.priv);
  return std::move(w).take();
}

Res<KeyPackageBundle> load_bundle(BytesView in) {
  Reader r(in);
  if (r.u16() != 1) return fail(Errc::Unsupported, "unknown key package entry version");
  Bytes kp = r.opaque();
  KeyPackageBundle b;
  b.init_key.priv = r.opaque();
  b.encryption_key.priv = r.opaque();
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  E2EE_TRY_ASSIGN(b.key_package, deserialize<KeyPackage>(kp));
  b.init_key.pub = b.key_package.init_key;
  b.encryption_key.pub = b.key_package.leaf_node.encryption_key;
  return b;
}
}  // namespace

void store_key_package(KeyStore& store, const KeyPackageBundle& b) {
  auto cs = CipherSuite::create(b.key_package.cipher_suite);
  if (!cs) return;
  store.put(KeyStore::entry_key("KeyPackage", b.key_package.ref(*cs)), save_bundle(b));
}

Res<KeyPackage> generate_key_package(KeyStore& store, const Identity& id, std::uint16_t suite, std::uint64_t now) {
  E2EE_TRY_ASSIGN(KeyPackageBundle b, create_key_package(id, suite, default_lifetime(now)));
  store_key_package(store, b);
  return b.key_package;
}

Status validate_key_package(const KeyPackage& kp, std::uint64_t now) {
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
  E2EE_TRY(check_leaf_capabilities(kp.leaf_node, kp.cipher_suite));
  const Lifetime& lt = kp.leaf_node.lifetime;
  if (now < lt.not_before || now > lt.not_after) return fail(Errc::Protocol, "key package lifetime has expired");
  return {};
}

Res<KeyPackage> parse_key_package(BytesView bytes, std::uint64_t now) {
  E2EE_TRY_ASSIGN(KeyPackage kp, deserialize<KeyPackage>(bytes));
  E2EE_TRY(validate_key_package(kp, now));
  return kp;
}

Bytes key_package_message(const KeyPackage& kp) {
  MlsMessage m;
  m.body = kp;
  return serialize(m);
}

// ---- Group state ------------------------------------------------------------

namespace {

struct EpochState {
  GroupContext context;
  RatchetTree tree;
  Bytes interim;
  EpochSecrets secrets;
  // Private keys of the tree nodes this member holds, with their public keys.
  std::map<NodeIndex, KeyPair> keys;
};

struct PastEpoch {
  std::uint64_t epoch = 0;
  GroupContext context;
  Bytes sender_data_secret;
  SecretTree tree;
  std::map<LeafIndex, std::pair<Bytes, Bytes>> members;  // identity, signature key
  ~PastEpoch() { wipe(sender_data_secret); }
  PastEpoch(PastEpoch&&) noexcept = default;
  PastEpoch& operator=(PastEpoch&&) noexcept = default;
  PastEpoch(std::uint64_t e, GroupContext c, Bytes s, SecretTree t)
      : epoch(e), context(std::move(c)), sender_data_secret(std::move(s)), tree(std::move(t)) {}
};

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
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    NodeIndex node = r.u32();
    Bytes priv = r.opaque();
    Bytes pub = r.opaque();
    e.keys.insert_or_assign(node, KeyPair(std::move(priv), std::move(pub)));
  }
  if (!r.ok()) return orvanta::unexpected(r.error());
  E2EE_TRY_ASSIGN(e.tree, RatchetTree::decode(tree));
  return e;
}

std::map<LeafIndex, std::pair<Bytes, Bytes>> member_map(const RatchetTree& t) {
  std::map<LeafIndex, std::pair<Bytes, Bytes>> m;
  for (LeafIndex l : t.occupied_leaves()) {
    const LeafNode* ln = t.leaf(l);
    m.emplace(l, std::make_pair(ln->credential.identity, ln->signature_key));
  }
  return m;
}

// Drops keys whose node was blanked or replaced.
void prune_keys(EpochState& e) {
  for (auto it = e.keys.begin(); it != e.keys.end();) {
    const Bytes& pub = node_public_key(e.tree, it->first);
    if (pub.empty() || pub != it->second.pub)
      it = e.keys.erase(it);
    else
      ++it;
  }
}


// The GroupContext of the next epoch before its transcript hash is known.
GroupContext provisional_context(const CipherSuite& cs, const GroupContext& old, const RatchetTree& tree) {
  GroupContext c = old;
  c.epoch = old.epoch + 1;
  c.tree_hash = tree.tree_hash(cs);
  return c;
}

}  // namespace

struct Group::Impl {
  explicit Impl(CipherSuite c) : cs(std::move(c)) {}
  CipherSuite cs;
  GroupConfig config;
  Identity id;
  LeafIndex own = 0;
  bool active = true;
  EpochState st;
  std::optional<SecretTree> secret_tree;
  std::deque<PastEpoch> past;

  struct Pending {
    EpochState next;
    std::uint64_t base_epoch = 0;
  };
  std::optional<Pending> pending;

  // Proposals of the current epoch received on their own, by reference.
  struct Cached {
    Bytes ref;
    Proposal proposal;
    LeafIndex sender = 0;
  };
  std::vector<Cached> proposals;

  Status advance_to(EpochState next, bool removed);
  Res<StagedCommit> stage(const AuthenticatedContent& ac);
  Res<Processed> accept_proposal(const AuthenticatedContent& ac);
};

struct StagedCommit::Impl {
  EpochState next;
  Bytes group_id;
  std::uint64_t base_epoch = 0;
  bool removes_self = false;
  std::vector<LeafIndex> removed, added;
};

StagedCommit::StagedCommit() : impl_(std::make_unique<Impl>()) {}
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;
bool StagedCommit::removes_self() const { return impl_->removes_self; }
std::uint64_t StagedCommit::new_epoch() const { return impl_->base_epoch + 1; }
const std::vector<LeafIndex>& StagedCommit::removed() const { return impl_->removed; }
const std::vector<LeafIndex>& StagedCommit::added() const { return impl_->added; }

Group::Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

const Bytes& Group::group_id() const { return impl_->st.context.group_id; }
std::uint64_t Group::epoch() const { return impl_->st.context.epoch; }
LeafIndex Group::own_leaf() const { return impl_->own; }
bool Group::active() const { return impl_->active; }
const GroupContext& Group::context() const { return impl_->st.context; }
const RatchetTree& Group::tree() const { return impl_->st.tree; }
const GroupConfig& Group::config() const { return impl_->config; }
const CipherSuite& Group::suite() const { return impl_->cs; }
bool Group::has_pending_commit() const { return impl_->pending.has_value(); }
void Group::clear_pending_commit() { impl_->pending.reset(); }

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
  if (!impl_->active) return fail(Errc::Protocol, kEvictedText);
  return key_schedule::export_secret(impl_->cs, impl_->st.secrets.exporter_secret, label, context, length);
}

Res<Group> Group::create(const Identity& id, BytesView group_id, const GroupConfig& config, std::uint64_t now) {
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
  leaf.source = LeafNodeSource::KeyPackage;
  leaf.lifetime = default_lifetime(now);
  E2EE_TRY(leaf.sign(cs, id.signer.priv, {}, 0));
  s.st.tree = RatchetTree(std::move(leaf));
  s.st.keys.emplace(0, std::move(enc));
  s.st.context.cipher_suite = config.cipher_suite;
  s.st.context.group_id = Bytes(group_id.begin(), group_id.end());
  s.st.context.epoch = 0;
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
  if (config.max_past_epochs > 0 && secret_tree) {
    PastEpoch p(st.context.epoch, st.context, st.secrets.sender_data_secret, std::move(*secret_tree));
    p.members = member_map(st.tree);
    past.push_back(std::move(p));
    while (past.size() > config.max_past_epochs) past.pop_front();
  }
  secret_tree.reset();
  pending.reset();
  proposals.clear();
  if (removed) {
    // The tree and context stay as last seen; no secrets of later epochs.
    active = false;
    st.secrets = EpochSecrets{};
    st.keys.clear();
    return {};
  }
  E2EE_TRY_ASSIGN(SecretTree tree,
                  SecretTree::create(cs, next.secrets.encryption_secret, next.tree.leaf_count(), config.ratchet));
  st = std::move(next);
  secret_tree.emplace(std::move(tree));
  return {};
}

Res<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes,
                                BytesView authenticated_data) {
  Impl& s = *impl_;
  const CipherSuite& cs = s.cs;
  if (!s.active) return fail(Errc::Protocol, kEvictedText);
  if (s.pending) return fail(Errc::Protocol, "a commit of this member is pending; merge or discard it first");

  EpochState next;
  next.context = s.st.context;
  next.tree = s.st.tree;
  std::set<LeafIndex> removed_set;
  Commit commit;
  for (LeafIndex r : removes) {
    if (r == s.own) return fail(Errc::InvalidArgument, "a commit cannot remove its own sender");
    if (!next.tree.leaf(r)) return fail(Errc::InvalidArgument, "removal of an empty leaf");
    if (!removed_set.insert(r).second) return fail(Errc::InvalidArgument, "leaf removed twice");
    E2EE_TRY(next.tree.remove_leaf(r));
    commit.proposals.emplace_back(Proposal(RemoveProposal{r}));
  }
  std::vector<LeafIndex> added;
  std::set<NodeIndex> added_nodes;
  std::set<Bytes> sig_keys, enc_keys;
  for (LeafIndex l : next.tree.occupied_leaves()) {
    sig_keys.insert(next.tree.leaf(l)->signature_key);
    enc_keys.insert(next.tree.leaf(l)->encryption_key);
  }
  for (const KeyPackage& kp : adds) {
    E2EE_TRY(validate_key_package(kp));
    if (kp.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
    if (!sig_keys.insert(kp.leaf_node.signature_key).second ||
        !enc_keys.insert(kp.leaf_node.encryption_key).second)
      return fail(Errc::Protocol, "key package duplicates a member's key");
    LeafIndex l = next.tree.add_leaf(kp.leaf_node);
    added.push_back(l);
    added_nodes.insert(tm::leaf_to_node(l));
    commit.proposals.emplace_back(Proposal(AddProposal{kp}));
  }

  // The update path: a new leaf key and fresh keys along the filtered
  // direct path, derived from one chain of path secrets.
  E2EE_TRY_ASSIGN(treekem::NewPath np, treekem::generate(cs, next.tree, s.own, *next.tree.leaf(s.own),
                                                         s.id.signer.priv, next.context.group_id));
  GroupContext provisional = provisional_context(cs, s.st.context, next.tree);
  E2EE_TRY_ASSIGN(UpdatePath path,
                  treekem::encrypt(cs, next.tree, s.own, np, serialize(provisional), added_nodes));
  commit.path = std::move(path);

  const WireFormat wf = s.config.private_handshake ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  FramedContent fc;
  fc.group_id = s.st.context.group_id;
  fc.epoch = s.st.context.epoch;
  fc.sender = Sender::member(s.own);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = std::move(commit);
  E2EE_TRY_ASSIGN(AuthenticatedContent ac, framing::sign(cs, wf, std::move(fc), s.id.signer.priv, s.st.context));

  next.context = provisional;
  next.context.confirmed_transcript_hash =
      transcript::confirmed_hash(cs, s.st.interim, wf, ac.content, ac.auth.signature);
  E2EE_TRY_ASSIGN(next.secrets, key_schedule::next_epoch(cs, s.st.secrets.init_secret, np.commit_secret, {},
                                                         next.context));
  ac.auth.confirmation_tag =
      transcript::confirmation_tag(cs, next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  next.interim = transcript::interim_hash(cs, next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  next.keys = std::move(np.keys);

  CommitOutput out;
  if (wf == WireFormat::PrivateMessage) {
    E2EE_TRY_ASSIGN(PrivateMessage pm, framing::protect_private(cs, ac, *s.secret_tree, s.st.secrets.sender_data_secret,
                                                                framing::PrivateOptions{s.config.padding, {}}));
    out.commit.body = std::move(pm);
  } else {
    E2EE_TRY_ASSIGN(PublicMessage pm, framing::protect_public(cs, ac, s.st.secrets.membership_key, s.st.context));
    out.commit.body = std::move(pm);
  }

  GroupInfo& info = out.group_info;
  info.group_context = next.context;
  if (s.config.ratchet_tree_extension) info.extensions.push_back(Extension{kExtRatchetTree, next.tree.encode()});
  info.confirmation_tag = ac.auth.confirmation_tag;
  info.signer = s.own;
  E2EE_TRY(welcome::sign_group_info(cs, info, s.id.signer.priv));
  if (!added.empty()) {
    std::vector<welcome::NewMember> members;
    for (std::size_t k = 0; k < added.size(); ++k) {
      welcome::NewMember nm;
      nm.key_package = adds[k];
      nm.secrets.joiner_secret = next.secrets.joiner_secret;
      const NodeIndex n = tm::leaf_to_node(added[k]);
      for (std::size_t i = 0; i < np.fdp.size(); ++i)
        if (tm::in_subtree(n, np.fdp[i])) {
          nm.secrets.path_secret = np.path_secrets[i];
          break;
        }
      members.push_back(std::move(nm));
    }
    E2EE_TRY_ASSIGN(Welcome w, welcome::seal(cs, info, next.secrets.joiner_secret, {}, members));
    for (auto& m : members)
      if (m.secrets.path_secret) wipe(*m.secrets.path_secret);
    MlsMessage wm;
    wm.body = std::move(w);
    out.welcome = std::move(wm);
  }
  s.pending = Impl::Pending{std::move(next), s.st.context.epoch};
  return out;
}

Res<CommitOutput> Group::add_members(const std::vector<KeyPackage>& key_packages) {
  if (key_packages.empty()) return fail(Errc::InvalidArgument, "An empty list of KeyPackages was provided.");
  return commit(key_packages, {});
}

Status Group::merge_pending_commit() {
  Impl& s = *impl_;
  if (!s.pending) return fail(Errc::InvalidArgument, "no pending commit");
  if (s.pending->base_epoch != s.st.context.epoch) {
    s.pending.reset();
    return fail(Errc::Protocol, "pending commit belongs to another epoch");
  }
  EpochState next = std::move(s.pending->next);
  return s.advance_to(std::move(next), false);
}

Res<MlsMessage> Group::encrypt(BytesView data, BytesView authenticated_data) {
  Impl& s = *impl_;
  if (!s.active || !s.secret_tree) return fail(Errc::Protocol, kEvictedText);
  if (s.pending) return fail(Errc::Protocol, "a commit of this member is pending; merge or discard it first");
  FramedContent fc;
  fc.group_id = s.st.context.group_id;
  fc.epoch = s.st.context.epoch;
  fc.sender = Sender::member(s.own);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = ApplicationData{Bytes(data.begin(), data.end())};
  E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                  framing::sign(s.cs, WireFormat::PrivateMessage, std::move(fc), s.id.signer.priv, s.st.context));
  E2EE_TRY_ASSIGN(PrivateMessage pm, framing::protect_private(s.cs, ac, *s.secret_tree, s.st.secrets.sender_data_secret,
                                                              framing::PrivateOptions{s.config.padding, {}}));
  MlsMessage m;
  m.body = std::move(pm);
  return m;
}

Res<Processed> Group::process(BytesView message_bytes) {
  E2EE_TRY_ASSIGN(MlsMessage m, deserialize<MlsMessage>(message_bytes));
  return process(m);
}

Res<Processed> Group::process(const MlsMessage& message) {
  Impl& s = *impl_;
  const CipherSuite& cs = s.cs;
  if (message.version != kProtocolVersionMls10) return fail(Errc::Unsupported, "unsupported protocol version");
  if (const auto* pm = std::get_if<PrivateMessage>(&message.body)) {
    if (pm->group_id != s.st.context.group_id) return fail(Errc::Protocol, "message for another group");
    if (s.active && pm->epoch == s.st.context.epoch && s.secret_tree) {
      // Work on a copy of the ratchets: a message that fails at any later
      // check must not consume keys or advance ratchets.
      SecretTree work = *s.secret_tree;
      E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                      framing::unprotect_private(cs, *pm, work, s.st.secrets.sender_data_secret));
      const LeafIndex sender = ac.content.sender.index;
      const LeafNode* ln = s.st.tree.leaf(sender);
      if (!ln) return fail(Errc::Protocol, "message from an empty leaf");
      if (!framing::verify_signature(cs, ac, ln->signature_key, s.st.context))
        return fail(Errc::Authentication, "message signature does not verify");
      if (sender == s.own) return fail(Errc::Protocol, "message claims to come from this member");
      if (const auto* app = std::get_if<ApplicationData>(&ac.content.content)) {
        *s.secret_tree = std::move(work);
        return Processed(ApplicationMessage{app->data, ac.content.authenticated_data, sender,
                                            ln->credential.identity, pm->epoch});
      }
      if (std::holds_alternative<Proposal>(ac.content.content)) {
        E2EE_TRY_ASSIGN(Processed received, s.accept_proposal(ac));
        *s.secret_tree = std::move(work);
        return received;
      }
      E2EE_TRY_ASSIGN(StagedCommit staged, s.stage(ac));
      *s.secret_tree = std::move(work);
      return Processed(std::move(staged));
    }
    for (auto& p : s.past) {
      if (p.epoch != pm->epoch) continue;
      if (pm->content_type != ContentType::Application)
        return fail(Errc::Protocol, "handshake message from a past epoch");
      SecretTree work = p.tree;
      E2EE_TRY_ASSIGN(AuthenticatedContent ac, framing::unprotect_private(cs, *pm, work, p.sender_data_secret));
      auto it = p.members.find(ac.content.sender.index);
      if (it == p.members.end()) return fail(Errc::Protocol, "message from an empty leaf");
      if (!framing::verify_signature(cs, ac, it->second.second, p.context))
        return fail(Errc::Authentication, "message signature does not verify");
      p.tree = std::move(work);
      const auto& app = std::get<ApplicationData>(ac.content.content);
      return Processed(ApplicationMessage{app.data, ac.content.authenticated_data, ac.content.sender.index,
                                          it->second.first, pm->epoch});
    }
    if (!s.active) return fail(Errc::Protocol, kEvictedText);
    return fail(Errc::Protocol, "message from an epoch whose secrets are not kept");
  }
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (s.config.private_only) return fail(Errc::Protocol, "public messages are not accepted");
    if (!s.active) return fail(Errc::Protocol, kEvictedText);
    const FramedContent& fc = pub->content;
    if (fc.group_id != s.st.context.group_id) return fail(Errc::Protocol, "message for another group");
    if (fc.epoch != s.st.context.epoch) return fail(Errc::Protocol, "message from another epoch");
    if (fc.sender.type != SenderType::Member) return fail(Errc::Unsupported, "only member senders are supported");
    const LeafNode* ln = s.st.tree.leaf(fc.sender.index);
    if (!ln) return fail(Errc::Protocol, "message from an empty leaf");
    E2EE_TRY_ASSIGN(AuthenticatedContent ac,
                    framing::unprotect_public(cs, *pub, s.st.secrets.membership_key, s.st.context));
    if (!framing::verify_signature(cs, ac, ln->signature_key, s.st.context))
      return fail(Errc::Authentication, "message signature does not verify");
    if (fc.sender.index == s.own) return fail(Errc::Protocol, "message claims to come from this member");
    if (std::holds_alternative<Proposal>(ac.content.content)) return s.accept_proposal(ac);
    E2EE_TRY_ASSIGN(StagedCommit staged, s.stage(ac));
    return Processed(std::move(staged));
  }
  return fail(Errc::Protocol, kWrongWireFormatText);
}

namespace {
std::string proposal_type_name(ProposalType t) {
  switch (t) {
    case ProposalType::Add: return "add";
    case ProposalType::Update: return "update";
    case ProposalType::Remove: return "remove";
    case ProposalType::Psk: return "pre-shared key";
    case ProposalType::ReInit: return "reinit";
    case ProposalType::ExternalInit: return "external init";
    case ProposalType::GroupContextExtensions: return "group context extensions";
  }
  return "unknown";
}
}  // namespace

Res<Processed> Group::Impl::accept_proposal(const AuthenticatedContent& ac) {
  const Proposal& p = std::get<Proposal>(ac.content.content);
  const LeafIndex sender = ac.content.sender.index;
  const ProposalType type = proposal_type(p);
  if (type != ProposalType::Add && type != ProposalType::Remove && type != ProposalType::Update)
    return fail(Errc::Unsupported, proposal_type_name(type) + " proposals are not supported");
  if (const auto* a = std::get_if<AddProposal>(&p)) {
    E2EE_TRY(validate_key_package(a->key_package));
    if (a->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
  } else if (const auto* r = std::get_if<RemoveProposal>(&p)) {
    if (!st.tree.leaf(r->removed)) return fail(Errc::Protocol, "removal of an empty leaf");
  } else {
    const LeafNode& leaf = std::get<UpdateProposal>(p).leaf_node;
    if (leaf.source != LeafNodeSource::Update) return fail(Errc::Protocol, "update leaf has the wrong source");
    if (!leaf.verify(cs, st.context.group_id, sender))
      return fail(Errc::Authentication, "update leaf signature does not verify");
    E2EE_TRY(check_leaf_capabilities(leaf, cs.id()));
  }
  if (config.keep_proposals) {
    Bytes ref = cs.ref_hash("MLS 1.0 Proposal Reference", serialize(ac));
    proposals.push_back(Cached{std::move(ref), p, sender});
  }
  return Processed(ReceivedProposal{type, sender});
}

Res<StagedCommit> Group::Impl::stage(const AuthenticatedContent& ac) {
  const Commit& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = ac.content.sender.index;
  if (committer == own) return fail(Errc::Protocol, "own commit cannot be processed; merge the pending commit");

  StagedCommit staged;
  StagedCommit::Impl& out = *staged.impl_;
  out.group_id = st.context.group_id;
  out.base_epoch = st.context.epoch;
  EpochState next;
  next.context = st.context;
  next.tree = st.tree;
  next.keys = st.keys;

  std::vector<const KeyPackage*> adds;
  std::set<LeafIndex> removed_set;
  std::vector<std::pair<LeafIndex, const LeafNode*>> updates;
  std::set<Bytes> refs_used;
  for (const auto& por : commit.proposals) {
    const Proposal* p = nullptr;
    LeafIndex proposer = committer;
    if (const auto* ref = std::get_if<ProposalRef>(&por)) {
      if (!refs_used.insert(ref->value).second) return fail(Errc::Protocol, "proposal referenced twice");
      auto it = std::find_if(proposals.begin(), proposals.end(), [&](const Cached& c) { return c.ref == ref->value; });
      if (it == proposals.end()) return fail(Errc::Protocol, "commit refers to an unknown proposal");
      p = &it->proposal;
      proposer = it->sender;
    } else {
      p = &std::get<Proposal>(por);
    }
    if (const auto* u = std::get_if<UpdateProposal>(p)) {
      if (!std::holds_alternative<ProposalRef>(por))
        return fail(Errc::Protocol, "update proposals cannot travel inside a commit");
      if (proposer == committer) return fail(Errc::Protocol, "a commit cannot carry its sender's own update");
      for (const auto& up : updates)
        if (up.first == proposer) return fail(Errc::Protocol, "two updates for one leaf");
      updates.emplace_back(proposer, &u->leaf_node);
      continue;
    }
    if (const auto* a = std::get_if<AddProposal>(p)) {
      E2EE_TRY(validate_key_package(a->key_package));
      if (a->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
      adds.push_back(&a->key_package);
    } else if (const auto* r = std::get_if<RemoveProposal>(p)) {
      if (!st.tree.leaf(r->removed)) return fail(Errc::Protocol, "removal of an empty leaf");
      if (r->removed == committer) return fail(Errc::Protocol, "a commit cannot remove its own sender");
      if (!removed_set.insert(r->removed).second) return fail(Errc::Protocol, "leaf removed twice");
      out.removed.push_back(r->removed);
    } else {
      return fail(Errc::Unsupported, proposal_type_name(proposal_type(*p)) + " proposals are not supported");
    }
  }
  if ((commit.proposals.empty() || !removed_set.empty() || !updates.empty()) && !commit.path)
    return fail(Errc::Protocol, "commit lacks the required update path");
  for (const auto& [l, leaf] : updates) {
    if (removed_set.count(l)) return fail(Errc::Protocol, "update and removal of the same leaf");
    E2EE_TRY(next.tree.update_leaf(l, *leaf));
  }

  for (LeafIndex r : out.removed) E2EE_TRY(next.tree.remove_leaf(r));
  std::set<Bytes> sig_keys, enc_keys;
  for (LeafIndex l : next.tree.occupied_leaves()) {
    sig_keys.insert(next.tree.leaf(l)->signature_key);
    enc_keys.insert(next.tree.leaf(l)->encryption_key);
  }
  std::set<NodeIndex> added_nodes;
  for (const KeyPackage* kp : adds) {
    if (!sig_keys.insert(kp->leaf_node.signature_key).second || !enc_keys.insert(kp->leaf_node.encryption_key).second)
      return fail(Errc::Protocol, "added key package duplicates a member's key");
    LeafIndex l = next.tree.add_leaf(kp->leaf_node);
    out.added.push_back(l);
    added_nodes.insert(tm::leaf_to_node(l));
  }
  out.removes_self = removed_set.count(own) > 0;

  Bytes commit_secret;
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    E2EE_TRY(check_leaf_capabilities(leaf, cs.id()));
    if (leaf.signature_key != st.tree.leaf(committer)->signature_key && !sig_keys.insert(leaf.signature_key).second)
      return fail(Errc::Protocol, "path leaf duplicates a member's key");
    if (!enc_keys.insert(leaf.encryption_key).second) return fail(Errc::Protocol, "path leaf reuses an encryption key");
    E2EE_TRY(treekem::merge(cs, next.tree, committer, *commit.path, st.context.group_id));
    next.context = provisional_context(cs, st.context, next.tree);
    if (!out.removes_self) {
      E2EE_TRY_ASSIGN(treekem::Decrypted d, treekem::decrypt(cs, next.tree, committer, own, *commit.path, next.keys,
                                                             serialize(next.context), added_nodes));
      for (auto& [n, kp] : d.keys) next.keys.insert_or_assign(n, std::move(kp));
      commit_secret = std::move(d.commit_secret);
    }
  } else {
    next.context = provisional_context(cs, st.context, next.tree);
  }
  prune_keys(next);

  if (!out.removes_self) {
    next.context.confirmed_transcript_hash =
        transcript::confirmed_hash(cs, st.interim, ac.wire_format, ac.content, ac.auth.signature);
    E2EE_TRY_ASSIGN(next.secrets, key_schedule::next_epoch(cs, st.secrets.init_secret, commit_secret, {},
                                                           next.context));
    wipe(commit_secret);
    if (!transcript::verify_confirmation_tag(cs, next.secrets.confirmation_key, next.context.confirmed_transcript_hash,
                                             ac.auth.confirmation_tag))
      return fail(Errc::Authentication, "confirmation tag does not verify");
    next.interim = transcript::interim_hash(cs, next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  }
  out.next = std::move(next);
  return staged;
}

Status Group::merge_staged_commit(StagedCommit staged) {
  Impl& s = *impl_;
  StagedCommit::Impl& c = *staged.impl_;
  if (c.group_id != s.st.context.group_id || c.base_epoch != s.st.context.epoch || !s.active)
    return fail(Errc::Protocol, "staged commit does not belong to this group state");
  return s.advance_to(std::move(c.next), c.removes_self);
}

// ---- Joining --------------------------------------------------------------

Res<Group> Group::join(KeyStore& store, const Identity& id, const Welcome& w, const GroupConfig& config,
                       const RatchetTree* given_tree, const std::map<Bytes, Bytes>* external_psks) {
  E2EE_TRY_ASSIGN(CipherSuite cs, CipherSuite::create(config.cipher_suite));
  if (w.cipher_suite != cs.id()) return fail(Errc::Protocol, "welcome of another cipher suite");
  std::optional<KeyPackageBundle> bundle;
  Bytes entry_key;
  const EncryptedGroupSecrets* entry = nullptr;
  for (const auto& e : w.secrets) {
    Bytes k = KeyStore::entry_key("KeyPackage", e.new_member);
    if (auto v = store.get(k)) {
      E2EE_TRY_ASSIGN(KeyPackageBundle b, load_bundle(*v));
      wipe(*v);
      bundle = std::move(b);
      entry_key = std::move(k);
      entry = &e;
      break;
    }
  }
  if (!bundle) return fail(Errc::InvalidArgument, "welcome is addressed to none of our key packages");
  if (bundle->key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
  E2EE_TRY_ASSIGN(GroupSecrets secrets, welcome::open_group_secrets(cs, w, *entry, bundle->init_key.priv));
  if (secrets.joiner_secret.size() != cs.hash_size()) return fail(Errc::Protocol, "malformed joiner secret");
  Bytes psk_secret;
  if (!secrets.psks.empty()) {
    std::vector<std::pair<PreSharedKeyId, Bytes>> psks;
    for (const auto& id : secrets.psks) {
      if (id.type != PskType::External) return fail(Errc::Unsupported, "resumption pre-shared keys are not supported");
      auto it = external_psks ? external_psks->find(id.psk_id) : decltype(external_psks->end()){};
      if (!external_psks || it == external_psks->end())
        return fail(Errc::Unsupported, "pre-shared keys are not supported");
      psks.emplace_back(id, it->second);
    }
    E2EE_TRY_ASSIGN(psk_secret, key_schedule::psk_secret(cs, psks));
  }
  E2EE_TRY_ASSIGN(GroupInfo info, welcome::open_group_info(cs, w, secrets.joiner_secret, psk_secret));
  const GroupContext& ctx = info.group_context;
  if (ctx.version != kProtocolVersionMls10 || ctx.cipher_suite != cs.id())
    return fail(Errc::Protocol, "group info of another version or cipher suite");

  RatchetTree tree;
  bool have_tree = false;
  for (const auto& ext : info.extensions)
    if (ext.type == kExtRatchetTree) {
      if (have_tree) return fail(Errc::Protocol, "two ratchet tree extensions");
      E2EE_TRY_ASSIGN(tree, RatchetTree::decode(ext.data));
      have_tree = true;
    }
  if (!have_tree) {
    if (!given_tree) return fail(Errc::Protocol, "welcome carries no ratchet tree");
    tree = *given_tree;
  }
  E2EE_TRY(tree.validate_structure());
  if (tree.tree_hash(cs) != ctx.tree_hash) return fail(Errc::Authentication, "ratchet tree does not match the tree hash");
  E2EE_TRY(tree.verify_parent_hashes(cs));
  E2EE_TRY(tree.verify_leaf_signatures(cs, ctx.group_id));
  const LeafNode* signer = tree.leaf(info.signer);
  if (!signer) return fail(Errc::Protocol, "group info signer is not a member");
  if (!welcome::verify_group_info(cs, info, signer->signature_key))
    return fail(Errc::Authentication, "group info signature does not verify");
  auto own = tree.find_leaf([&](const LeafNode& l) { return l == bundle->key_package.leaf_node; });
  if (!own) return fail(Errc::Protocol, "own leaf not found in the ratchet tree");
  {
    std::set<Bytes> sig, enc;
    for (LeafIndex l : tree.occupied_leaves()) {
      if (!sig.insert(tree.leaf(l)->signature_key).second || !enc.insert(tree.leaf(l)->encryption_key).second)
        return fail(Errc::Protocol, "ratchet tree holds duplicate member keys");
      E2EE_TRY(check_leaf_capabilities(*tree.leaf(l), cs.id()));
    }
  }

  Group g;
  g.impl_ = std::make_unique<Impl>(cs);
  Impl& s = *g.impl_;
  s.config = config;
  s.id = id;
  s.own = *own;
  s.st.keys.emplace(tm::leaf_to_node(*own), bundle->encryption_key);
  if (secrets.path_secret) {
    const NodeIndex anc = tm::common_ancestor(tm::leaf_to_node(*own), tm::leaf_to_node(info.signer));
    const auto fdp = tree.filtered_direct_path(info.signer);
    auto it = std::find(fdp.begin(), fdp.end(), anc);
    if (it == fdp.end()) return fail(Errc::Protocol, "path secret for a node outside the committer's path");
    E2EE_TRY_ASSIGN(treekem::Decrypted d, treekem::derive_path(cs, tree, fdp, static_cast<std::size_t>(it - fdp.begin()),
                                                               std::move(*secrets.path_secret)));
    for (auto& [n, kp] : d.keys) s.st.keys.insert_or_assign(n, std::move(kp));
  }
  E2EE_TRY_ASSIGN(s.st.secrets, key_schedule::from_joiner(cs, secrets.joiner_secret, psk_secret, ctx));
  wipe(psk_secret);
  wipe(secrets.joiner_secret);
  if (!transcript::verify_confirmation_tag(cs, s.st.secrets.confirmation_key, ctx.confirmed_transcript_hash,
                                           info.confirmation_tag))
    return fail(Errc::Authentication, "confirmation tag does not verify");
  s.st.interim = transcript::interim_hash(cs, ctx.confirmed_transcript_hash, info.confirmation_tag);
  s.st.context = ctx;
  s.st.tree = std::move(tree);
  E2EE_TRY_ASSIGN(SecretTree st, SecretTree::create(cs, s.st.secrets.encryption_secret, s.st.tree.leaf_count(),
                                                    config.ratchet));
  s.secret_tree.emplace(std::move(st));
  store.erase(entry_key);
  return g;
}

// ---- Saved form -------------------------------------------------------------

namespace {
constexpr std::uint16_t kGroupStateVersion = 1;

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
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  if (s.active && (!s.secret_tree || !s.st.tree.leaf(s.own))) return fail(Errc::Decode, "inconsistent saved group state");
  return g;
}

Status Group::store(KeyStore& ks) const {
  ks.put(KeyStore::entry_key("MlsGroup", group_id()), save());
  return {};
}

Res<Group> Group::load_from(const KeyStore& ks, BytesView group_id) {
  auto v = ks.get(KeyStore::entry_key("MlsGroup", group_id));
  if (!v) return fail(Errc::InvalidArgument, "group not found");
  auto g = load(*v);
  wipe(*v);
  return g;
}

}  // namespace orvanta::e2ee::mls
