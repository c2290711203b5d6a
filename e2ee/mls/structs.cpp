/*
 * Converts the MLS structures to and from their wire bytes and builds the byte strings that are
 * signed. Encoders and decoders come in pairs that must handle the same fields in the same order,
 * because the bytes carry no field names. Structures with a signature share one body writer
 * between the encoder and the signing input, so what is signed is what is sent. Decoders return
 * nothing: a bad value is recorded in the Reader and decoding runs on, so a caller must check the
 * reader before using the result. Choices between alternatives travel as numbers, several of them
 * computed from the position in a std::variant.
 */
#include "e2ee/mls/structs.hpp"

namespace orvanta::e2ee::mls {
namespace {

// Items are written into an inner writer that becomes one vector of the outer one. No item count
// is written; the decoder reads until the vector's bytes run out.
template <class T>
void encode_list(Writer& w, const std::vector<T>& items) {
  w.vec([&](Writer& b) {
    for (const auto& i : items) encode(b, i);
  });
}
// Plain integers get their own helper, as the encode() overloads in use here are for structures.
void encode_u16_list(Writer& w, const std::vector<std::uint16_t>& items) {
  w.vec([&](Writer& b) {
    for (auto i : items) b.u16(i);
  });
}
void encode_bytes_list(Writer& w, const std::vector<Bytes>& items) {
  w.vec([&](Writer& b) {
    for (const auto& i : items) b.opaque(i);
  });
}

// The old contents are dropped first, so decoding into a used object does not append to its list.
template <class T>
void decode_list(Reader& r, std::vector<T>& out) {
  out.clear();
  Reader sub = r.vec();
  while (sub.more()) {
    // A fresh item for every round matters because some decoders write only the fields that the
    // input selects; a reused one would carry over values from its predecessor.
    T item{};
    decode(sub, item);
    out.push_back(std::move(item));
  }
}
void decode_u16_list(Reader& r, std::vector<std::uint16_t>& out) {
  out.clear();
  Reader sub = r.vec();
  while (sub.more()) out.push_back(sub.u16());
}
void decode_bytes_list(Reader& r, std::vector<Bytes>& out) {
  out.clear();
  Reader sub = r.vec();
  while (sub.more()) out.push_back(sub.opaque());
}

// Writes the leaf without its signature. Both encode() and to_be_signed() use it, so a field added
// here is sent and signed alike.
void encode_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // The source byte just written tells the decoder which of these fields follows: a lifetime,
  // nothing, or a parent hash.
  switch (v.source) {
    case LeafNodeSource::KeyPackage:
      w.u64(v.lifetime.not_before);
      w.u64(v.lifetime.not_after);
      break;
    case LeafNodeSource::Update: break;
    case LeafNodeSource::Commit: w.opaque(v.parent_hash); break;
  }
  encode(w, v.extensions);
}

// The leaf node goes in with its own signature, so it has to be signed before the key package is.
// Signing the leaf again afterwards would invalidate the outer signature.
void encode_key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
}

// Writes no type, since the callers place it ahead of the body; decode_content_body() cannot tell
// the alternatives apart without it.
void encode_content_body(Writer& w, const Content& c) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ApplicationData>) {
          w.opaque(x.data);
        } else {
          // Proposals and commits have their own encoders and get no length prefix around them
          // here, unlike application data.
          encode(w, x);
        }
      },
      c);
}

void decode_content_body(Reader& r, ContentType t, Content& c) {
  switch (t) {
    case ContentType::Application: c = ApplicationData{r.opaque()}; break;
    case ContentType::Proposal: {
      Proposal p;
      decode(r, p);
      c = std::move(p);
      break;
    }
    case ContentType::Commit: {
      Commit cm;
      decode(r, cm);
      c = std::move(cm);
      break;
    }
  }
}

// The range is tested before the cast, so the result is one of the named types. After a failure it
// returns Application merely to have a valid value; the reader's error is what counts.
ContentType read_content_type(Reader& r) {
  std::uint8_t t = r.u8();
  if (r.ok() && (t < 1 || t > 3)) r.fail("unknown content type");
  return r.ok() ? static_cast<ContentType>(t) : ContentType::Application;
}

