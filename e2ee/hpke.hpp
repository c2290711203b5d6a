// Hybrid public-key encryption (RFC 9180) with DHKEM(X25519, HKDF-SHA256):
// the base, PSK, auth and auth-PSK modes, HKDF-SHA256/384/512, and the
// AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and export-only AEADs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "e2ee/crypto.hpp"

namespace orvanta::e2ee::hpke {

enum class Mode : std::uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

inline constexpr std::uint16_t kKemX25519 = 0x0020;
inline constexpr std::uint16_t kKdfSha256 = 0x0001, kKdfSha384 = 0x0002, kKdfSha512 = 0x0003;
inline constexpr std::uint16_t kAeadAes128Gcm = 0x0001, kAeadAes256Gcm = 0x0002,
                               kAeadChaCha20Poly1305 = 0x0003, kAeadExportOnly = 0xFFFF;

struct Suite {
  std::uint16_t kem = kKemX25519;
  std::uint16_t kdf = kKdfSha256;
  std::uint16_t aead = kAeadAes128Gcm;
};

// True when every algorithm of the suite is implemented.
bool supported(const Suite& s);

// Values fed to the key schedule besides the shared secret.
struct Inputs {
  BytesView info;
  BytesView psk;     // PSK and PSK modes only
  BytesView psk_id;  // PSK and PSK modes only
  // The info as consecutive parts, in place of `info` when not empty: a
  // large info (a Welcome's holds the encrypted GroupInfo) is then hashed
  // where it lies instead of being copied together first.
  std::span<const BytesView> info_parts;
};

// The key schedule's outputs, kept apart so tests can inspect them.
struct KeyScheduleOutput {
  Bytes key_schedule_context;
  Bytes secret;
  Bytes key;
  Bytes base_nonce;
  Bytes exporter_secret;
  ~KeyScheduleOutput();
};

class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

  // Each call uses the next sequence number; fails once the sequence
  // number would wrap.
  Res<Bytes> seal(BytesView aad, BytesView pt);
  Res<Bytes> open(BytesView aad, BytesView ct);
  Res<Bytes> export_secret(BytesView exporter_context, std::size_t length) const;

  std::uint64_t sequence() const { return seq_; }
  void set_sequence(std::uint64_t seq) { seq_ = seq; }
  Bytes nonce(std::uint64_t seq) const;

 private:
  friend class Hpke;
  Context() = default;
  Suite suite_;
  std::optional<AeadKey> aead_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

class Hpke {
 public:
  static Res<Hpke> create(Suite suite);
  const Suite& suite() const { return suite_; }

  // KEM
  Res<KeyPair> derive_key_pair(BytesView ikm) const;
  Res<KeyPair> generate_key_pair() const;
  // Encap / AuthEncap; `ephemeral` pins the ephemeral key (deterministic tests).
  struct Encapsulation {
    Bytes shared_secret;
    Bytes enc;
  };
  Res<Encapsulation> encap(BytesView pk_r, const KeyPair* sender, const KeyPair* ephemeral) const;
  // Decap / AuthDecap (`pk_s` empty for the unauthenticated form).
  Res<Bytes> decap(BytesView enc, PrivateKey sk_r, BytesView pk_s) const;

  Res<KeyScheduleOutput> key_schedule(Mode mode, BytesView shared_secret, const Inputs& in) const;
  Res<Context> context_from(const KeyScheduleOutput& ks) const;

  // Sender and receiver setup. `sender` (auth modes) is the sender's static
  // key pair, `pk_s` its public key on the receiving side. The mode follows
  // from whether a PSK and a sender key are given.
  Res<SenderSetup> setup_sender(BytesView pk_r, const Inputs& in, const KeyPair* sender = nullptr,
                                const KeyPair* ephemeral = nullptr) const;
  Res<Context> setup_receiver(BytesView enc, PrivateKey sk_r, const Inputs& in,
                              BytesView pk_s = {}) const;

  // Single-shot helpers (sequence number 0).
  struct Sealed {
    Bytes enc;
    Bytes ct;
  };
  Res<Sealed> seal(BytesView pk_r, BytesView info, BytesView aad, BytesView pt) const;
  Res<Bytes> open(BytesView enc, PrivateKey sk_r, BytesView info, BytesView aad, BytesView ct) const;

  std::size_t key_size() const;
  HashAlg kdf_hash() const { return kdf_hash_; }

 private:
  Hpke() = default;
  Bytes labeled_extract(BytesView suite_id, BytesView salt, std::string_view label, BytesView ikm) const;
  // The same over `ikm` given as consecutive parts.
  Bytes labeled_extract(BytesView suite_id, BytesView salt, std::string_view label,
                        std::span<const BytesView> ikm) const;
  Res<Bytes> labeled_expand(BytesView suite_id, BytesView prk, std::string_view label, BytesView info,
                            std::size_t length) const;
  Res<Bytes> extract_and_expand(BytesView dh, BytesView kem_context) const;

  Suite suite_;
  HashAlg kdf_hash_ = HashAlg::Sha256;
  Bytes kem_suite_id_;
  Bytes hpke_suite_id_;
};

}  // namespace orvanta::e2ee::hpke
