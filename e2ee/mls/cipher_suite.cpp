/*
 * Binds a suite id to its AEAD and HPKE instance and builds the labelled inputs for deriving,
 * hashing, signing and encrypting. Labels for expansion, signatures and HPKE pass through
 * write_label, which adds the protocol prefix, so two uses with different labels get different
 * inputs. Signing and verifying share one encoder, as do encrypting and decrypting, which keeps
 * the two sides byte for byte equal. A CipherSuite holds no per-message state: each encryption
 * sets up its own HPKE context and uses it once.
 */
#include "e2ee/mls/cipher_suite.hpp"

#include <array>
#include <string>

#include "e2ee/codec.hpp"

namespace orvanta::e2ee::mls {
namespace {

// Eight bytes, with the trailing space included.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// The label with its prefix as opaque<V>, written in place: the key
// schedule derives dozens of secrets per commit.
void write_label(Writer& w, std::string_view label) {
  // One length covers prefix and label together: a six-byte label is written with length 14.
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(BytesView(reinterpret_cast<const std::uint8_t*>(kLabelPrefix.data()), kLabelPrefix.size()));
  w.raw(BytesView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

}  // namespace

// create() relies on this list: its else branch takes any accepted id other than the first as
// ChaCha20-Poly1305, so a new id needs its own branch there.
bool suite_supported(std::uint16_t id) {
  return id == kSuiteX25519Aes128Sha256Ed25519 || id == kSuiteX25519ChaChaSha256Ed25519;
}

Res<CipherSuite> CipherSuite::create(std::uint16_t id) {
  if (!suite_supported(id)) return fail(Errc::Unsupported, "unsupported cipher suite " + std::to_string(id));
  CipherSuite s;
  s.id_ = id;
  hpke::Suite hs;
  hs.kem = hpke::kKemX25519;
  hs.kdf = hpke::kKdfSha256;
  if (id == kSuiteX25519Aes128Sha256Ed25519) {
    s.aead_ = AeadAlg::Aes128Gcm;
    hs.aead = hpke::kAeadAes128Gcm;
  } else {
    s.aead_ = AeadAlg::ChaCha20Poly1305;
    hs.aead = hpke::kAeadChaCha20Poly1305;
  }
  E2EE_TRY_ASSIGN(hpke::Hpke h, hpke::Hpke::create(hs));
  // Shared and const, so copies of a suite use one Hpke instance.
  s.hpke_ = std::make_shared<const hpke::Hpke>(std::move(h));
  return s;
}

Res<Bytes> CipherSuite::expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                          std::size_t length) const {
  // The length is encoded in 16 bits below; a larger value would be cut off and no longer match
  // the output size.
  if (length > 0xFFFF) return fail(Errc::InvalidArgument, "expand length too large");
  Writer w;
  // KDFLabel in one allocation: length, label and context with their prefixes.
  w.reserve(2 + 4 + kLabelPrefix.size() + label.size() + 4 + context.size());
  w.u16(static_cast<std::uint16_t>(length));
  write_label(w, label);
  w.opaque(context);
  return expand(secret, w.bytes(), length);
}

// The empty context is still encoded, as a zero length.
Res<Bytes> CipherSuite::derive_secret(BytesView secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, hash_size());
}

// The generation becomes a four-byte big-endian context: 258 gives 00 00 01 02. Each generation
// therefore derives a separate value from the same secret.
Res<Bytes> CipherSuite::derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                           std::size_t length) const {
  const std::uint8_t context[4] = {static_cast<std::uint8_t>(generation >> 24),
                                   static_cast<std::uint8_t>(generation >> 16),
                                   static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  return expand_with_label(secret, label, BytesView(context, sizeof context), length);
}

// Unlike the other helpers this adds no prefix, so callers pass the full label. Both fields carry
// their length, so bytes cannot shift between label and value unnoticed.
Bytes CipherSuite::ref_hash(std::string_view label, BytesView value) const {
  Writer w;
  w.opaque(to_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

Res<Bytes> CipherSuite::sign_with_label(PrivateKey priv, std::string_view label, BytesView content) const {
  // The lambda holds a view, not a copy, so `content` must stay valid until the call returns.
  return sign_written_with_label(priv, label, [content](Writer& w) { w.raw(content); });
}

bool CipherSuite::verify_with_label(BytesView pub, std::string_view label, BytesView content,
                                    BytesView sig) const {
  return verify_written_with_label(pub, label, [content](Writer& w) { w.raw(content); }, sig);
}

std::size_t CipherSuite::write_sign_content(Writer& w, std::string_view label, const ContentWriter& write) {
  write_label(w, label);
  return w.vec(write);
}

namespace {
// Used for both signing and verifying, so `write` must encode the same bytes on each side or
// verification fails.
Bytes sign_content(std::string_view label, const CipherSuite::ContentWriter& write) {
  Writer w;
  CipherSuite::write_sign_content(w, label, write);
  return std::move(w).take();
}

// EncryptContext (the full label and the context, each with its length
// prefix) as two parts, the prefixes in `head`: the context (a Welcome's
// encrypted GroupInfo, as large as the tree) is not copied.
std::array<BytesView, 2> encrypt_context(Writer& head, std::string_view label, BytesView context) {
  // Only the length of the context goes into `head`; its bytes stay where they are. The returned
  // views point into `head` and `context`, so both must outlive them, and `head` must not be
  // written again because it could reallocate.
  write_label(head, label);
  head.varint(context.size());
  return {BytesView(head.bytes()), context};
}
}  // namespace

Res<Bytes> CipherSuite::sign_written_with_label(PrivateKey priv, std::string_view label,
                                                const ContentWriter& write) const {
  return ed25519_sign(priv, sign_content(label, write));
}

bool CipherSuite::verify_written_with_label(BytesView pub, std::string_view label, const ContentWriter& write,
                                            BytesView sig) const {
  return ed25519_verify(pub, sign_content(label, write), sig);
}

Res<CipherSuite::HpkeSealed> CipherSuite::encrypt_with_label(BytesView pub, std::string_view label,
                                                             BytesView context, BytesView plaintext) const {
  // Declared here because `info` views its buffer, which must last until setup_sender has hashed
  // it.
  Writer head;
  const auto info = encrypt_context(head, label, context);
  hpke::Inputs in;
  // `info` itself stays empty; the key schedule uses the parts instead.
  in.info_parts = info;
  E2EE_TRY_ASSIGN(hpke::SenderSetup s, hpke_->setup_sender(pub, in));
  // The label and context are already bound through the HPKE info, so the additional data is
  // empty.
  E2EE_TRY_ASSIGN(Bytes ct, s.context.seal({}, plaintext));
  return HpkeSealed{std::move(s.enc), std::move(ct)};
}

// Rebuilds the info from the caller's label and context. If either differs from what the sender
// used, setup still succeeds and the final open reports the failure.
Res<Bytes> CipherSuite::decrypt_with_label(PrivateKey priv, std::string_view label, BytesView context,
                                           BytesView kem_output, BytesView ciphertext) const {
  Writer head;
  const auto info = encrypt_context(head, label, context);
  hpke::Inputs in;
  in.info_parts = info;
  E2EE_TRY_ASSIGN(hpke::Context c, hpke_->setup_receiver(kem_output, priv, in));
  return c.open({}, ciphertext);
}

}  // namespace orvanta::e2ee::mls