// Covers what comes before the signature in an encoded GroupInfo, the signer's index included.
void encode_group_info_tbs(Writer& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

// The order of the variant's alternatives is part of the wire format. RemoveProposal has index 2
// and so type 3, which is the case decode() uses for it; reordering the variant would change the
// numbers sent.
ProposalType proposal_type(const Proposal& p) { return static_cast<ProposalType>(p.index() + 1); }
ContentType content_type(const Content& c) { return static_cast<ContentType>(c.index() + 1); }

// Computed from the body rather than stored, so the two cannot disagree. The order of the
// alternatives must follow the wire numbers 1 to 5.
WireFormat MlsMessage::wire_format() const { return static_cast<WireFormat>(body.index() + 1); }

// Leaves made inside a group also sign the group and their position, so such a leaf does not
// verify in another group or at another index. A key package leaf is made before its group is
// known; for it both arguments are ignored.
Bytes LeafNode::to_be_signed(BytesView group_id, LeafIndex leaf) const {
  Writer w;
  encode_leaf_body(w, *this);
  if (source == LeafNodeSource::Update || source == LeafNodeSource::Commit) {
    w.opaque(group_id);
    w.u32(leaf);
  }
  return std::move(w).take();
}

// The signing input leaves out the signature field, so an old signature does not affect a new one.
// Fields changed after this call make verify() fail.
Status LeafNode::sign(const CipherSuite& cs, PrivateKey signature_priv, BytesView group_id, LeafIndex leaf) {
  E2EE_TRY_ASSIGN(signature, cs.sign_with_label(signature_priv, "LeafNodeTBS", to_be_signed(group_id, leaf)));
  return {};
}

// Checks against the key in the leaf itself, so success shows that the holder of that key signed
// it, not that the credential belongs to that key.
bool LeafNode::verify(const CipherSuite& cs, BytesView group_id, LeafIndex leaf) const {
  return cs.verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf), signature);
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  encode_key_package_body(w, *this);
  return std::move(w).take();
}

Status KeyPackage::sign(const CipherSuite& cs, PrivateKey signature_priv) {
  E2EE_TRY_ASSIGN(signature, cs.sign_with_label(signature_priv, "KeyPackageTBS", to_be_signed()));
  return {};
}

// Uses the leaf's signature key for the outer signature. The leaf's own signature is not checked
// here and needs a separate LeafNode::verify().
bool KeyPackage::verify(const CipherSuite& cs) const {
  return cs.verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

// Hashes the full encoding, signature included, so two key packages that differ only in their
// signatures have different references.
Bytes KeyPackage::ref(const CipherSuite& cs) const { return cs.ref_hash("MLS 1.0 KeyPackage Reference", serialize(*this)); }

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  write_to_be_signed(w);
  return std::move(w).take();
}

// Lets a caller append the signing input to a writer it already has, without a separate buffer.
void GroupInfo::write_to_be_signed(Writer& w) const { encode_group_info_tbs(w, *this); }

// ---- encoders ----

void encode(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.opaque(v.data);
}
void encode(Writer& w, const Extensions& v) { encode_list(w, v); }

void encode(Writer& w, const Credential& v) {
  w.u16(static_cast<std::uint16_t>(v.type));
  // Anything but Basic is written as a list of certificates; the decoder accepts just the two
  // types.
  if (v.type == CredentialType::Basic)
    w.opaque(v.identity);
  else
    encode_bytes_list(w, v.certificates);
}

// Five lists of the same shape follow each other. Swapping two would still decode without an
// error, but with the meanings exchanged, so the order must match decode().
void encode(Writer& w, const Capabilities& v) {
  encode_u16_list(w, v.versions);
  encode_u16_list(w, v.cipher_suites);
  encode_u16_list(w, v.extensions);
  encode_u16_list(w, v.proposals);
  encode_u16_list(w, v.credentials);
}

void encode(Writer& w, const LeafNode& v) {
  encode_leaf_body(w, v);
  w.opaque(v.signature);
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  // The leaf indices go out in the order held, without sorting; a different order gives different
  // bytes.
  w.vec([&](Writer& b) {
    for (auto l : v.unmerged_leaves) b.u32(l);
  });
}

