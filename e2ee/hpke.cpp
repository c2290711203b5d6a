/*
 * Derives a shared secret between two X25519 key holders and turns it into a context that encrypts
 * messages or exports further secrets. The sender goes through encap, key_schedule and
 * context_from; the receiver goes through decap and the same last two steps, so both reach equal
 * keys when their inputs agree. A Context then counts its messages, and the count feeds each
 * nonce, so the receiver has to open messages in the order they were sealed. Both sides build
 * every hash input from the same labels in the same order, and a change to one derivation has to
 * be mirrored in its counterpart.
 */
#include "e2ee/hpke.hpp"

#include <limits>
#include <vector>

namespace orvanta::e2ee::hpke {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
// Byte length of the KEM's shared secret. It belongs to the KEM, so it stays 32 when the key
// schedule runs on SHA-384 or SHA-512.
constexpr std::size_t kNsecret = 32;  // DHKEM(X25519, HKDF-SHA256)

// Appends in big-endian order: 0x0020 becomes the bytes 00 20.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Gives nullopt for the export-only id as well as for unknown ids; supported() tells the two
// apart, and later callers read nullopt as "no AEAD".
std::optional<AeadAlg> aead_alg(std::uint16_t id) {
  switch (id) {
    case kAeadAes128Gcm: return AeadAlg::Aes128Gcm;
    case kAeadAes256Gcm: return AeadAlg::Aes256Gcm;
    case kAeadChaCha20Poly1305: return AeadAlg::ChaCha20Poly1305;
    default: return std::nullopt;
  }
}

std::optional<HashAlg> kdf_alg(std::uint16_t id) {
  switch (id) {
    case kKdfSha256: return HashAlg::Sha256;
    case kKdfSha384: return HashAlg::Sha384;
    case kKdfSha512: return HashAlg::Sha512;
    default: return std::nullopt;
  }
}

}  // namespace

bool supported(const Suite& s) {
  return s.kem == kKemX25519 && kdf_alg(s.kdf) && (aead_alg(s.aead) || s.aead == kAeadExportOnly);
}

// The context field holds just the mode and two hashes, so it is not wiped. Declaring this
// destructor suppresses the implicit move, so returning the struct by value may copy it; each copy
// wipes its own bytes.
KeyScheduleOutput::~KeyScheduleOutput() {
  wipe(secret);
  wipe(key);
  wipe(base_nonce);
  wipe(exporter_secret);
}

Context::~Context() {
  wipe(base_nonce_);
  wipe(exporter_secret_);
}

