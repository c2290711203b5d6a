/*
 * Turns the encryption secret of an epoch into one-time message keys. SecretTree starts with a
 * secret at the root alone; the first request for a leaf expands secrets down to it and replaces
 * the leaf secret with a handshake and an application HashRatchet. Later requests for that leaf go
 * straight to the ratchet, which steps forward one generation at a time and overwrites its secret
 * as it goes. Progress is therefore one-way: what was derived and handed out cannot be derived
 * again, except through keys kept for skipped generations or given back with restore().
 */
#include "e2ee/mls/secret_tree.hpp"

#include <limits>

namespace orvanta::e2ee::mls {

namespace tm = tree_math;
using tm::NodeIndex;

// Copies own their bytes, so wiping one leaves the others alive until they are destroyed too.
MessageKey::~MessageKey() {
  wipe(key);
  wipe(nonce);
}

HashRatchet::HashRatchet(const CipherSuite& cs, Bytes secret, RatchetConfig config)
    : cs_(cs), secret_(std::move(secret)), config_(config) {}

// The keys in skipped_ are wiped by their own destructors.
HashRatchet::~HashRatchet() { wipe(secret_); }

// Reads the current secret without moving on, so it has to run before advance(), which destroys
// the secret that both values come from.
Res<MessageKey> HashRatchet::derive_current() {
  MessageKey k;
  k.generation = generation_;
  E2EE_TRY_ASSIGN(k.key, cs_.derive_tree_secret(secret_, "key", generation_, cs_.key_size()));
  E2EE_TRY_ASSIGN(k.nonce, cs_.derive_tree_secret(secret_, "nonce", generation_, cs_.nonce_size()));
  return k;
}

// The next secret is derived before the old one is wiped, so a failed derivation leaves the
// ratchet where it was.
Status HashRatchet::advance() {
  E2EE_TRY_ASSIGN(Bytes next, cs_.derive_tree_secret(secret_, "secret", generation_, cs_.hash_size()));
  wipe(secret_);
  secret_ = std::move(next);
  // At the highest generation the counter stays put and the flag is set; wrapping to 0 would make
  // old generation numbers look new.
  if (generation_ == std::numeric_limits<std::uint32_t>::max())
    exhausted_ = true;
  else
    ++generation_;
  return {};
}

Res<MessageKey> HashRatchet::next() {
  if (exhausted_) return fail(Errc::Exhausted, "ratchet generations exhausted");
  E2EE_TRY_ASSIGN(MessageKey k, derive_current());
  E2EE_TRY(advance());
  return k;
}

Res<MessageKey> HashRatchet::get(std::uint32_t generation) {
  // Generations behind the counter can be served only from the kept keys. Taking a key out erases
  // it, so a second request for the same generation is reported as a replay.
  if (exhausted_ || generation < generation_) {
    auto it = skipped_.find(generation);
    if (it == skipped_.end()) return fail(Errc::Replay, "generation too old or already used");
    MessageKey k = std::move(it->second);
    skipped_.erase(it);
    return k;
  }
  // The subtraction cannot wrap, since smaller generations were dealt with above. A jump of
  // exactly max_forward_distance is still accepted.
  if (generation - generation_ > config_.max_forward_distance)
    return fail(Errc::TooFarAhead, "generation too far ahead");
  // Keys passed over are kept for late messages, dropping the lowest generation first. With a
  // tolerance of 5 and the counter at 0, get(7) derives 0 to 6, keeps 2 to 6, returns 7 and leaves
  // the counter at 8.
  while (generation_ < generation) {
    E2EE_TRY_ASSIGN(MessageKey k, derive_current());
    if (config_.out_of_order_tolerance > 0) {
      skipped_.emplace(k.generation, std::move(k));
      while (skipped_.size() > config_.out_of_order_tolerance) skipped_.erase(skipped_.begin());
    }
    E2EE_TRY(advance());
  }
  return next();
}

void HashRatchet::restore(MessageKey key) {
  // Once exhausted, the counter still equals the last generation although its key was handed out,
  // so the flag is needed to let that key come back.
  if (key.generation >= generation_ && !exhausted_) return;  // never handed out
  const std::uint32_t g = key.generation;
  skipped_.insert_or_assign(g, std::move(key));
  // Keep the tolerance for the other skipped keys; the restored one stays.
  while (skipped_.size() > std::size_t{config_.out_of_order_tolerance} + 1) {
    // The map is ordered, so begin() is the lowest generation. The loop runs with at least two
    // entries, so there is a next one to step to when the restored key is the lowest.
    auto oldest = skipped_.begin();
    if (oldest->first == g) ++oldest;
    skipped_.erase(oldest);
  }
}

SecretTree::~SecretTree() {
  for (auto& s : secrets_) wipe(s);
}

Res<SecretTree> SecretTree::create(const CipherSuite& cs, BytesView encryption_secret, std::uint32_t leaf_count,
                                   RatchetConfig config) {
  // A tree has one node fewer than twice its leaves, so 2^30 leaves give 2^31 - 1 nodes, which
  // still fits in 32 bits.
  if (leaf_count == 0 || leaf_count > (1u << 30)) return fail(Errc::InvalidArgument, "invalid leaf count");
  SecretTree t(cs);
  t.leaves_ = leaf_count;
  t.config_ = config;
  t.secrets_.resize(tm::node_width(leaf_count));
  t.secrets_[tm::root(leaf_count)] = Bytes(encryption_secret.begin(), encryption_secret.end());
  return t;
}

// The returned pointer refers into ratchets_; adding other leaves does not move it, because a
// std::map keeps its entries in place.
Res<HashRatchet*> SecretTree::ratchet(LeafIndex leaf, ContentRatchet type) {
  if (leaf >= leaves_) return fail(Errc::InvalidArgument, "leaf index outside the tree");
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    const NodeIndex target = tm::leaf_to_node(leaf);
    // Walk down from the lowest ancestor that still holds its secret.
    std::vector<NodeIndex> path = tm::direct_path(target, leaves_);
    // The path now runs from the leaf up to the root. With 4 leaves, leaf 2 is node 4 and the path
    // is 4, 5, 3. The first use expands 3 into 1 and 5, then 5 into 4 and 6; leaf 3 later finds
    // its secret ready in node 6.
    path.insert(path.begin(), target);
    std::size_t i = 0;
    while (i < path.size() && secrets_[path[i]].empty()) ++i;
    if (i == path.size()) return fail(Errc::Protocol, "leaf secret already consumed");
    for (; i > 0; --i) {
      NodeIndex n = path[i];
      // Both children are derived before the parent is wiped. Without the sibling's secret, the
      // leaves below it could never get their keys.
      E2EE_TRY_ASSIGN(Bytes left, cs_.expand_with_label(secrets_[n], "tree", to_bytes("left"), cs_.hash_size()));
      E2EE_TRY_ASSIGN(Bytes right, cs_.expand_with_label(secrets_[n], "tree", to_bytes("right"), cs_.hash_size()));
      secrets_[*tm::left(n)] = std::move(left);
      secrets_[*tm::right(n)] = std::move(right);
      // The search above goes by emptiness, so it depends on wipe() leaving the entry empty.
      wipe(secrets_[n]);
    }
    Bytes& leaf_secret = secrets_[target];
    // The leaf secret outlives both derivations, so after a failure the next call can start again
    // from it.
    E2EE_TRY_ASSIGN(Bytes hs, cs_.expand_with_label(leaf_secret, "handshake", {}, cs_.hash_size()));
    E2EE_TRY_ASSIGN(Bytes as, cs_.expand_with_label(leaf_secret, "application", {}, cs_.hash_size()));
    wipe(leaf_secret);
    // Handshake comes first and application second; save() and load() rely on the same order.
    it = ratchets_
             .emplace(leaf, std::make_pair(HashRatchet(cs_, std::move(hs), config_),
                                           HashRatchet(cs_, std::move(as), config_)))
             .first;
  }
  return type == ContentRatchet::Handshake ? &it->second.first : &it->second.second;
}

