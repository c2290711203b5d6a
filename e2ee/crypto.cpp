#include "e2ee/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace orvanta::e2ee {
namespace {

const char* md_name(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return "SHA256";
    case HashAlg::Sha384: return "SHA384";
    case HashAlg::Sha512: return "SHA512";
  }
  return "SHA256";
}

// Algorithms are fetched from the provider once. OpenSSL 3 looks an
// algorithm up by name on every use of the legacy EVP_sha256()-style
// handles and of numeric key types, under a lock, which cost more than
// the small hashes and key operations themselves.
const EVP_MD* md_of(HashAlg h) {
  static const EVP_MD* const fetched[3] = {EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                           EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  const EVP_MD* md = fetched[static_cast<int>(h)];
  if (md) return md;
  switch (h) {
    case HashAlg::Sha256: return EVP_sha256();
    case HashAlg::Sha384: return EVP_sha384();
    case HashAlg::Sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

const EVP_CIPHER* cipher_of(AeadAlg a) {
  static const EVP_CIPHER* const fetched[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                                               EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                                               EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)};
  const EVP_CIPHER* c = fetched[static_cast<int>(a)];
  if (c) return c;
  switch (a) {
    case AeadAlg::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlg::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlg::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

EVP_MAC* hmac_alg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_MAC_CTX* hmac_template(HashAlg h) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_alg());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(h)), 0),
      OSSL_PARAM_construct_end()};
  if (ctx) EVP_MAC_CTX_set_params(ctx, params);
  return ctx;
}

Res<Bytes> raw_public(const Pkey& key) {
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    return fail(Errc::Crypto, "cannot read public key");
  return pub;
}
Res<Bytes> raw_private(const Pkey& key) {
  Bytes priv(32);
  size_t len = priv.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &len) != 1 || len != 32)
    return fail(Errc::Crypto, "cannot read private key");
  return priv;
}

// Key types by name: a numeric type is turned into its name by walking
// OpenSSL's whole name table on every call.
const char* key_name(int type) { return type == EVP_PKEY_X25519 ? "X25519" : "ED25519"; }

Res<Pkey> private_key(int type, BytesView priv) {
  if (priv.size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, key_name(type), nullptr, priv.data(), priv.size()));
  if (!key) return fail(Errc::Crypto, "invalid private key");
  return key;
}
Res<Pkey> public_key(int type, BytesView pub) {
  if (pub.size() != 32) return fail(Errc::InvalidArgument, "public key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, key_name(type), nullptr, pub.data(), pub.size()));
  if (!key) return fail(Errc::Crypto, "invalid public key");
  return key;
}


int evp_type(KeyType t) { return t == KeyType::X25519 ? EVP_PKEY_X25519 : EVP_PKEY_ED25519; }

}  // namespace

struct ParsedKey {
  KeyType type;
  Bytes priv;  // what the key was parsed from, to notice a changed pair
  Bytes pub;
  Pkey pkey;
  ParsedKey(KeyType t, Bytes priv_, Bytes pub_, Pkey key)
      : type(t), priv(std::move(priv_)), pub(std::move(pub_)), pkey(std::move(key)) {}
  ParsedKey(const ParsedKey&) = delete;
  ParsedKey& operator=(const ParsedKey&) = delete;
  ~ParsedKey() { wipe(priv); }
};

namespace {

std::shared_ptr<const ParsedKey> parse(KeyType type, BytesView priv) {
  auto key = private_key(evp_type(type), priv);
  if (!key) return nullptr;
  auto pub = raw_public(*key);
  if (!pub) return nullptr;
  return std::make_shared<const ParsedKey>(type, Bytes(priv.begin(), priv.end()), std::move(*pub), std::move(*key));
}

bool matches(const ParsedKey& k, KeyType type, BytesView priv) {
  return k.type == type && k.priv.size() == priv.size() && CRYPTO_memcmp(k.priv.data(), priv.data(), priv.size()) == 0;
}

// The parsed key of a private key argument: the pair's own, or one made for this call.
std::shared_ptr<const ParsedKey> parsed_of(const PrivateKey& k, KeyType type) {
  if (k.pair()) return k.pair()->parsed(type);
  return parse(type, k.raw());
}

Res<KeyPair> generate(KeyType type) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_name(evp_type(type)), nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail(Errc::Crypto, "key generation failed");
  Pkey key(raw);
  E2EE_TRY_ASSIGN(Bytes priv, raw_private(key));
  E2EE_TRY_ASSIGN(Bytes pub, raw_public(key));
  KeyPair kp(priv, pub);
  kp.adopt(std::make_shared<const ParsedKey>(type, std::move(priv), std::move(pub), std::move(key)));
  return kp;
}

}  // namespace

KeyPair::KeyPair(const KeyPair& o) : priv(o.priv), pub(o.pub), parsed_(o.parsed_.load()) {}
KeyPair::KeyPair(KeyPair&& o) noexcept
    : priv(std::move(o.priv)), pub(std::move(o.pub)), parsed_(o.parsed_.exchange(nullptr)) {}