// XORs the sequence number, big-endian, into the last eight bytes of the base nonce. With a
// 12-byte nonce and seq 0x0102, byte 11 is XORed with 02 and byte 10 with 01. An export-only
// context has an empty base nonce and gets an empty result.
Bytes Context::nonce(std::uint64_t seq) const {
  Bytes n = base_nonce_;
  for (std::size_t i = 0; i < 8 && i < n.size(); ++i)
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

Res<Bytes> Context::seal(BytesView aad, BytesView pt) {
  if (!aead_) return fail(Errc::Unsupported, "export-only HPKE context cannot seal");
  // The maximum value itself is refused, so the increment below cannot wrap to 0 and repeat a
  // nonce under the same key.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail(Errc::Exhausted, "HPKE sequence number exhausted");
  Bytes out(pt.size() + kAeadTagSize);
  E2EE_TRY(aead_->seal_into(nonce(seq_), aad, pt, out.data()));
  // Advances only after success, so a failed call leaves the context at the same sequence number.
  ++seq_;
  return out;
}

Res<Bytes> Context::open(BytesView aad, BytesView ct) {
  if (!aead_) return fail(Errc::Unsupported, "export-only HPKE context cannot open");
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail(Errc::Exhausted, "HPKE sequence number exhausted");
  // Must come before the subtraction below, which is unsigned and would wrap to a huge size for a
  // short input.
  if (ct.size() < kAeadTagSize) return fail(Errc::Authentication, "ciphertext shorter than the tag");
  Bytes out(ct.size() - kAeadTagSize);
  E2EE_TRY(aead_->open_into(nonce(seq_), aad, ct, out.data()));
  // A message that fails to verify does not use up a number, so the genuine message for this
  // position can still be opened afterwards.
  ++seq_;
  return out;
}

// Repeats the byte layout of Hpke::labeled_expand with the label "sec", because a Context keeps
// the suite but no Hpke; the two layouts must stay identical. It leaves the sequence number alone
// and also works for export-only suites.
Res<Bytes> Context::export_secret(BytesView exporter_context, std::size_t length) const {
  auto h = kdf_alg(suite_.kdf).value_or(HashAlg::Sha256);
  Bytes suite_id = to_bytes("HPKE");
  put_u16(suite_id, suite_.kem);
  put_u16(suite_id, suite_.kdf);
  put_u16(suite_id, suite_.aead);
  // Checked before the cast to 16 bits, where 0x10000 would be written as 0.
  if (length > 0xFFFF) return fail(Errc::InvalidArgument, "export length too large");
  Bytes info;
  put_u16(info, static_cast<std::uint16_t>(length));
  info.insert(info.end(), kVersionLabel.begin(), kVersionLabel.end());
  info.insert(info.end(), suite_id.begin(), suite_id.end());
  for (char c : std::string_view("sec")) info.push_back(static_cast<std::uint8_t>(c));
  info.insert(info.end(), exporter_context.begin(), exporter_context.end());
  return hkdf_expand(h, exporter_secret_, info, length);
}

Res<Hpke> Hpke::create(Suite suite) {
  // Guarantees that the kdf_alg lookup below has a value to dereference.
  if (!supported(suite)) return fail(Errc::Unsupported, "unsupported HPKE suite");
  Hpke h;
  h.suite_ = suite;
  h.kdf_hash_ = *kdf_alg(suite.kdf);
  // The KEM id is 3 + 2 = 5 bytes and the HPKE id 4 + 6 = 10. labeled_extract and labeled_expand
  // pick their hash by testing for size 5, so these lengths must not change.
  h.kem_suite_id_ = to_bytes("KEM");
  put_u16(h.kem_suite_id_, suite.kem);
  h.hpke_suite_id_ = to_bytes("HPKE");
  put_u16(h.hpke_suite_id_, suite.kem);
  put_u16(h.hpke_suite_id_, suite.kdf);
  put_u16(h.hpke_suite_id_, suite.aead);
  return h;
}

std::size_t Hpke::key_size() const {
  auto a = aead_alg(suite_.aead);
  return a ? aead_key_size(*a) : 0;
}

Bytes Hpke::labeled_extract(BytesView suite_id, BytesView salt, std::string_view label, BytesView ikm) const {
  return labeled_extract(suite_id, salt, label, std::span<const BytesView>(&ikm, 1));
}

Bytes Hpke::labeled_extract(BytesView suite_id, BytesView salt, std::string_view label,
                            std::span<const BytesView> ikm) const {
  // The KEM always extracts with HKDF-SHA256; the key schedule with the suite's KDF.
  HashAlg h = (suite_id.size() == 5) ? HashAlg::Sha256 : kdf_hash_;
  // HKDF-Extract is HMAC keyed with the salt; the labelled input goes in as
  // its parts, so a large info (a Welcome's) is neither copied nor wiped.
  auto bytes = [](std::string_view s) { return BytesView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // The parts follow one another without separators, so the way ikm is split does not affect the
  // result.
  std::vector<BytesView> parts{bytes(kVersionLabel), suite_id, bytes(label)};
  parts.insert(parts.end(), ikm.begin(), ikm.end());
  return hmac(h, salt, parts);
}

// The requested length is part of the hashed input, so asking for 16 bytes does not give a prefix
// of the 32-byte output.
Res<Bytes> Hpke::labeled_expand(BytesView suite_id, BytesView prk, std::string_view label, BytesView info,
                                std::size_t length) const {
  if (length > 0xFFFF) return fail(Errc::InvalidArgument, "expand length too large");
  Bytes labeled;
  put_u16(labeled, static_cast<std::uint16_t>(length));
  labeled.insert(labeled.end(), kVersionLabel.begin(), kVersionLabel.end());
  labeled.insert(labeled.end(), suite_id.begin(), suite_id.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), info.begin(), info.end());
  HashAlg h = (suite_id.size() == 5) ? HashAlg::Sha256 : kdf_hash_;
  return hkdf_expand(h, prk, labeled, length);
}

// Takes one DH result, or two joined in the authenticated modes. The intermediate key is wiped
// before the outcome is looked at, so it is gone on failure too.
Res<Bytes> Hpke::extract_and_expand(BytesView dh, BytesView kem_context) const {
  Bytes prk = labeled_extract(kem_suite_id_, {}, "eae_prk", dh);
  auto out = labeled_expand(kem_suite_id_, prk, "shared_secret", kem_context, kNsecret);
  wipe(prk);
  return out;
}

// Deterministic: the same ikm gives the same key pair, so ikm has to be as secret as the private
// key.
Res<KeyPair> Hpke::derive_key_pair(BytesView ikm) const {
  Bytes prk = labeled_extract(kem_suite_id_, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(kem_suite_id_, prk, "sk", {}, kX25519Size);
  wipe(prk);
  if (!sk) return orvanta::unexpected(sk.error());
  return x25519_key_pair(std::move(*sk));
}

Res<KeyPair> Hpke::generate_key_pair() const { return x25519_generate(); }

Res<Hpke::Encapsulation> Hpke::encap(BytesView pk_r, const KeyPair* sender, const KeyPair* ephemeral) const {
  KeyPair eph;
  if (ephemeral) {
    // Works on a copy, so the wipe below does not touch the caller's key pair.
    eph = *ephemeral;
  } else {
    E2EE_TRY_ASSIGN(eph, generate_key_pair());
  }
  E2EE_TRY_ASSIGN(Bytes dh, x25519_dh(eph, pk_r));
  wipe(eph.priv);
  // Binds the secret to both public keys. The order is ephemeral, recipient, then sender if there
  // is one, and decap must build the same bytes.
  Bytes kem_context = concat(eph.pub, pk_r);
  if (sender) {
    auto dh2 = x25519_dh(*sender, pk_r);
    if (!dh2) {
      wipe(dh);
      return orvanta::unexpected(dh2.error());
    }
    // The ephemeral result comes first and the static one second, giving 64 bytes in place of 32;
    // decap joins them in the same order.
    dh.insert(dh.end(), dh2->begin(), dh2->end());
    wipe(*dh2);
    kem_context.insert(kem_context.end(), sender->pub.begin(), sender->pub.end());
  }
  auto ss = extract_and_expand(dh, kem_context);
  wipe(dh);
  if (!ss) return orvanta::unexpected(ss.error());
  return Encapsulation{std::move(*ss), std::move(eph.pub)};
}

Res<Bytes> Hpke::decap(BytesView enc, PrivateKey sk, BytesView pk_s) const {
  // A raw key is parsed once here for both of its uses.
  KeyPair own;
  // `own` is declared outside this block because sk_r refers to it for the rest of the function.
  if (!sk.pair()) {
    E2EE_TRY_ASSIGN(own, x25519_key_pair(Bytes(sk.raw().begin(), sk.raw().end())));
  }
  const KeyPair& sk_r = sk.pair() ? *sk.pair() : own;
  E2EE_TRY_ASSIGN(Bytes dh, x25519_dh(sk_r, enc));
  // The recipient's public key is recomputed from the private one, so the caller need not supply
  // it to match the sender's kem_context.
  E2EE_TRY_ASSIGN(Bytes pk_r, x25519_public(sk_r));
  Bytes kem_context = concat(enc, pk_r);
  if (!pk_s.empty()) {
    // Equals the sender's DH of its static key with pk_r, so a wrong pk_s leads to a different
    // shared secret rather than an error here.
    auto dh2 = x25519_dh(sk_r, pk_s);
    if (!dh2) {
      wipe(dh);
      return orvanta::unexpected(dh2.error());
    }
    dh.insert(dh.end(), dh2->begin(), dh2->end());
    wipe(*dh2);
    kem_context.insert(kem_context.end(), pk_s.begin(), pk_s.end());
  }
  auto ss = extract_and_expand(dh, kem_context);
  wipe(dh);
  return ss;
}

Res<KeyScheduleOutput> Hpke::key_schedule(Mode mode, BytesView shared_secret, const Inputs& in) const {
  const bool psk_mode = mode == Mode::Psk || mode == Mode::AuthPsk;
  // A PSK and its id must come together; the next two checks then tie their presence to the mode.
  if (in.psk.empty() != in.psk_id.empty()) return fail(Errc::InvalidArgument, "inconsistent PSK inputs");
  if (psk_mode && in.psk.empty()) return fail(Errc::InvalidArgument, "missing PSK");
  if (!psk_mode && !in.psk.empty()) return fail(Errc::InvalidArgument, "PSK given in a non-PSK mode");
  KeyScheduleOutput ks;
  Bytes psk_id_hash = labeled_extract(hpke_suite_id_, {}, "psk_id_hash", in.psk_id);
  // When info_parts is set, `info` is ignored.
  Bytes info_hash = in.info_parts.empty() ? labeled_extract(hpke_suite_id_, {}, "info_hash", in.info)
                                          : labeled_extract(hpke_suite_id_, {}, "info_hash", in.info_parts);
  // Layout is mode byte, psk_id_hash, info_hash: 1 + 32 + 32 = 65 bytes with SHA-256. Sides that
  // disagree on any of these derive different keys.
  ks.key_schedule_context.push_back(static_cast<std::uint8_t>(mode));
  ks.key_schedule_context.insert(ks.key_schedule_context.end(), psk_id_hash.begin(), psk_id_hash.end());
  ks.key_schedule_context.insert(ks.key_schedule_context.end(), info_hash.begin(), info_hash.end());
  // The shared secret is the salt and the PSK the input; without a PSK the input is empty but the
  // step still runs.
  ks.secret = labeled_extract(hpke_suite_id_, shared_secret, "secret", in.psk);
  // Export-only suites skip this, leaving key and base_nonce empty.
  if (auto a = aead_alg(suite_.aead)) {
    E2EE_TRY_ASSIGN(ks.key, labeled_expand(hpke_suite_id_, ks.secret, "key", ks.key_schedule_context, aead_key_size(*a)));
    E2EE_TRY_ASSIGN(ks.base_nonce,
                    labeled_expand(hpke_suite_id_, ks.secret, "base_nonce", ks.key_schedule_context, kAeadNonceSize));
  }
  E2EE_TRY_ASSIGN(ks.exporter_secret, labeled_expand(hpke_suite_id_, ks.secret, "exp", ks.key_schedule_context,
                                                      hash_size(kdf_hash_)));
  return ks;
}

// Copies what it needs and starts at sequence number 0. Two sealing contexts built from one output
// would repeat key and nonce pairs, so build just one.
Res<Context> Hpke::context_from(const KeyScheduleOutput& ks) const {
  Context c;
  c.suite_ = suite_;
  if (auto a = aead_alg(suite_.aead)) {
    E2EE_TRY_ASSIGN(c.aead_, AeadKey::create(*a, ks.key));
  }
  c.base_nonce_ = ks.base_nonce;
  c.exporter_secret_ = ks.exporter_secret;
  return c;
}

namespace {
// Either PSK field selects a PSK mode; a half-filled pair is then rejected by key_schedule.
Mode mode_of(const Inputs& in, bool auth) {
  bool psk = !in.psk.empty() || !in.psk_id.empty();
  if (auth) return psk ? Mode::AuthPsk : Mode::Auth;
  return psk ? Mode::Psk : Mode::Base;
}
}  // namespace

Res<SenderSetup> Hpke::setup_sender(BytesView pk_r, const Inputs& in, const KeyPair* sender,
                                    const KeyPair* ephemeral) const {
  E2EE_TRY_ASSIGN(Encapsulation e, encap(pk_r, sender, ephemeral));
  auto ks = key_schedule(mode_of(in, sender != nullptr), e.shared_secret, in);
  // Wiped before the error check so that both outcomes clear it.
  wipe(e.shared_secret);
  if (!ks) return orvanta::unexpected(ks.error());
  E2EE_TRY_ASSIGN(Context c, context_from(*ks));
  return SenderSetup{std::move(e.enc), std::move(c)};
}

// A mismatch in info, PSK or sender key is not detected here; it shows up when the first open
// fails.
Res<Context> Hpke::setup_receiver(BytesView enc, PrivateKey sk_r, const Inputs& in, BytesView pk_s) const {
  E2EE_TRY_ASSIGN(Bytes ss, decap(enc, sk_r, pk_s));
  auto ks = key_schedule(mode_of(in, !pk_s.empty()), ss, in);
  wipe(ss);
  if (!ks) return orvanta::unexpected(ks.error());
  return context_from(*ks);
}

// Each call encapsulates to a fresh ephemeral key, which is why starting at sequence number 0
// every time does not repeat a nonce under one key.
Res<Hpke::Sealed> Hpke::seal(BytesView pk_r, BytesView info, BytesView aad, BytesView pt) const {
  E2EE_TRY_ASSIGN(SenderSetup s, setup_sender(pk_r, Inputs{info, {}, {}}));
  E2EE_TRY_ASSIGN(Bytes ct, s.context.seal(aad, pt));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Res<Bytes> Hpke::open(BytesView enc, PrivateKey sk_r, BytesView info, BytesView aad, BytesView ct) const {
  E2EE_TRY_ASSIGN(Context c, setup_receiver(enc, sk_r, Inputs{info, {}, {}}));
  return c.open(aad, ct);
}

}  // namespace orvanta::e2ee::hpke
