// An MLS cipher suite and the labelled derivations built on it
// (ExpandWithLabel, DeriveSecret, DeriveTreeSecret, RefHash, SignWithLabel,
// EncryptWithLabel). Implemented suites: 0x0001
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 and 0x0003
// MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "e2ee/codec.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/hpke.hpp"

namespace orvanta::e2ee::mls {

inline constexpr std::uint16_t kSuiteX25519Aes128Sha256Ed25519 = 0x0001;
inline constexpr std::uint16_t kSuiteX25519ChaChaSha256Ed25519 = 0x0003;
inline constexpr std::uint16_t kProtocolVersionMls10 = 1;

bool suite_supported(std::uint16_t id);

class CipherSuite {
 public:
  static Res<CipherSuite> create(std::uint16_t id);

  std::uint16_t id() const { return id_; }
  std::size_t hash_size() const { return 32; }
  std::size_t key_size() const { return aead_key_size(aead_); }
  std::size_t nonce_size() const { return kAeadNonceSize; }
  AeadAlg aead() const { return aead_; }

  Bytes hash(BytesView data) const { return digest(HashAlg::Sha256, data); }
  Bytes mac(BytesView key, BytesView data) const { return hmac(HashAlg::Sha256, key, data); }
  bool verify_mac(BytesView key, BytesView data, BytesView tag) const { return ct_equal(mac(key, data), tag); }
  Bytes extract(BytesView salt, BytesView ikm) const { return hkdf_extract(HashAlg::Sha256, salt, ikm); }
  Res<Bytes> expand(BytesView prk, BytesView info, std::size_t length) const {
    return hkdf_expand(HashAlg::Sha256, prk, info, length);
  }
  Res<Bytes> seal(BytesView key, BytesView nonce, BytesView aad, BytesView pt) const {
    return aead_seal(aead_, key, nonce, aad, pt);
  }
  Res<Bytes> open(BytesView key, BytesView nonce, BytesView aad, BytesView ct) const {
    return aead_open(aead_, key, nonce, aad, ct);
  }
  const hpke::Hpke& hpke() const { return *hpke_; }

  Res<Bytes> expand_with_label(BytesView secret, std::string_view label, BytesView context,
                               std::size_t length) const;
  Res<Bytes> derive_secret(BytesView secret, std::string_view label) const;
  Res<Bytes> derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                std::size_t length) const;
  Bytes ref_hash(std::string_view label, BytesView value) const;

  Res<Bytes> sign_with_label(PrivateKey priv, std::string_view label, BytesView content) const;
  bool verify_with_label(BytesView pub, std::string_view label, BytesView content, BytesView sig) const;
  // The same over content that `write` encodes straight into the signed
  // bytes: a large structure (a GroupInfo with its tree) is not copied.
  using ContentWriter = std::function<void(Writer&)>;
  Res<Bytes> sign_written_with_label(PrivateKey priv, std::string_view label, const ContentWriter& write) const;
  bool verify_written_with_label(BytesView pub, std::string_view label, const ContentWriter& write,
                                 BytesView sig) const;
  // SignContent (the full label, then the content `write` encodes, each with
  // its length prefix) appended to `w`; returns where the content starts.
  // Signing the bytes is SignWithLabel, so a caller that also sends the
  // content (a GroupInfo) encodes it once for both.
  static std::size_t write_sign_content(Writer& w, std::string_view label, const ContentWriter& write);

  struct HpkeSealed {
    Bytes kem_output;
    Bytes ciphertext;
  };
  Res<HpkeSealed> encrypt_with_label(BytesView pub, std::string_view label, BytesView context,
                                     BytesView plaintext) const;
  Res<Bytes> decrypt_with_label(PrivateKey priv, std::string_view label, BytesView context,
                                BytesView kem_output, BytesView ciphertext) const;

  // KEM key pairs (HPKE DeriveKeyPair / GenerateKeyPair).
  Res<KeyPair> derive_hpke_key_pair(BytesView ikm) const { return hpke_->derive_key_pair(ikm); }
  Res<KeyPair> generate_hpke_key_pair() const { return hpke_->generate_key_pair(); }
  // Signature key pairs (Ed25519).
  Res<KeyPair> generate_signature_key_pair() const { return ed25519_generate(); }

 private:
  CipherSuite() = default;
  std::uint16_t id_ = 0;
  AeadAlg aead_ = AeadAlg::Aes128Gcm;
  std::shared_ptr<const hpke::Hpke> hpke_;
};

}  // namespace orvanta::e2ee::mls
