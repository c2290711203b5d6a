// The crypto library called directly, each context set up once and reused
// the way `openssl speed` runs its loops: the cost of the operations alone,
// the anchor our wrappers are held against.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <vector>

namespace orvanta::bench {

// One context per direction with the key set once; per frame a nonce, the
// associated data, the payload and the tag.
struct RawGcm {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  RawGcm() {
    std::uint8_t key[16] = {1};
    EVP_EncryptInit_ex2(enc, EVP_aes_128_gcm(), key, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, EVP_aes_128_gcm(), key, nullptr, nullptr);
  }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;
  ~RawGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  // The tag travels as a parameter read or set directly: the library's
  // control call converts it into one anyway, and on opening a tag handed in
  // with the nonce makes the cipher parse its whole parameter set again.
  // Both are the cheapest way through the library we know of, so that
  // nothing a wrapper can avoid is left in the anchor.
  void seal(const std::uint8_t* nonce, const std::vector<std::uint8_t>& aad, const std::vector<std::uint8_t>& pt,
            std::uint8_t* out) {
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, out, &len, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(enc, out + pt.size(), &len);
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + pt.size(), 16),
                        OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_get_params(enc, tag);
  }
  bool open(const std::uint8_t* nonce, const std::vector<std::uint8_t>& aad, const std::vector<std::uint8_t>& ct,
            std::uint8_t* out) {
    int len = 0;
    const std::size_t n = ct.size() - 16;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, out, &len, ct.data(), static_cast<int>(n));
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                          const_cast<std::uint8_t*>(ct.data() + n), 16),
                        OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(dec, tag);
    return EVP_DecryptFinal_ex(dec, out + n, &len) == 1;
  }
};

// Ed25519 and X25519 with a fixed key each: signing, verifying and deriving
// through contexts made once.
struct RawCurves {
  EVP_PKEY* ed = nullptr;
  EVP_PKEY* x = nullptr;
  EVP_PKEY* x_peer = nullptr;
  EVP_MD_CTX* sign_ctx = EVP_MD_CTX_new();
  EVP_MD_CTX* verify_ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* derive_ctx = nullptr;
  EVP_PKEY_CTX* keygen_ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);

  RawCurves() {
    EVP_PKEY_CTX* ed_gen = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
    EVP_PKEY_keygen_init(ed_gen);
    EVP_PKEY_keygen(ed_gen, &ed);
    EVP_PKEY_CTX_free(ed_gen);
    EVP_PKEY_keygen_init(keygen_ctx);
    EVP_PKEY_keygen(keygen_ctx, &x);
    EVP_PKEY_keygen(keygen_ctx, &x_peer);
    EVP_DigestSignInit(sign_ctx, nullptr, nullptr, nullptr, ed);
    EVP_DigestVerifyInit(verify_ctx, nullptr, nullptr, nullptr, ed);
    derive_ctx = EVP_PKEY_CTX_new(x, nullptr);
    EVP_PKEY_derive_init(derive_ctx);
    EVP_PKEY_derive_set_peer(derive_ctx, x_peer);
  }
  RawCurves(const RawCurves&) = delete;
  RawCurves& operator=(const RawCurves&) = delete;
  ~RawCurves() {
    EVP_PKEY_CTX_free(keygen_ctx);
    EVP_PKEY_CTX_free(derive_ctx);
    EVP_MD_CTX_free(sign_ctx);
    EVP_MD_CTX_free(verify_ctx);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(x);
    EVP_PKEY_free(x_peer);
  }

  // Writes 64 bytes.
  void sign(const std::vector<std::uint8_t>& msg, std::uint8_t* sig) {
    std::size_t len = 64;
    EVP_DigestSign(sign_ctx, sig, &len, msg.data(), msg.size());
  }
  bool verify(const std::vector<std::uint8_t>& msg, const std::uint8_t* sig) {
    return EVP_DigestVerify(verify_ctx, sig, 64, msg.data(), msg.size()) == 1;
  }
  // Writes 32 bytes.
  void derive(std::uint8_t* out) {
    std::size_t len = 32;
    EVP_PKEY_derive(derive_ctx, out, &len);
  }
  void generate() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(keygen_ctx, &key);
    EVP_PKEY_free(key);
  }
};

}  // namespace orvanta::bench