KeyPair& KeyPair::operator=(const KeyPair& o) {
  if (this != &o) {
    wipe(priv);
    priv = o.priv;
    pub = o.pub;
    parsed_.store(o.parsed_.load());
  }
  return *this;
}
KeyPair& KeyPair::operator=(KeyPair&& o) noexcept {
  if (this != &o) {
    wipe(priv);
    priv = std::move(o.priv);
    pub = std::move(o.pub);
    parsed_.store(o.parsed_.exchange(nullptr));
  }
  return *this;
}
KeyPair::~KeyPair() { wipe(priv); }

std::shared_ptr<const ParsedKey> KeyPair::parsed(KeyType type) const {
  auto k = parsed_.load();
  if (k && matches(*k, type, priv)) return k;
  k = parse(type, priv);
  if (k) parsed_.store(k);
  return k;
}

void KeyPair::adopt(std::shared_ptr<const ParsedKey> key) { parsed_.store(std::move(key)); }


std::size_t hash_size(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return 32;
    case HashAlg::Sha384: return 48;
    case HashAlg::Sha512: return 64;
  }
  return 32;
}

Bytes digest(HashAlg h, BytesView data) {
  Bytes out(hash_size(h));
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(h), nullptr);
  out.resize(len);
  return out;
}

Bytes hmac(HashAlg h, BytesView key, BytesView data) {
  // HMAC pads short keys with zeros, so one zero byte stands in for the
  // empty key (which some providers refuse).
  static const std::uint8_t zero = 0;
  const std::uint8_t* k = key.empty() ? &zero : key.data();
  std::size_t klen = key.empty() ? 1 : key.size();
  // One prepared context per digest; each call works on a copy, which saves
  // looking the digest up again.
  static EVP_MAC_CTX* const templates[3] = {hmac_template(HashAlg::Sha256), hmac_template(HashAlg::Sha384),
                                            hmac_template(HashAlg::Sha512)};
  Bytes out(hash_size(h));
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(templates[static_cast<int>(h)]);
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, k, klen, nullptr) == 1 && EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) out.assign(out.size(), 0);  // only on allocation failure
  return out;
}

Bytes hkdf_extract(HashAlg h, BytesView salt, BytesView ikm) { return hmac(h, salt, ikm); }