void encode(Writer& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  encode_list(w, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode_list(w, v.nodes);
}

void encode(Writer& w, const KeyPackage& v) {
  encode_key_package_body(w, v);
  w.opaque(v.signature);
}

void encode(Writer& w, const PreSharedKeyId& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  // An external key is named by its id, a resumption key by usage, group and epoch. The nonce
  // follows in both cases.
  if (v.type == PskType::External) {
    w.opaque(v.psk_id);
  } else {
    w.u8(static_cast<std::uint8_t>(v.usage));
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}

void encode(Writer& w, const Proposal& v) {
  w.u16(static_cast<std::uint16_t>(proposal_type(v)));
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AddProposal>) {
          encode(w, p.key_package);
        } else if constexpr (std::is_same_v<T, UpdateProposal>) {
          encode(w, p.leaf_node);
        } else if constexpr (std::is_same_v<T, RemoveProposal>) {
          w.u32(p.removed);
        } else if constexpr (std::is_same_v<T, PskProposal>) {
          encode(w, p.psk);
        } else if constexpr (std::is_same_v<T, ReInitProposal>) {
          w.opaque(p.group_id);
          w.u16(p.version);
          w.u16(p.cipher_suite);
          encode(w, p.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInitProposal>) {
          w.opaque(p.kem_output);
        } else {
          // The last branch takes whatever alternative is left, now the group context extensions.
          // A new proposal type needs its own branch above, or it would be written as one of
          // these.
          encode(w, p.extensions);
        }
      },
      v);
}

void encode(Writer& w, const ProposalOrRef& v) {
  // The leading byte tells a proposal sent in full (1) from a reference to one (2).
  if (const auto* p = std::get_if<Proposal>(&v)) {
    w.u8(1);
    encode(w, *p);
  } else {
    w.u8(2);
    w.opaque(std::get<ProposalRef>(v).value);
  }
}

void encode(Writer& w, const Commit& v) {
  encode_list(w, v.proposals);
  w.optional_flag(v.path.has_value());
  if (v.path) encode(w, *v.path);
}

void encode(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  // Senders of the other types have no index, so they take one byte instead of five.
  if (v.type == SenderType::Member || v.type == SenderType::External) w.u32(v.index);
}

void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  // The type must precede the body, which the decoder reads according to it.
  w.u8(static_cast<std::uint8_t>(v.type()));
  encode_content_body(w, v.content);
}

// Nothing in these bytes says whether a confirmation tag follows, so the content type has to be
// passed in by the caller, here and in decode().
void encode(Writer& w, const FramedContentAuthData& v, ContentType t) {
  w.opaque(v.signature);
  if (t == ContentType::Commit) w.opaque(v.confirmation_tag);
}

void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode(w, v.extensions);
}

void encode(Writer& w, const AuthenticatedContent& v) {
  w.u16(static_cast<std::uint16_t>(v.wire_format));
  encode(w, v.content);
  encode(w, v.auth, v.content.type());
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth, v.content.type());
  // Presence of the membership tag is not marked either; the decoder infers it from the sender it
  // has already read.
  if (v.content.sender.type == SenderType::Member) w.opaque(v.membership_tag);
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(static_cast<std::uint8_t>(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}

void encode(Writer& w, const GroupInfo& v) {
  // The signing input comes first and unchanged, so the signature covers the exact leading bytes
  // of the encoding.
  encode_group_info_tbs(w, v);
  w.opaque(v.signature);
}

void encode(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}

void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  encode_list(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}

void encode(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  // The flag is written whether or not a path secret exists, which keeps the list after it
  // readable in both cases.
  w.optional_flag(v.path_secret.has_value());
  if (v.path_secret) w.opaque(*v.path_secret);
  encode_list(w, v.psks);
}

void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  // The wire format written above selects the decoder on the other side, while std::visit selects
  // the matching encoder here.
  std::visit([&](const auto& b) { encode(w, b); }, v.body);
}

