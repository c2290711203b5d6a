// Thin wrappers over the OpenSSL 3 EVP interfaces: hashes, HMAC, HKDF,
// AEADs, X25519, Ed25519 and the random generator. Keys travel as raw bytes
// (32-byte X25519 and Ed25519 private keys as in RFC 7748 / RFC 8032).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "e2ee/error.hpp"

struct evp_cipher_ctx_st;

namespace orvanta::e2ee {

enum class HashAlg { Sha256, Sha384, Sha512 };
std::size_t hash_size(HashAlg h);

Bytes digest(HashAlg h, BytesView data);
Bytes hmac(HashAlg h, BytesView key, BytesView data);
// HMAC over the concatenation of `parts`, without concatenating them.
Bytes hmac(HashAlg h, BytesView key, std::initializer_list<BytesView> parts);
Bytes hmac(HashAlg h, BytesView key, std::span<const BytesView> parts);

// HKDF (RFC 5869). An empty salt means HashLen zero bytes.
Bytes hkdf_extract(HashAlg h, BytesView salt, BytesView ikm);
// Fails when `length` exceeds 255 * HashLen.
Res<Bytes> hkdf_expand(HashAlg h, BytesView prk, BytesView info, std::size_t length);

enum class AeadAlg { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
std::size_t aead_key_size(AeadAlg a);
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// One-shot AEAD; the sealed form is ciphertext followed by the 16-byte tag.
Res<Bytes> aead_seal(AeadAlg a, BytesView key, BytesView nonce, BytesView aad, BytesView pt);
Res<Bytes> aead_open(AeadAlg a, BytesView key, BytesView nonce, BytesView aad, BytesView ct);

// An AEAD key with its cipher contexts set up once, for many messages under
// one key (the per-message cost is then only the nonce and the data).
class AeadKey {
 public:
  static Res<AeadKey> create(AeadAlg a, BytesView key);
  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  ~AeadKey();

  AeadAlg alg() const { return alg_; }
  // Writes pt.size() + 16 bytes to `out`.
  // The associated data is `aad` followed by `aad2` (two pieces save a copy).
  Status seal_into(BytesView nonce, BytesView aad, BytesView pt, std::uint8_t* out, BytesView aad2 = {});
  // `ct` includes the tag; writes ct.size() - 16 bytes to `out`. On failure
  // nothing of the plaintext is left in `out`.
  Status open_into(BytesView nonce, BytesView aad, BytesView ct, std::uint8_t* out, BytesView aad2 = {});

 private:
  AeadKey() = default;
  // Each direction's context is set up on its first use: many keys only seal
  // or only open. The key is kept for that and wiped on destruction.
  evp_cipher_ctx_st* context(bool seal) {
    evp_cipher_ctx_st* ctx = seal ? enc_ : dec_;
    return ctx ? ctx : make_context(seal);
  }
  evp_cipher_ctx_st* make_context(bool seal);
  AeadAlg alg_ = AeadAlg::Aes128Gcm;
  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

enum class KeyType { X25519, Ed25519 };

// The crypto library's parsed form of one private key (defined in crypto.cpp).
struct ParsedKey;

// A private key with its public key; the private half is wiped on destruction.
// The parsed key object is built once, on first use, and kept with the pair
// (copies share it): importing a raw private key costs a scalar
// multiplication, as much as the operation itself. It is rebuilt only when
// `priv` no longer matches what it was parsed from.
struct KeyPair {
  Bytes priv;
  Bytes pub;
  KeyPair() = default;
  KeyPair(Bytes priv_, Bytes pub_) : priv(std::move(priv_)), pub(std::move(pub_)) {}
  KeyPair(const KeyPair& o);
  KeyPair(KeyPair&& o) noexcept;
  KeyPair& operator=(const KeyPair& o);
  KeyPair& operator=(KeyPair&& o) noexcept;
  ~KeyPair();

  // The parsed key for `priv` as a key of `type`; null when `priv` is not
  // a valid key. Safe to call from several threads at once.
  std::shared_ptr<const ParsedKey> parsed(KeyType type) const;
  // Keeps an already parsed key (made from `priv`) with the pair.
  void adopt(std::shared_ptr<const ParsedKey> key);

 private:
  mutable std::atomic<std::shared_ptr<const ParsedKey>> parsed_;
};

// A private key argument: raw bytes, or a key pair whose parsed key is reused.
class PrivateKey {
 public:
  PrivateKey(const KeyPair& kp) : raw_(kp.priv), pair_(&kp) {}  // NOLINT: implicit on purpose
  PrivateKey(BytesView raw) : raw_(raw) {}                      // NOLINT
  PrivateKey(const Bytes& raw) : raw_(raw) {}                   // NOLINT
  BytesView raw() const { return raw_; }
  const KeyPair* pair() const { return pair_; }

 private:
  BytesView raw_;
  const KeyPair* pair_ = nullptr;
};

// X25519 (RFC 7748).
inline constexpr std::size_t kX25519Size = 32;
Res<KeyPair> x25519_generate();
Res<Bytes> x25519_public(PrivateKey priv);
// The key pair of a raw private key, parsed once for its later uses.
Res<KeyPair> x25519_key_pair(Bytes priv);
// Fails on malformed keys and on the all-zero shared secret.
Res<Bytes> x25519_dh(PrivateKey priv, BytesView peer_pub);

// Ed25519 (RFC 8032, pure).
inline constexpr std::size_t kEd25519SignatureSize = 64;
Res<KeyPair> ed25519_generate();
Res<Bytes> ed25519_public(BytesView priv);
Res<Bytes> ed25519_sign(PrivateKey priv, BytesView msg);
bool ed25519_verify(BytesView pub, BytesView msg, BytesView sig);

// Bytes from the operating system's generator (through OpenSSL's DRBG).
Res<Bytes> random_bytes(std::size_t n);

}  // namespace orvanta::e2ee