Res<Bytes> hkdf_expand(HashAlg h, BytesView prk, BytesView info, std::size_t length) {
  const std::size_t hl = hash_size(h);
  if (length > 255 * hl) return fail(Errc::InvalidArgument, "HKDF output too long");
  Bytes out;
  out.reserve(length + hl);
  Bytes t, block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.clear();
    block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    wipe(t);
    t = hmac(h, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  wipe(t);
  wipe(block);
  out.resize(length);
  return out;
}

std::size_t aead_key_size(AeadAlg a) {
  switch (a) {
    case AeadAlg::Aes128Gcm: return 16;
    case AeadAlg::Aes256Gcm: return 32;
    case AeadAlg::ChaCha20Poly1305: return 32;
  }
  return 16;
}

Res<AeadKey> AeadKey::create(AeadAlg a, BytesView key) {
  if (key.size() != aead_key_size(a)) return fail(Errc::InvalidArgument, "wrong AEAD key size");
  AeadKey k;
  k.alg_ = a;
  k.enc_ = EVP_CIPHER_CTX_new();
  k.dec_ = EVP_CIPHER_CTX_new();
  if (!k.enc_ || !k.dec_) return fail(Errc::Crypto, "out of memory");
  const EVP_CIPHER* c = cipher_of(a);
  if (EVP_EncryptInit_ex2(k.enc_, c, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(k.enc_, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex2(k.enc_, nullptr, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(k.dec_, c, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(k.dec_, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex2(k.dec_, nullptr, key.data(), nullptr, nullptr) != 1)
    return fail(Errc::Crypto, "cannot set up AEAD key");
  return k;
}

AeadKey::AeadKey(AeadKey&& o) noexcept : alg_(o.alg_), enc_(o.enc_), dec_(o.dec_) {
  o.enc_ = o.dec_ = nullptr;
}
AeadKey& AeadKey::operator=(AeadKey&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    alg_ = o.alg_;
    enc_ = o.enc_;
    dec_ = o.dec_;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}
AeadKey::~AeadKey() {
  EVP_CIPHER_CTX_free(enc_);  // frees also wipe the key schedule
  EVP_CIPHER_CTX_free(dec_);
}

Status AeadKey::seal_into(BytesView nonce, BytesView aad, BytesView pt, std::uint8_t* out, BytesView aad2) {
  if (!enc_) return fail(Errc::InvalidArgument, "empty AEAD key");
  if (nonce.size() != kAeadNonceSize) return fail(Errc::InvalidArgument, "wrong nonce size");
  if (pt.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad2.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(Errc::InvalidArgument, "input too large");
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return fail(Errc::Crypto, "AEAD nonce rejected");
  if (!aad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  if (!aad2.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, aad2.data(), static_cast<int>(aad2.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  if (!pt.empty() && EVP_EncryptUpdate(enc_, out, &len, pt.data(), static_cast<int>(pt.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  if (EVP_EncryptFinal_ex(enc_, out + pt.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + pt.size()) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  return {};
}

Status AeadKey::open_into(BytesView nonce, BytesView aad, BytesView ct, std::uint8_t* out, BytesView aad2) {
  if (!dec_) return fail(Errc::InvalidArgument, "empty AEAD key");
  if (nonce.size() != kAeadNonceSize) return fail(Errc::InvalidArgument, "wrong nonce size");
  if (ct.size() < kAeadTagSize) return fail(Errc::Authentication, "ciphertext shorter than the tag");
  if (ct.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad2.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(Errc::InvalidArgument, "input too large");
  const std::size_t n = ct.size() - kAeadTagSize;
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return fail(Errc::Crypto, "AEAD nonce rejected");
  if (!aad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (!aad2.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, aad2.data(), static_cast<int>(aad2.size())) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (n > 0 && EVP_DecryptUpdate(dec_, out, &len, ct.data(), static_cast<int>(n)) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                          const_cast<std::uint8_t*>(ct.data() + n)) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (EVP_DecryptFinal_ex(dec_, out + n, &fin) != 1) {
    if (n > 0) OPENSSL_cleanse(out, n);  // never hand out unauthenticated plaintext
    return fail(Errc::Authentication, "AEAD authentication failed");
  }
  return {};
}

Res<Bytes> aead_seal(AeadAlg a, BytesView key, BytesView nonce, BytesView aad, BytesView pt) {
  E2EE_TRY_ASSIGN(AeadKey k, AeadKey::create(a, key));
  Bytes out(pt.size() + kAeadTagSize);
  E2EE_TRY(k.seal_into(nonce, aad, pt, out.data()));
  return out;
}

Res<Bytes> aead_open(AeadAlg a, BytesView key, BytesView nonce, BytesView aad, BytesView ct) {
  E2EE_TRY_ASSIGN(AeadKey k, AeadKey::create(a, key));
  if (ct.size() < kAeadTagSize) return fail(Errc::Authentication, "ciphertext shorter than the tag");
  Bytes out(ct.size() - kAeadTagSize);
  E2EE_TRY(k.open_into(nonce, aad, ct, out.data()));
  return out;
}

Res<KeyPair> x25519_generate() { return generate(KeyType::X25519); }

Res<Bytes> x25519_public(PrivateKey priv) {
  if (priv.raw().size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  auto key = parsed_of(priv, KeyType::X25519);
  if (!key) return fail(Errc::Crypto, "invalid private key");
  return key->pub;
}

Res<KeyPair> x25519_key_pair(Bytes priv) {
  if (priv.size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  auto k = parse(KeyType::X25519, priv);
  if (!k) return fail(Errc::Crypto, "invalid private key");
  KeyPair kp(std::move(priv), k->pub);
  kp.adopt(std::move(k));
  return kp;
}

Res<Bytes> x25519_dh(PrivateKey priv, BytesView peer_pub) {
  if (priv.raw().size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  auto key = parsed_of(priv, KeyType::X25519);
  if (!key) return fail(Errc::Crypto, "invalid private key");
  E2EE_TRY_ASSIGN(Pkey peer, public_key(EVP_PKEY_X25519, peer_pub));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key->pkey.get(), nullptr));
  Bytes out(32);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return fail(Errc::Crypto, "X25519 key agreement failed");
  static const std::uint8_t zeros[32] = {};
  if (CRYPTO_memcmp(out.data(), zeros, 32) == 0) return fail(Errc::Crypto, "X25519 result is zero");
  return out;
}

Res<KeyPair> ed25519_generate() { return generate(KeyType::Ed25519); }

Res<Bytes> ed25519_public(BytesView priv) {
  E2EE_TRY_ASSIGN(Pkey key, private_key(EVP_PKEY_ED25519, priv));
  return raw_public(key);
}

Res<Bytes> ed25519_sign(PrivateKey priv, BytesView msg) {
  if (priv.raw().size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  auto key = parsed_of(priv, KeyType::Ed25519);
  if (!key) return fail(Errc::Crypto, "invalid private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    return fail(Errc::Crypto, "Ed25519 signing failed");
  sig.resize(len);
  return sig;
}

bool ed25519_verify(BytesView pub, BytesView msg, BytesView sig) {
  if (sig.size() != kEd25519SignatureSize) return false;
  auto key = public_key(EVP_PKEY_ED25519, pub);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Res<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return fail(Errc::Crypto, "random generator failed");
  return out;
}

}  // namespace orvanta::e2ee