Res<MessageKey> SecretTree::next(LeafIndex leaf, ContentRatchet type) {
  E2EE_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, type));
  return r->next();
}

Res<MessageKey> SecretTree::get(LeafIndex leaf, ContentRatchet type, std::uint32_t generation) {
  E2EE_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, type));
  return r->get(generation);
}

void SecretTree::restore(LeafIndex leaf, ContentRatchet type, MessageKey key) {
  auto it = ratchets_.find(leaf);
  // A key that was handed out implies an existing ratchet, so without one there is nothing to give
  // back to.
  if (it == ratchets_.end()) return;
  (type == ContentRatchet::Handshake ? it->second.first : it->second.second).restore(std::move(key));
}

void HashRatchet::save(Writer& w) const {
  w.opaque(secret_);
  w.u32(generation_);
  w.u8(exhausted_ ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(skipped_.size()));
  for (const auto& [g, k] : skipped_) {
    w.u32(g);
    w.opaque(k.key);
    w.opaque(k.nonce);
  }
}

Res<HashRatchet> HashRatchet::load(const CipherSuite& cs, Reader& r, RatchetConfig config) {
  Bytes secret = r.opaque();
  HashRatchet h(cs, std::move(secret), config);
  h.generation_ = r.u32();
  h.exhausted_ = r.u8() != 0;
  std::uint32_t n = r.u32();
  // Failing the reader here also keeps the loop below from starting.
  if (n > 65536) r.fail("too many skipped keys");
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    MessageKey k;
    k.generation = r.u32();
    k.key = r.opaque();
    k.nonce = r.opaque();
    if (k.key.size() != cs.key_size() || k.nonce.size() != cs.nonce_size()) r.fail("bad skipped key");
    const std::uint32_t g = k.generation;
    h.skipped_.insert_or_assign(g, std::move(k));
  }
  if (!r.ok()) return orvanta::unexpected(r.error());
  if (h.secret_.size() != cs.hash_size()) return fail(Errc::Decode, "bad ratchet secret");
  return h;
}

