/*
 * Turns one epoch's inputs into its full set of secrets and computes the transcript hashes that
 * chain commits together. next_epoch mixes the previous init secret with a commit secret to get
 * the joiner secret, while from_joiner is handed that secret; both then run from_member_secret, so
 * a committer and a joiner holding equal inputs reach equal secrets. The init_secret in the result
 * is what the next call of next_epoch starts from. The confirmed hash feeds the confirmation tag,
 * and both feed the interim hash that opens the next confirmed hash.
 */
#include "e2ee/mls/key_schedule.hpp"

namespace orvanta::e2ee::mls {

// A secret added to the struct has to be added to this list too, or its bytes are freed without
// being wiped.
EpochSecrets::~EpochSecrets() {
  for (Bytes* b : {&joiner_secret, &welcome_secret, &sender_data_secret, &encryption_secret, &exporter_secret,
                   &epoch_authenticator, &external_secret, &confirmation_key, &membership_key, &resumption_psk,
                   &init_secret})
    wipe(*b);
}

namespace key_schedule {
namespace {

Bytes or_zeros(const CipherSuite& cs, BytesView v) {
  return v.empty() ? Bytes(cs.hash_size(), 0) : Bytes(v.begin(), v.end());
}

// Takes ownership of the joiner secret, which ends up in the result; context is the GroupContext
// already serialized.
Res<EpochSecrets> from_member_secret(const CipherSuite& cs, Bytes joiner, BytesView psk_secret,
                                     const Bytes& context) {
  EpochSecrets s;
  s.joiner_secret = std::move(joiner);
  Bytes member = cs.extract(s.joiner_secret, or_zeros(cs, psk_secret));
  // Derived from the member secret, before the context comes in: a joiner needs this secret to
  // open the GroupInfo that carries the context.
  auto welcome = cs.derive_secret(member, "welcome");
  auto epoch = cs.expand_with_label(member, "epoch", context, cs.hash_size());
  // Wiped before either result is checked, so the error returns below leave no copy behind.
  wipe(member);
  if (!welcome) return orvanta::unexpected(welcome.error());
  if (!epoch) return orvanta::unexpected(epoch.error());
  s.welcome_secret = std::move(*welcome);
  Bytes es = std::move(*epoch);
  struct Item {
    Bytes* out;
    const char* label;
  } items[] = {{&s.sender_data_secret, "sender data"}, {&s.encryption_secret, "encryption"},
               {&s.exporter_secret, "exporter"},       {&s.epoch_authenticator, "authentication"},
               {&s.external_secret, "external"},       {&s.confirmation_key, "confirm"},
               {&s.membership_key, "membership"},      {&s.resumption_psk, "resumption"},
               {&s.init_secret, "init"}};
  // The labels are protocol constants: changing one gives this member secrets that no other member
  // derives. On a failure the destructor of s wipes those already filled in.
  for (auto& it : items) {
    auto d = cs.derive_secret(es, it.label);
    if (!d) {
      wipe(es);
      return orvanta::unexpected(d.error());
    }
    *it.out = std::move(*d);
  }
  wipe(es);
  return s;
}

}  // namespace

Res<EpochSecrets> next_epoch(const CipherSuite& cs, BytesView init_secret, BytesView commit_secret,
                             BytesView psk_secret, const GroupContext& context) {
  Bytes ctx = serialize(context);
  // The argument order matters: the init secret goes first and the commit secret second.
  Bytes prk = cs.extract(init_secret, or_zeros(cs, commit_secret));
  auto joiner = cs.expand_with_label(prk, "joiner", ctx, cs.hash_size());
  wipe(prk);
  if (!joiner) return orvanta::unexpected(joiner.error());
  return from_member_secret(cs, std::move(*joiner), psk_secret, ctx);
}

Res<EpochSecrets> from_joiner(const CipherSuite& cs, BytesView joiner_secret, BytesView psk_secret,
                              const GroupContext& context) {
  return from_member_secret(cs, Bytes(joiner_secret.begin(), joiner_secret.end()), psk_secret, serialize(context));
}

Res<Bytes> export_secret(const CipherSuite& cs, BytesView exporter_secret, std::string_view label,
                         BytesView context, std::size_t length) {
  E2EE_TRY_ASSIGN(Bytes derived, cs.derive_secret(exporter_secret, label));
  // The context is hashed first, so its length does not affect the size of the expansion's input.
  // The result is held until derived is wiped, then returned whether it succeeded or not.
  auto out = cs.expand_with_label(derived, "exported", cs.hash(context), length);
  wipe(derived);
  return out;
}

Res<WelcomeKey> welcome_key(const CipherSuite& cs, BytesView welcome_secret) {
  WelcomeKey k;
  E2EE_TRY_ASSIGN(k.key, cs.expand_with_label(welcome_secret, "key", {}, cs.key_size()));
  E2EE_TRY_ASSIGN(k.nonce, cs.expand_with_label(welcome_secret, "nonce", {}, cs.nonce_size()));
  return k;
}

Res<KeyPair> external_key_pair(const CipherSuite& cs, BytesView external_secret) {
  return cs.derive_hpke_key_pair(external_secret);
}

Res<Bytes> psk_secret(const CipherSuite& cs, const std::vector<std::pair<PreSharedKeyId, Bytes>>& psks) {
  Bytes secret(cs.hash_size(), 0);
  // Index and count are written as 16-bit numbers below, and a larger count would be cut short by
  // the casts.
  if (psks.size() > 0xFFFF) return fail(Errc::InvalidArgument, "too many pre-shared keys");
  const Bytes zeros(cs.hash_size(), 0);
  // Each round folds one key into the running secret, so order counts. With two keys the labels
  // carry (0, 2) and then (1, 2), and the second round extracts over the first one's output. With
  // none the loop is skipped and the zeros are returned.
  for (std::size_t i = 0; i < psks.size(); ++i) {
    Writer label;
    encode(label, psks[i].first);
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(psks.size()));
    Bytes extracted = cs.extract(zeros, psks[i].second);
    auto input = cs.expand_with_label(extracted, "derived psk", label.bytes(), cs.hash_size());
    wipe(extracted);
    if (!input) return orvanta::unexpected(input.error());
    Bytes next = cs.extract(*input, secret);
    wipe(*input);
    wipe(secret);
    secret = std::move(next);
  }
  return secret;
}

}  // namespace key_schedule

namespace transcript {

// The confirmation tag is left out because it is computed from this hash; interim_hash adds it
// afterwards.
Bytes confirmed_hash(const CipherSuite& cs, BytesView interim_before, WireFormat wire_format,
                     const FramedContent& content, BytesView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  w.opaque(signature);
  return cs.hash(w.bytes());
}

Bytes interim_hash(const CipherSuite& cs, BytesView confirmed, BytesView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return cs.hash(w.bytes());
}

Bytes confirmation_tag(const CipherSuite& cs, BytesView confirmation_key, BytesView confirmed) {
  return cs.mac(confirmation_key, confirmed);
}

bool verify_confirmation_tag(const CipherSuite& cs, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag) {
  return cs.verify_mac(confirmation_key, confirmed, tag);
}

}  // namespace transcript
}  // namespace orvanta::e2ee::mls
