/*
 * Signs framed content, wraps it as a public or private message, and undoes the wrapping on
 * receipt. A sender calls sign first, because both protect functions refuse content signed for the
 * other wire format. The signed bytes also open the membership tag input, so one encoder builds
 * both. Message keys belong to the caller's SecretTree: protect_private takes the next one, and
 * unprotect_private fetches one by leaf and generation and hands it back if the content does not
 * open. Neither unprotect function checks the signature, so verify_signature has to follow.
 */
#include "e2ee/mls/framing.hpp"

#include <array>

namespace orvanta::e2ee::mls::framing {
namespace {

// The wire format is part of the signed bytes, so a signature made for a private message does not
// verify on the same content in a public one.
void encode_tbs(Writer& w, WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  // The context ties the signature to one group state: signer and verifier must pass the context
  // of the same epoch or verification fails.
  if (content.sender.type == SenderType::Member || content.sender.type == SenderType::NewMemberCommit)
    encode(w, context);
}

// The tag covers the signed bytes plus the auth data, so the signature and a commit's confirmation
// tag must be final before this runs.
Bytes membership_tag_input(const AuthenticatedContent& ac, const GroupContext& context) {
  Writer w;
  encode_tbs(w, ac.wire_format, ac.content, context);
  encode(w, ac.auth, ac.content.type());
  return std::move(w).take();
}

// Proposals and commits share one ratchet, so their generations are counted together.
ContentRatchet ratchet_for(ContentType t) {
  return t == ContentType::Application ? ContentRatchet::Application : ContentRatchet::Handshake;
}

// These fields travel unencrypted beside the ciphertext. Sealing and opening both build them here,
// so a change to one of them makes the content fail to open.
Bytes private_content_aad(const Bytes& group_id, std::uint64_t epoch, ContentType t, const Bytes& authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(t));
  w.opaque(authenticated_data);
  return std::move(w).take();
}

// Leaves out authenticated_data, so a change to that field shows only when the content is opened,
// not at the sender data.
Bytes sender_data_aad(const Bytes& group_id, std::uint64_t epoch, ContentType t) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(t));
  return std::move(w).take();
}

// XOR undoes itself, so sender and receiver call the same function: 0x5a with guard byte 0x0f
// gives 0x55, and 0x55 with 0x0f gives 0x5a again.
void apply_reuse_guard(Bytes& nonce, const std::array<std::uint8_t, 4>& guard) {
  for (std::size_t i = 0; i < 4 && i < nonce.size(); ++i) nonce[i] ^= guard[i];
}

}  // namespace

Bytes content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  Writer w;
  encode_tbs(w, wire_format, content, context);
  return std::move(w).take();
}

Res<AuthenticatedContent> sign(const CipherSuite& cs, WireFormat wire_format, FramedContent content,
                               PrivateKey signature_priv, const GroupContext& context) {
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.content = std::move(content);
  // Reads ac.content because content has been moved from. The signature does not cover the
  // confirmation tag, so setting the tag later leaves it valid.
  E2EE_TRY_ASSIGN(ac.auth.signature,
                  cs.sign_with_label(signature_priv, "FramedContentTBS", content_tbs(wire_format, ac.content, context)));
  return ac;
}

bool verify_signature(const CipherSuite& cs, const AuthenticatedContent& ac, BytesView signature_pub,
                      const GroupContext& context) {
  return cs.verify_with_label(signature_pub, "FramedContentTBS", content_tbs(ac.wire_format, ac.content, context),
                              ac.auth.signature);
}

Res<PublicMessage> protect_public(const CipherSuite& cs, const AuthenticatedContent& ac, BytesView membership_key,
                                  const GroupContext& context) {
  if (ac.content.type() == ContentType::Application)
    return fail(Errc::Protocol, "application data cannot be sent as a public message");
  if (ac.wire_format != WireFormat::PublicMessage) return fail(Errc::InvalidArgument, "content signed for another wire format");
  if (ac.content.type() == ContentType::Commit && ac.auth.confirmation_tag.empty())
    return fail(Errc::InvalidArgument, "commit without confirmation tag");
  PublicMessage m;
  m.content = ac.content;
  m.auth = ac.auth;
  if (ac.content.sender.type == SenderType::Member) m.membership_tag = cs.mac(membership_key, membership_tag_input(ac, context));
  return m;
}

Res<AuthenticatedContent> unprotect_public(const CipherSuite& cs, const PublicMessage& m, BytesView membership_key,
                                           const GroupContext& context) {
  if (m.content.type() == ContentType::Application)
    return fail(Errc::Protocol, "application data in a public message");
  // The wire format is filled in here so that the tag input, and later verify_signature, rebuild
  // the bytes the sender signed.
  AuthenticatedContent ac{WireFormat::PublicMessage, m.content, m.auth};
  if (m.content.sender.type == SenderType::Member &&
      !cs.verify_mac(membership_key, membership_tag_input(ac, context), m.membership_tag))
    return fail(Errc::Authentication, "membership tag mismatch");
  return ac;
}