// ---- decoders ----

void decode(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.opaque();
}
void decode(Reader& r, Extensions& v) { decode_list(r, v); }

void decode(Reader& r, Credential& v) {
  std::uint16_t t = r.u16();
  // Writes just the field that belongs to the type read; the other one keeps what the object held
  // before.
  if (t == 1) {
    v.type = CredentialType::Basic;
    v.identity = r.opaque();
  } else if (t == 2) {
    v.type = CredentialType::X509;
    decode_bytes_list(r, v.certificates);
  } else {
    r.fail("unknown credential type");
  }
}

void encode(Writer& w, const RequiredCapabilities& v) {
  encode_u16_list(w, v.extension_types);
  encode_u16_list(w, v.proposal_types);
  encode_u16_list(w, v.credential_types);
}

void decode(Reader& r, RequiredCapabilities& v) {
  decode_u16_list(r, v.extension_types);
  decode_u16_list(r, v.proposal_types);
  decode_u16_list(r, v.credential_types);
}

void decode(Reader& r, Capabilities& v) {
  decode_u16_list(r, v.versions);
  decode_u16_list(r, v.cipher_suites);
  decode_u16_list(r, v.extensions);
  decode_u16_list(r, v.proposals);
  decode_u16_list(r, v.credentials);
}

void decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  decode(r, v.credential);
  decode(r, v.capabilities);
  std::uint8_t s = r.u8();
  // As with credentials, the lifetime and parent hash of other sources are left untouched, so they
  // mean something only together with the source.
  switch (s) {
    case 1:
      v.source = LeafNodeSource::KeyPackage;
      v.lifetime.not_before = r.u64();
      v.lifetime.not_after = r.u64();
      break;
    case 2: v.source = LeafNodeSource::Update; break;
    case 3:
      v.source = LeafNodeSource::Commit;
      v.parent_hash = r.opaque();
      break;
    default: r.fail("unknown leaf node source");
  }
  decode(r, v.extensions);
  v.signature = r.opaque();
}

void decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  // Cleared before reading, because the loop below appends.
  v.unmerged_leaves.clear();
  Reader sub = r.vec();
  while (sub.more()) v.unmerged_leaves.push_back(sub.u32());
}

void decode(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void decode(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  decode_list(r, v.encrypted_path_secret);
}

void decode(Reader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  decode_list(r, v.nodes);
}

void decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  decode(r, v.leaf_node);
  decode(r, v.extensions);
  v.signature = r.opaque();
}

void decode(Reader& r, PreSharedKeyId& v) {
  std::uint8_t t = r.u8();
  if (t == 1) {
    v.type = PskType::External;
    v.psk_id = r.opaque();
  } else if (t == 2) {
    v.type = PskType::Resumption;
    std::uint8_t u = r.u8();
    // The usage goes through the same kind of range test as the type bytes, before it is cast to
    // the enum.
    if (r.ok() && (u < 1 || u > 3)) r.fail("unknown resumption PSK usage");
    v.usage = static_cast<ResumptionPskUsage>(u);
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.fail("unknown PSK type");
  }
  v.psk_nonce = r.opaque();
}

void decode(Reader& r, Proposal& v) {
  std::uint16_t t = r.u16();
  // These numbers must agree with proposal_type(), which counts from the variant's order.
  switch (t) {
    case 1: {
      AddProposal p;
      decode(r, p.key_package);
      v = std::move(p);
      break;
    }
    case 2: {
      UpdateProposal p;
      decode(r, p.leaf_node);
      v = std::move(p);
      break;
    }
    case 3: v = RemoveProposal{r.u32()}; break;
    case 4: {
      PskProposal p;
      decode(r, p.psk);
      v = std::move(p);
      break;
    }
    case 5: {
      ReInitProposal p;
      p.group_id = r.opaque();
      p.version = r.u16();
      p.cipher_suite = r.u16();
      decode(r, p.extensions);
      v = std::move(p);
      break;
    }
    case 6: v = ExternalInitProposal{r.opaque()}; break;
    case 7: {
      GroupContextExtensionsProposal p;
      decode(r, p.extensions);
      v = std::move(p);
      break;
    }
    // A proposal's body has no overall length on the wire, so an unknown one cannot be skipped and
    // the input is rejected.
    default: r.fail("unknown proposal type");
  }
}

