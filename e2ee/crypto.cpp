#include "e2ee/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <mutex>

namespace orvanta::e2ee {
namespace {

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

// Keys are built from raw bytes through a context made once per thread and
// key type: making one looks the key type up in the provider's tables.
struct FromDataCtxs {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx[2];
  EVP_PKEY_CTX* get(int type) {
    auto& c = ctx[type == EVP_PKEY_X25519 ? 0 : 1];
    if (!c) {
      c.reset(EVP_PKEY_CTX_new_from_name(nullptr, key_name(type), nullptr));
      if (c && EVP_PKEY_fromdata_init(c.get()) != 1) c.reset();
    }
    return c.get();
  }
};

Pkey key_from(int type, int selection, const char* param, BytesView raw) {
  thread_local FromDataCtxs ctxs;
  EVP_PKEY_CTX* ctx = ctxs.get(type);
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(param, const_cast<std::uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) return nullptr;
  return Pkey(key);
}

Res<Pkey> private_key(int type, BytesView priv) {
  if (priv.size() != 32) return fail(Errc::InvalidArgument, "private key must be 32 bytes");
  // The public half is computed from the private one.
  Pkey key = key_from(type, EVP_PKEY_KEYPAIR, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  if (!key) return fail(Errc::Crypto, "invalid private key");
  return key;
}
Res<Pkey> public_key(int type, BytesView pub) {
  if (pub.size() != 32) return fail(Errc::InvalidArgument, "public key must be 32 bytes");
  Pkey key = key_from(type, EVP_PKEY_PUBLIC_KEY, OSSL_PKEY_PARAM_PUB_KEY, pub);
  if (!key) return fail(Errc::Crypto, "invalid public key");
  return key;
}

int evp_type(KeyType t) { return t == KeyType::X25519 ? EVP_PKEY_X25519 : EVP_PKEY_ED25519; }

}  // namespace

using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct ParsedKey {
  KeyType type;
  Bytes priv;  // what the key was parsed from, to notice a changed pair
  Bytes pub;
  Pkey pkey;
  // The key's operation context (Ed25519 signing or X25519 derivation), set
  // up on first use and kept: setting one up costs about a third of the
  // operation. One caller uses it at a time; a caller that finds it busy
  // sets up one of its own. Freeing it drops its reference to the key.
  mutable std::mutex op_mu;
  mutable MdCtx sign_ctx;
  mutable PkeyCtx derive_ctx;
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
  // One key generation context per thread and key type, for the same
  // reason as above.
  thread_local PkeyCtx ctxs[2];
  PkeyCtx& ctx = ctxs[type == KeyType::X25519 ? 0 : 1];
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, key_name(evp_type(type)), nullptr));
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) != 1) ctx.reset();
  }
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return fail(Errc::Crypto, "key generation failed");
  Pkey key(raw);
  E2EE_TRY_ASSIGN(Bytes priv, raw_private(key));
  E2EE_TRY_ASSIGN(Bytes pub, raw_public(key));
  KeyPair kp(priv, pub);
  kp.adopt(std::make_shared<const ParsedKey>(type, std::move(priv), std::move(pub), std::move(key)));
  return kp;
}

// Runs `op` on the key's kept context (made by `make` when missing) when no
// other caller holds it, else on a context made for this call alone. A kept
// context that fails is dropped and the operation tried once on a fresh one.
template <class Ctx, class Make, class Op>
bool with_context(const ParsedKey& key, Ctx& kept, Make make, Op op) {
  std::unique_lock lock(key.op_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    if (!kept) kept = make();
    if (kept && op(kept.get())) return true;
    kept.reset();
  }
  Ctx own = make();
  return own && op(own.get());
}

bool sign_into(const ParsedKey& key, BytesView msg, std::uint8_t* sig) {
  auto make = [&key] {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey.get()) != 1) ctx.reset();
    return ctx;
  };
  return with_context(key, key.sign_ctx, make, [&](EVP_MD_CTX* ctx) {
    size_t len = kEd25519SignatureSize;
    return EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size()) == 1 && len == kEd25519SignatureSize;
  });
}

bool derive_into(const ParsedKey& key, EVP_PKEY* peer, std::uint8_t* out) {
  auto make = [&key] {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    if (ctx && EVP_PKEY_derive_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  };
  return with_context(key, key.derive_ctx, make, [&](EVP_PKEY_CTX* ctx) {
    size_t len = kX25519Size;
    // The peer's key needs no check of its own: an X25519 public key is any
    // 32 bytes, and a point of small order shows as the all-zero result,
    // refused by the caller.
    return EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 &&
           len == kX25519Size;
  });
}

// Verification contexts for the public keys this thread verified with
// lately, ready for the next signature: a group's members sign again and
// again, and setting up a key costs about a third of a verification. Holds
// public keys only; bounded, the oldest entry making room.
class VerifyCache {
 public:
  EVP_MD_CTX* get(BytesView pub) {
    for (Entry& e : entries_)
      if (e.ctx && std::memcmp(e.pub.data(), pub.data(), e.pub.size()) == 0) return e.ctx.get();
    auto key = public_key(EVP_PKEY_ED25519, pub);
    if (!key) return nullptr;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) return nullptr;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    std::memcpy(e.pub.data(), pub.data(), e.pub.size());
    e.ctx = std::move(ctx);
    return e.ctx.get();
  }

 private:
  struct Entry {
    std::array<std::uint8_t, 32> pub{};
    MdCtx ctx;
  };
  std::array<Entry, 32> entries_;
  std::size_t next_ = 0;
};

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

