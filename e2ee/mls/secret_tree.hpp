// The secret tree of an epoch: per-leaf handshake and application hash
// ratchets derived from the encryption secret, and the sender-data key.
// Secrets are derived on demand and deleted as soon as they were used:
// parent secrets once both children exist, leaf secrets once the ratchets
// exist, ratchet secrets once the next generation is derived, and message
// keys once handed out.
#pragma once

#include <map>
#include <optional>

#include "e2ee/codec.hpp"
#include "e2ee/mls/structs.hpp"
#include "e2ee/mls/tree_math.hpp"

namespace orvanta::e2ee::mls {

struct RatchetConfig {
  // How many keys of skipped earlier generations a receiving ratchet keeps.
  std::uint32_t out_of_order_tolerance = 5;
  // How far past the next expected generation a message may jump.
  std::uint32_t max_forward_distance = 1000;
};

enum class ContentRatchet { Handshake, Application };

struct MessageKey {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
  MessageKey() = default;
  MessageKey(const MessageKey&) = default;
  MessageKey(MessageKey&&) noexcept = default;
  MessageKey& operator=(const MessageKey&) = default;
  MessageKey& operator=(MessageKey&&) noexcept = default;
  ~MessageKey();
};

class HashRatchet {
 public:
  HashRatchet(const CipherSuite& cs, Bytes secret, RatchetConfig config);
  HashRatchet(const HashRatchet&) = default;
  HashRatchet& operator=(const HashRatchet&) = default;
  HashRatchet(HashRatchet&&) noexcept = default;
  HashRatchet& operator=(HashRatchet&&) noexcept = default;
  ~HashRatchet();

  // Sending: the key of the next generation.
  Res<MessageKey> next();
  // Receiving: the key of `generation`, each at most once.
  Res<MessageKey> get(std::uint32_t generation);
  // Takes back a key handed out by get() whose message then failed to
  // authenticate, so that the genuine message can still be read.
  void restore(MessageKey key);
  // The next generation not yet derived.
  std::uint32_t generation() const { return generation_; }

  // Saved form: the current secret, generation and the kept skipped keys.
  void save(Writer& w) const;
  static Res<HashRatchet> load(const CipherSuite& cs, Reader& r, RatchetConfig config);

 private:
  Res<MessageKey> derive_current();
  Status advance();

  CipherSuite cs_;
  Bytes secret_;
  std::uint32_t generation_ = 0;
  bool exhausted_ = false;
  RatchetConfig config_;
  std::map<std::uint32_t, MessageKey> skipped_;
};

class SecretTree {
 public:
  static Res<SecretTree> create(const CipherSuite& cs, BytesView encryption_secret, std::uint32_t leaf_count,
                                RatchetConfig config = {});
  // Copies serve as snapshots to roll back to when a message fails.
  SecretTree(const SecretTree&) = default;
  SecretTree& operator=(const SecretTree&) = default;
  SecretTree(SecretTree&&) noexcept = default;
  SecretTree& operator=(SecretTree&&) noexcept = default;
  ~SecretTree();

  std::uint32_t leaf_count() const { return leaves_; }
  Res<MessageKey> next(LeafIndex leaf, ContentRatchet type);
  Res<MessageKey> get(LeafIndex leaf, ContentRatchet type, std::uint32_t generation);
  void restore(LeafIndex leaf, ContentRatchet type, MessageKey key);

  // Saved form of the whole tree state, secrets included: callers must keep
  // it as confidential as the keys themselves.
  void save(Writer& w) const;
  static Res<SecretTree> load(const CipherSuite& cs, Reader& r, RatchetConfig config);

 private:
  explicit SecretTree(const CipherSuite& cs) : cs_(cs) {}
  Res<HashRatchet*> ratchet(LeafIndex leaf, ContentRatchet type);

  CipherSuite cs_;
  std::uint32_t leaves_ = 0;
  RatchetConfig config_;
  std::vector<Bytes> secrets_;  // empty = not derived or already consumed
  std::map<LeafIndex, std::pair<HashRatchet, HashRatchet>> ratchets_;
};

// Key and nonce protecting the sender data of a PrivateMessage, from the
// first Nh bytes of its ciphertext.
Res<MessageKey> sender_data_key(const CipherSuite& cs, BytesView sender_data_secret, BytesView ciphertext);

}  // namespace orvanta::e2ee::mls
