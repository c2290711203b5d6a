/*
 * Builds and opens Welcome messages. The sender signs the GroupInfo, then seal encrypts it under a
 * key derived from the joiner and PSK secrets and encrypts each member's GroupSecrets with that
 * ciphertext as context. The receiver goes the other way: find_secrets picks its entry,
 * open_group_secrets yields the GroupSecrets, and open_group_info derives the same key again to
 * decrypt the GroupInfo. Opening does not check the signature; verify_group_info is a separate
 * call, made with the signer's public key.
 */
#include "e2ee/mls/welcome.hpp"

namespace orvanta::e2ee::mls::welcome {

Res<Bytes> welcome_secret(const CipherSuite& cs, BytesView joiner_secret, BytesView psk_secret) {
  // With no PSK, extract gets hash_size() zero bytes in place of the secret, 32 of them for a
  // 32-byte hash.
  Bytes psk = psk_secret.empty() ? Bytes(cs.hash_size(), 0) : Bytes(psk_secret.begin(), psk_secret.end());
  Bytes member = cs.extract(joiner_secret, psk);
  auto out = cs.derive_secret(member, "welcome");
  wipe(member);
  return out;
}

Status sign_group_info(const CipherSuite& cs, GroupInfo& info, PrivateKey signature_priv) {
  E2EE_TRY(sign_and_encode_group_info(cs, info, signature_priv));
  return {};
}

Res<EncodedGroupInfo> sign_and_encode_group_info(const CipherSuite& cs, GroupInfo& info, PrivateKey signature_priv) {
  // Room for all of it at once: the extensions (the tree) are nearly all of
  // a large GroupInfo.
  std::size_t size = 256 + info.group_context.group_id.size() + info.confirmation_tag.size();
  // Eight bytes beside the data leave room for an extension's two-byte type and its length prefix.
  for (const Extension& e : info.extensions) size += e.data.size() + 8;
  for (const Extension& e : info.group_context.extensions) size += e.data.size() + 8;
  Writer w;
  w.reserve(size);
  EncodedGroupInfo out;
  out.at = CipherSuite::write_sign_content(w, "GroupInfoTBS", [&info](Writer& b) { info.write_to_be_signed(b); });
  // Tested before signing, so that an incomplete encoding never gets a signature.
  if (!w.ok()) return fail(Errc::TooLarge, "group info too large to be encoded");
  E2EE_TRY_ASSIGN(info.signature, ed25519_sign(signature_priv, w.bytes()));
  // The signature directly follows the to-be-signed part, which completes the encoding. The label
  // stays in front of it: were `at` 20, bytes() would skip the first 20 bytes of the buffer.
  w.opaque(info.signature);
  out.buffer = std::move(w).take();
  return out;
}

bool verify_group_info(const CipherSuite& cs, const GroupInfo& info, BytesView signature_pub) {
  return cs.verify_written_with_label(
      signature_pub, "GroupInfoTBS", [&info](Writer& w) { info.write_to_be_signed(w); }, info.signature);
}

namespace {
// Shared by seal and open_group_info so that both sides derive the same key and nonce from the
// same two secrets.
Res<key_schedule::WelcomeKey> key_for(const CipherSuite& cs, BytesView joiner_secret, BytesView psk_secret) {
  E2EE_TRY_ASSIGN(Bytes ws, welcome_secret(cs, joiner_secret, psk_secret));
  auto k = key_schedule::welcome_key(cs, ws);
  wipe(ws);
  return k;
}
}  // namespace

// Encodes `info` as it stands, so it must be signed beforehand.
Res<Welcome> seal(const CipherSuite& cs, const GroupInfo& info, BytesView joiner_secret, BytesView psk_secret,
                  const std::vector<NewMember>& members) {
  return seal(cs, serialize(info), joiner_secret, psk_secret, members);
}

Res<Welcome> seal(const CipherSuite& cs, BytesView encoded_info, BytesView joiner_secret, BytesView psk_secret,
                  const std::vector<NewMember>& members) {
  E2EE_TRY_ASSIGN(key_schedule::WelcomeKey k, key_for(cs, joiner_secret, psk_secret));
  Welcome w;
  w.cipher_suite = cs.id();
  auto gi = cs.seal(k.key, k.nonce, {}, encoded_info);
  // Key and nonce are wiped before the result is tested, so the failure path clears them too.
  wipe(k.key);
  wipe(k.nonce);
  if (!gi) return orvanta::unexpected(gi.error());
  w.encrypted_group_info = std::move(*gi);
  for (const auto& m : members) {
    // One mismatched key package fails the whole call, and entries already made for earlier
    // members are dropped with `w`.
    if (m.key_package.cipher_suite != cs.id()) return fail(Errc::Protocol, "key package of another cipher suite");
    Bytes plain = serialize(m.secrets);
    // The context is the finished group info ciphertext, which ties the secrets to this Welcome;
    // it must therefore be set before the loop starts.
    auto sealed = cs.encrypt_with_label(m.key_package.init_key, "Welcome", w.encrypted_group_info, plain);
    wipe(plain);
    if (!sealed) return orvanta::unexpected(sealed.error());
    w.secrets.push_back(EncryptedGroupSecrets{m.key_package.ref(cs),
                                              HpkeCiphertext{std::move(sealed->kem_output), std::move(sealed->ciphertext)}});
  }
  return w;
}

const EncryptedGroupSecrets* find_secrets(const Welcome& w, BytesView key_package_ref) {
  // Sizes are compared first because this form of std::equal reads as many bytes of the reference
  // as the entry has. The pointer returned refers into `w`.
  for (const auto& s : w.secrets)
    if (s.new_member.size() == key_package_ref.size() &&
        std::equal(s.new_member.begin(), s.new_member.end(), key_package_ref.begin()))
      return &s;
  return nullptr;
}

// `entry` must come from this same `w`, whose encrypted group info is the decryption context.
Res<GroupSecrets> open_group_secrets(const CipherSuite& cs, const Welcome& w, const EncryptedGroupSecrets& entry,
                                     PrivateKey init_priv) {
  if (w.cipher_suite != cs.id()) return fail(Errc::Protocol, "welcome of another cipher suite");
  auto plain = cs.decrypt_with_label(init_priv, "Welcome", w.encrypted_group_info,
                                     entry.encrypted_group_secrets.kem_output,
                                     entry.encrypted_group_secrets.ciphertext);
  if (!plain) return fail(Errc::Authentication, "group secrets do not decrypt");
  auto secrets = deserialize<GroupSecrets>(*plain);
  wipe(*plain);
  return secrets;
}

Res<GroupInfo> open_group_info(const CipherSuite& cs, const Welcome& w, BytesView joiner_secret,
                               BytesView psk_secret) {
  // A psk_secret other than the sender's gives another key, which shows up below as an
  // authentication error.
  E2EE_TRY_ASSIGN(key_schedule::WelcomeKey k, key_for(cs, joiner_secret, psk_secret));
  auto plain = cs.open(k.key, k.nonce, {}, w.encrypted_group_info);
  wipe(k.key);
  wipe(k.nonce);
  if (!plain) return fail(Errc::Authentication, "group info does not decrypt");
  return deserialize<GroupInfo>(*plain);
}

}  // namespace orvanta::e2ee::mls::welcome
