// Welcome messages: the GroupInfo encrypted under the welcome key, and the
// GroupSecrets encrypted to each new member's KeyPackage init key.
#pragma once

#include "e2ee/mls/key_schedule.hpp"
#include "e2ee/mls/structs.hpp"

namespace orvanta::e2ee::mls::welcome {

// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome")
Res<Bytes> welcome_secret(const CipherSuite& cs, BytesView joiner_secret, BytesView psk_secret);

// GroupInfo signatures ("GroupInfoTBS").
Status sign_group_info(const CipherSuite& cs, GroupInfo& info, PrivateKey signature_priv);
bool verify_group_info(const CipherSuite& cs, const GroupInfo& info, BytesView signature_pub);

struct NewMember {
  KeyPackage key_package;
  GroupSecrets secrets;
};
// Builds the Welcome for the given members (psk_secret empty = no PSKs).
Res<Welcome> seal(const CipherSuite& cs, const GroupInfo& info, BytesView joiner_secret, BytesView psk_secret,
                  const std::vector<NewMember>& members);

// The entry addressed to a KeyPackage, by its reference; null when absent.
const EncryptedGroupSecrets* find_secrets(const Welcome& w, BytesView key_package_ref);
Res<GroupSecrets> open_group_secrets(const CipherSuite& cs, const Welcome& w, const EncryptedGroupSecrets& entry,
                                     PrivateKey init_priv);
Res<GroupInfo> open_group_info(const CipherSuite& cs, const Welcome& w, BytesView joiner_secret,
                               BytesView psk_secret);

}  // namespace orvanta::e2ee::mls::welcome