namespace {

// The hash functions' own interfaces, which OpenSSL 3 marks deprecated but
// keeps, over the same assembly: a digest context of the high-level
// interface sets up a provider object each time it starts, twice per HMAC,
// and that cost twice the hashing of the short inputs a key schedule feeds
// HMAC. The state is wiped when the hasher goes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Hasher {
 public:
  explicit Hasher(HashAlg h) : h_(h) {}
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { OPENSSL_cleanse(&state_, sizeof state_); }
  void start() {
    if (h_ == HashAlg::Sha256)
      SHA256_Init(&state_.s256);
    else if (h_ == HashAlg::Sha384)
      SHA384_Init(&state_.s512);
    else
      SHA512_Init(&state_.s512);
  }
  void add(BytesView b) {
    if (b.empty()) return;
    if (h_ == HashAlg::Sha256)
      SHA256_Update(&state_.s256, b.data(), b.size());
    else
      SHA512_Update(&state_.s512, b.data(), b.size());  // SHA-384 updates as SHA-512 does
  }
  void finish(std::uint8_t* out) {
    if (h_ == HashAlg::Sha256)
      SHA256_Final(out, &state_.s256);
    else if (h_ == HashAlg::Sha384)
      SHA384_Final(out, &state_.s512);
    else
      SHA512_Final(out, &state_.s512);
  }

 private:
  HashAlg h_;
  union State {
    SHA256_CTX s256;
    SHA512_CTX s512;
  } state_{};
};
#pragma GCC diagnostic pop