void decode(Reader& r, ProposalOrRef& v) {
  std::uint8_t t = r.u8();
  if (t == 1) {
    Proposal p;
    decode(r, p);
    v = std::move(p);
  } else if (t == 2) {
    v = ProposalRef{r.opaque()};
  } else {
    r.fail("unknown proposal-or-reference type");
  }
}

void decode(Reader& r, Commit& v) {
  decode_list(r, v.proposals);
  if (r.optional_flag()) {
    UpdatePath p;
    decode(r, p);
    v.path = std::move(p);
  } else {
    // An absent path clears one left from an earlier decode; otherwise an old path would look like
    // part of this commit.
    v.path.reset();
  }
}

void decode(Reader& r, Sender& v) {
  std::uint8_t t = r.u8();
  // A bad type returns early and leaves the sender as it was.
  if (r.ok() && (t < 1 || t > 4)) {
    r.fail("unknown sender type");
    return;
  }
  v.type = static_cast<SenderType>(t);
  // Sender types without an index get 0, so that a leftover number from earlier use does not
  // remain.
  v.index = (v.type == SenderType::Member || v.type == SenderType::External) ? r.u32() : 0;
}

void decode(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.opaque();
  // The type is not stored separately: the alternative placed in v.content records it, and
  // v.type() is asked for it when encoding.
  ContentType t = read_content_type(r);
  decode_content_body(r, t, v.content);
}

void decode(Reader& r, FramedContentAuthData& v, ContentType t) {
  v.signature = r.opaque();
  if (t == ContentType::Commit)
    v.confirmation_tag = r.opaque();
  else
    v.confirmation_tag.clear();
}

void decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  decode(r, v.extensions);
}

namespace {
// Works like read_content_type() with the range 1 to 5, and falls back to PublicMessage after a
// failure.
WireFormat read_wire_format(Reader& r) {
  std::uint16_t f = r.u16();
  if (r.ok() && (f < 1 || f > 5)) r.fail("unknown wire format");
  return r.ok() ? static_cast<WireFormat>(f) : WireFormat::PublicMessage;
}
}  // namespace

void decode(Reader& r, AuthenticatedContent& v) {
  v.wire_format = read_wire_format(r);
  decode(r, v.content);
  // The content must be decoded first, since its type decides whether the auth data has a
  // confirmation tag.
  decode(r, v.auth, v.content.type());
}

void decode(Reader& r, PublicMessage& v) {
  decode(r, v.content);
  decode(r, v.auth, v.content.type());
  // The sender was read as part of the content above. For other senders the tag is emptied, so a
  // reused object does not keep an old one.
  if (v.content.sender.type == SenderType::Member)
    v.membership_tag = r.opaque();
  else
    v.membership_tag.clear();
}

void decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  // The content type stands in the open here, while the content itself is inside the ciphertext
  // and is not parsed.
  v.content_type = read_content_type(r);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

void decode(Reader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}

void decode(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  decode(r, v.encrypted_group_secrets);
}

void decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  decode_list(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void decode(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque();
  // Tells an absent secret from an empty one: absent resets the optional, whereas an empty string
  // leaves it set.
  if (r.optional_flag())
    v.path_secret = r.opaque();
  else
    v.path_secret.reset();
  decode_list(r, v.psks);
}

void decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  // A failed read yields PublicMessage, so that branch then runs on a failed reader and the body
  // it stores must not be used. The message is built in a local first, and assigning it switches
  // the variant to the alternative that wire_format() reports.
  switch (read_wire_format(r)) {
    case WireFormat::PublicMessage: {
      PublicMessage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case WireFormat::PrivateMessage: {
      PrivateMessage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case WireFormat::Welcome: {
      Welcome m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case WireFormat::GroupInfo: {
      GroupInfo m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case WireFormat::KeyPackage: {
      KeyPackage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
  }
}

}  // namespace orvanta::e2ee::mls
