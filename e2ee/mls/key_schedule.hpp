// The epoch key schedule, pre-shared key folding, the exporter, and the
// confirmed / interim transcript hashes.
#pragma once

#include <utility>

#include "e2ee/mls/structs.hpp"

namespace orvanta::e2ee::mls {

// All secrets of one epoch. The init secret feeds the next epoch.
struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes epoch_authenticator;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes init_secret;

  EpochSecrets() = default;
  EpochSecrets(const EpochSecrets&) = default;
  EpochSecrets(EpochSecrets&&) noexcept = default;
  EpochSecrets& operator=(const EpochSecrets&) = default;
  EpochSecrets& operator=(EpochSecrets&&) noexcept = default;
  ~EpochSecrets();
};

namespace key_schedule {

// From the previous epoch's init secret (or the random initial one) and the
// commit secret. An empty commit or PSK secret stands for Nh zero bytes.
Res<EpochSecrets> next_epoch(const CipherSuite& cs, BytesView init_secret, BytesView commit_secret,
                             BytesView psk_secret, const GroupContext& context);
// For a joiner, who learns the joiner secret from the Welcome.
Res<EpochSecrets> from_joiner(const CipherSuite& cs, BytesView joiner_secret, BytesView psk_secret,
                              const GroupContext& context);

// MLS-Exporter(label, context, length).
Res<Bytes> export_secret(const CipherSuite& cs, BytesView exporter_secret, std::string_view label,
                         BytesView context, std::size_t length);

// Key and nonce protecting a Welcome's GroupInfo.
struct WelcomeKey {
  Bytes key;
  Bytes nonce;
};
Res<WelcomeKey> welcome_key(const CipherSuite& cs, BytesView welcome_secret);

// The external key pair derived from the external secret.
Res<KeyPair> external_key_pair(const CipherSuite& cs, BytesView external_secret);

// psk_secret over the given (id, psk) pairs, in order; Nh zeros when empty.
Res<Bytes> psk_secret(const CipherSuite& cs, const std::vector<std::pair<PreSharedKeyId, Bytes>>& psks);

}  // namespace key_schedule

namespace transcript {

// confirmed_transcript_hash = Hash(interim_before || wire_format || content || signature)
Bytes confirmed_hash(const CipherSuite& cs, BytesView interim_before, WireFormat wire_format,
                     const FramedContent& content, BytesView signature);
// interim_transcript_hash = Hash(confirmed || confirmation_tag<V>)
Bytes interim_hash(const CipherSuite& cs, BytesView confirmed, BytesView confirmation_tag);
// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash)
Bytes confirmation_tag(const CipherSuite& cs, BytesView confirmation_key, BytesView confirmed);
bool verify_confirmation_tag(const CipherSuite& cs, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag);

}  // namespace transcript
}  // namespace orvanta::e2ee::mls