Res<PrivateMessage> protect_private(const CipherSuite& cs, const AuthenticatedContent& ac, SecretTree& tree,
                                    BytesView sender_data_secret, const PrivateOptions& options) {
  const FramedContent& c = ac.content;
  if (c.sender.type != SenderType::Member) return fail(Errc::InvalidArgument, "only members send private messages");
  if (ac.wire_format != WireFormat::PrivateMessage) return fail(Errc::InvalidArgument, "content signed for another wire format");
  if (c.type() == ContentType::Commit && ac.auth.confirmation_tag.empty())
    return fail(Errc::InvalidArgument, "commit without confirmation tag");

  std::array<std::uint8_t, 4> guard{};
  // The random guard varies the nonce, so a key drawn twice, say after an old state was reloaded,
  // is unlikely to meet the same nonce again.
  if (options.reuse_guard) {
    guard = *options.reuse_guard;
  } else {
    E2EE_TRY_ASSIGN(Bytes g, random_bytes(4));
    std::copy(g.begin(), g.end(), guard.begin());
  }
  // Drawn after the checks above, so refused content does not use up a generation.
  E2EE_TRY_ASSIGN(MessageKey key, tree.next(c.sender.index, ratchet_for(c.type())));
  apply_reuse_guard(key.nonce, guard);

  Writer pt;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ApplicationData>)
          pt.opaque(x.data);
        else
          encode(pt, x);
      },
      c.content);
  encode(pt, ac.auth, c.type());
  // The padding has no length field: the receiver decodes content and auth data, then expects only
  // zeros in what remains.
  pt.raw(Bytes(options.padding, 0));

  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.type();
  m.authenticated_data = c.authenticated_data;
  Bytes plain = std::move(pt).take();
  auto ct = cs.seal(key.key, key.nonce, private_content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data),
                    plain);
  // Wiped before the result is tested, so the plaintext is cleared on success and on failure.
  wipe(plain);
  if (!ct) return orvanta::unexpected(ct.error());
  m.ciphertext = std::move(*ct);

  Writer sd;
  sd.u32(c.sender.index);
  sd.u32(key.generation);
  sd.raw(guard);
  // The sender data key depends on the ciphertext, which is why the content is sealed first.
  E2EE_TRY_ASSIGN(MessageKey sdk, sender_data_key(cs, sender_data_secret, m.ciphertext));
  E2EE_TRY_ASSIGN(m.encrypted_sender_data,
                  cs.seal(sdk.key, sdk.nonce, sender_data_aad(m.group_id, m.epoch, m.content_type), sd.bytes()));
  return m;
}

Res<AuthenticatedContent> unprotect_private(const CipherSuite& cs, const PrivateMessage& m, SecretTree& tree,
                                            BytesView sender_data_secret) {
  E2EE_TRY_ASSIGN(MessageKey sdk, sender_data_key(cs, sender_data_secret, m.ciphertext));
  auto sd_plain = cs.open(sdk.key, sdk.nonce, sender_data_aad(m.group_id, m.epoch, m.content_type),
                          m.encrypted_sender_data);
  if (!sd_plain) return fail(Errc::Authentication, "sender data does not decrypt");
  Reader sd(*sd_plain);
  LeafIndex leaf = sd.u32();
  std::uint32_t generation = sd.u32();
  Bytes guard_bytes = sd.raw(4);
  sd.expect_end();
  if (!sd.ok()) return fail(Errc::Decode, "malformed sender data");
  std::array<std::uint8_t, 4> guard{};
  std::copy(guard_bytes.begin(), guard_bytes.end(), guard.begin());

  E2EE_TRY_ASSIGN(MessageKey key, tree.get(leaf, ratchet_for(m.content_type), generation));
  // The guard goes onto a copy, because restore must put back the key with its original nonce.
  Bytes nonce = key.nonce;
  apply_reuse_guard(nonce, guard);
  auto plain = cs.open(key.key, nonce,
                       private_content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data), m.ciphertext);
  if (!plain) {
    // A damaged or forged copy must not use up the key of the real message.
    tree.restore(leaf, ratchet_for(m.content_type), std::move(key));
    return fail(Errc::Authentication, "message does not decrypt");
  }

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  ac.content.sender = Sender::member(leaf);
  ac.content.authenticated_data = m.authenticated_data;
  Reader r(*plain);
  switch (m.content_type) {
    case ContentType::Application: ac.content.content = ApplicationData{r.opaque()}; break;
    case ContentType::Proposal: {
      Proposal p;
      decode(r, p);
      ac.content.content = std::move(p);
      break;
    }
    case ContentType::Commit: {
      Commit cm;
      decode(r, cm);
      ac.content.content = std::move(cm);
      break;
    }
  }
  decode(r, ac.auth, m.content_type);
  // From here on the content has authenticated, so its key stays used even if decoding or the
  // padding check fails.
  if (!r.ok()) {
    wipe(*plain);
    return fail(Errc::Decode, "malformed message content: " + r.error_message());
  }
  for (auto b : r.rest()) {
    if (b != 0) {
      wipe(*plain);
      return fail(Errc::Protocol, "non-zero padding");
    }
  }
  wipe(*plain);
  return ac;
}

}  // namespace orvanta::e2ee::mls::framing