// Secrets are written by node index, with consumed or underived ones as empty strings, so that
// load() puts them back in the same places.
void SecretTree::save(Writer& w) const {
  w.u32(leaves_);
  w.u32(static_cast<std::uint32_t>(secrets_.size()));
  for (const auto& s : secrets_) w.opaque(s);
  w.u32(static_cast<std::uint32_t>(ratchets_.size()));
  for (const auto& [leaf, pair] : ratchets_) {
    w.u32(leaf);
    pair.first.save(w);
    pair.second.save(w);
  }
}

Res<SecretTree> SecretTree::load(const CipherSuite& cs, Reader& r, RatchetConfig config) {
  SecretTree t(cs);
  t.config_ = config;
  t.leaves_ = r.u32();
  std::uint32_t n = r.u32();
  // Every node takes at least its one-byte length prefix.
  if (!r.ok() || t.leaves_ == 0 || t.leaves_ > (1u << 30) || n != tm::node_width(t.leaves_) || n > r.remaining())
    return fail(Errc::Decode, "bad secret tree size");
  t.secrets_.resize(n);
  for (auto& s : t.secrets_) {
    s = r.opaque();
    if (!r.ok()) return orvanta::unexpected(r.error());
    // Empty is a valid state here, meaning consumed or not yet derived.
    if (!s.empty() && s.size() != cs.hash_size()) return fail(Errc::Decode, "bad secret tree node");
  }
  std::uint32_t m = r.u32();
  for (std::uint32_t i = 0; i < m && r.ok(); ++i) {
    LeafIndex leaf = r.u32();
    if (leaf >= t.leaves_) return fail(Errc::Decode, "ratchet leaf outside the tree");
    E2EE_TRY_ASSIGN(HashRatchet hs, HashRatchet::load(cs, r, config));
    E2EE_TRY_ASSIGN(HashRatchet as, HashRatchet::load(cs, r, config));
    t.ratchets_.insert_or_assign(leaf, std::make_pair(std::move(hs), std::move(as)));
  }
  if (!r.ok()) return orvanta::unexpected(r.error());
  return t;
}

Res<MessageKey> sender_data_key(const CipherSuite& cs, BytesView sender_data_secret, BytesView ciphertext) {
  // A ciphertext shorter than the hash is used whole: with a 32-byte hash, 20 bytes give a 20-byte
  // sample. The generation of the result stays 0, as no ratchet is involved.
  BytesView sample = ciphertext.first(std::min(ciphertext.size(), cs.hash_size()));
  MessageKey k;
  E2EE_TRY_ASSIGN(k.key, cs.expand_with_label(sender_data_secret, "key", sample, cs.key_size()));
  E2EE_TRY_ASSIGN(k.nonce, cs.expand_with_label(sender_data_secret, "nonce", sample, cs.nonce_size()));
  return k;
}

}  // namespace orvanta::e2ee::mls
