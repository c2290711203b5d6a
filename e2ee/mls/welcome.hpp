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
// A signed GroupInfo's encoding, behind the label it was signed with: the
// signed bytes and the encoding share the to-be-signed part, so a GroupInfo
// carrying the ratchet tree is written once for signing and sending.
struct EncodedGroupInfo {
  Bytes buffer;
  std::size_t at = 0;  // where the encoding starts in `buffer`
  BytesView bytes() const { return BytesView(buffer).subspan(at); }
};
// Signs `info` (setting its signature) and returns its encoding.
Res<EncodedGroupInfo> sign_and_encode_group_info(const CipherSuite& cs, GroupInfo& info, PrivateKey signature_priv);
bool verify_group_info(const CipherSuite& cs, const GroupInfo& info, BytesView signature_pub);

struct NewMember {
  KeyPackage key_package;
  GroupSecrets secrets;
};
// Builds the Welcome for the given members (psk_secret empty = no PSKs).
Res<Welcome> seal(const CipherSuite& cs, const GroupInfo& info, BytesView joiner_secret, BytesView psk_secret,
                  const std::vector<NewMember>& members);
// The same from the GroupInfo's encoding.
Res<Welcome> seal(const CipherSuite& cs, BytesView encoded_info, BytesView joiner_secret, BytesView psk_secret,
                  const std::vector<NewMember>& members);

// The entry addressed to a KeyPackage, by its reference; null when absent.
const EncryptedGroupSecrets* find_secrets(const Welcome& w, BytesView key_package_ref);
Res<GroupSecrets> open_group_secrets(const CipherSuite& cs, const Welcome& w, const EncryptedGroupSecrets& entry,
                                     PrivateKey init_priv);
Res<GroupInfo> open_group_info(const CipherSuite& cs, const Welcome& w, BytesView joiner_secret,
                               BytesView psk_secret);

}  // namespace orvanta::e2ee::mls::welcome