// HMAC (RFC 2104) over the parts of its input, without concatenating them.
// The crypto library's HMAC copies three digest states per key, an
// allocation each, which cost more than the hashing itself.
void hmac_into(HashAlg h, BytesView key, std::span<const BytesView> data, std::uint8_t* out) {
  const std::size_t block = h == HashAlg::Sha256 ? 64 : 128;
  const std::size_t hl = hash_size(h);
  std::uint8_t k[128] = {}, pad[128], inner[64];
  Hasher hasher(h);
  if (key.size() > block) {
    hasher.start();
    hasher.add(key);
    hasher.finish(k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  hasher.start();
  hasher.add(BytesView(pad, block));
  for (BytesView part : data) hasher.add(part);
  hasher.finish(inner);
  for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  hasher.start();
  hasher.add(BytesView(pad, block));
  hasher.add(BytesView(inner, hl));
  hasher.finish(out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace

Bytes hmac(HashAlg h, BytesView key, BytesView data) { return hmac(h, key, {data}); }

Bytes hmac(HashAlg h, BytesView key, std::initializer_list<BytesView> parts) {
  return hmac(h, key, std::span<const BytesView>(parts.begin(), parts.size()));
}

Bytes hmac(HashAlg h, BytesView key, std::span<const BytesView> parts) {
  Bytes out(hash_size(h));
  hmac_into(h, key, parts, out.data());
  return out;
}

Bytes hkdf_extract(HashAlg h, BytesView salt, BytesView ikm) { return hmac(h, salt, ikm); }

Res<Bytes> hkdf_expand(HashAlg h, BytesView prk, BytesView info, std::size_t length) {
  const std::size_t hl = hash_size(h);
  if (length > 255 * hl) return fail(Errc::InvalidArgument, "HKDF output too long");
  Bytes out((length + hl - 1) / hl * hl);
  // T(i) = HMAC(PRK, T(i - 1) | info | i), written straight into the output.
  for (std::size_t i = 1, at = 0; at < length; ++i, at += hl) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    const BytesView previous = at == 0 ? BytesView{} : BytesView(out.data() + at - hl, hl);
    const BytesView parts[] = {previous, info, BytesView(&counter, 1)};
    hmac_into(h, prk, parts, out.data() + at);
  }
  if (out.size() > length) {
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
  }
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
  std::memcpy(k.key_.data(), key.data(), key.size());
  k.has_key_ = true;
  return k;
}

AeadKey::AeadKey(AeadKey&& o) noexcept : alg_(o.alg_), key_(o.key_), has_key_(o.has_key_), enc_(o.enc_), dec_(o.dec_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
  o.has_key_ = false;
  o.enc_ = o.dec_ = nullptr;
}
AeadKey& AeadKey::operator=(AeadKey&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    alg_ = o.alg_;
    key_ = o.key_;
    has_key_ = o.has_key_;
    enc_ = o.enc_;
    dec_ = o.dec_;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
    o.has_key_ = false;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}
AeadKey::~AeadKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(enc_);  // frees also wipe the key schedule
  EVP_CIPHER_CTX_free(dec_);
}

evp_cipher_ctx_st* AeadKey::make_context(bool seal) {
  evp_cipher_ctx_st*& ctx = seal ? enc_ : dec_;
  if (ctx || !has_key_) return ctx;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex2(c.get(), cipher_of(alg_), nullptr, nullptr, seal ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex2(c.get(), nullptr, key_.data(), nullptr, seal ? 1 : 0, nullptr) != 1)
    return nullptr;
  ctx = c.release();
  return ctx;
}

Status AeadKey::seal_into(BytesView nonce, BytesView aad, BytesView pt, std::uint8_t* out, BytesView aad2) {
  if (!has_key_) return fail(Errc::InvalidArgument, "empty AEAD key");
  evp_cipher_ctx_st* enc = context(true);
  if (!enc) return fail(Errc::Crypto, "cannot set up AEAD key");
  if (nonce.size() != kAeadNonceSize) return fail(Errc::InvalidArgument, "wrong nonce size");
  if (pt.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad2.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(Errc::InvalidArgument, "input too large");
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return fail(Errc::Crypto, "AEAD nonce rejected");
  if (!aad.empty() && EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  if (!aad2.empty() && EVP_EncryptUpdate(enc, nullptr, &len, aad2.data(), static_cast<int>(aad2.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  if (!pt.empty() && EVP_EncryptUpdate(enc, out, &len, pt.data(), static_cast<int>(pt.size())) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  // The tag read as a parameter directly: the control call around it is a
  // long dispatch of its own.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + pt.size(), kAeadTagSize),
                      OSSL_PARAM_construct_end()};
  if (EVP_EncryptFinal_ex(enc, out + pt.size(), &fin) != 1 || EVP_CIPHER_CTX_get_params(enc, tag) != 1)
    return fail(Errc::Crypto, "AEAD encryption failed");
  return {};
}

Status AeadKey::open_into(BytesView nonce, BytesView aad, BytesView ct, std::uint8_t* out, BytesView aad2) {
  if (!has_key_) return fail(Errc::InvalidArgument, "empty AEAD key");
  evp_cipher_ctx_st* dec = context(false);
  if (!dec) return fail(Errc::Crypto, "cannot set up AEAD key");
  if (nonce.size() != kAeadNonceSize) return fail(Errc::InvalidArgument, "wrong nonce size");
  if (ct.size() < kAeadTagSize) return fail(Errc::Authentication, "ciphertext shorter than the tag");
  if (ct.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad2.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(Errc::InvalidArgument, "input too large");
  const std::size_t n = ct.size() - kAeadTagSize;
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return fail(Errc::Crypto, "AEAD nonce rejected");
  if (!aad.empty() && EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (!aad2.empty() && EVP_DecryptUpdate(dec, nullptr, &len, aad2.data(), static_cast<int>(aad2.size())) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  if (n > 0 && EVP_DecryptUpdate(dec, out, &len, ct.data(), static_cast<int>(n)) != 1)
    return fail(Errc::Crypto, "AEAD decryption failed");
  // The expected tag set as a parameter directly: the control call converts
  // it into one anyway, and handing it in with the nonce makes the cipher
  // parse its whole parameter set once more, both a good part of a small
  // packet's time.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                        const_cast<std::uint8_t*>(ct.data() + n), kAeadTagSize),
                      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(dec, tag) != 1) {
    if (n > 0) OPENSSL_cleanse(out, n);
    return fail(Errc::Crypto, "AEAD tag rejected");
  }
  if (EVP_DecryptFinal_ex(dec, out + n, &fin) != 1) {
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
  Bytes out(kX25519Size);
  if (!derive_into(*key, peer.get(), out.data())) return fail(Errc::Crypto, "X25519 key agreement failed");
  static const std::uint8_t zeros[kX25519Size] = {};
  if (CRYPTO_memcmp(out.data(), zeros, kX25519Size) == 0) return fail(Errc::Crypto, "X25519 result is zero");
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
  Bytes sig(kEd25519SignatureSize);
  if (!sign_into(*key, msg, sig.data())) return fail(Errc::Crypto, "Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(BytesView pub, BytesView msg, BytesView sig) {
  if (sig.size() != kEd25519SignatureSize || pub.size() != 32) return false;
  thread_local VerifyCache cache;
  EVP_MD_CTX* ctx = cache.get(pub);
  return ctx && EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Res<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return fail(Errc::Crypto, "random generator failed");
  return out;
}

}  // namespace orvanta::e2ee
