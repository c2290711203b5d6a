// Message framing: content signatures, PublicMessage protection with the
// membership tag, and PrivateMessage protection with the secret tree and the
// encrypted sender data.
#pragma once

#include <array>
#include <optional>

#include "e2ee/mls/secret_tree.hpp"
#include "e2ee/mls/structs.hpp"

namespace orvanta::e2ee::mls::framing {

// FramedContentTBS: the bytes a content signature covers. The group context
// takes part for member and new-member-commit senders.
Bytes content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context);

// Signs the content; commits still need their confirmation tag set by the caller.
Res<AuthenticatedContent> sign(const CipherSuite& cs, WireFormat wire_format, FramedContent content,
                               PrivateKey signature_priv, const GroupContext& context);
bool verify_signature(const CipherSuite& cs, const AuthenticatedContent& content, BytesView signature_pub,
                      const GroupContext& context);

// PublicMessage. Application data may not travel in the clear, so both
// directions refuse it. The membership tag is added and checked for member
// senders.
Res<PublicMessage> protect_public(const CipherSuite& cs, const AuthenticatedContent& content,
                                  BytesView membership_key, const GroupContext& context);
Res<AuthenticatedContent> unprotect_public(const CipherSuite& cs, const PublicMessage& message,
                                           BytesView membership_key, const GroupContext& context);

struct PrivateOptions {
  std::size_t padding = 0;                          // zero bytes appended to the content
  std::optional<std::array<std::uint8_t, 4>> reuse_guard;  // random when absent
};

// PrivateMessage. Only member senders; the key comes from the sender's
// handshake or application ratchet. Unprotecting checks that the padding is
// all zeros, and a copy that fails to authenticate leaves the key in the
// ratchet for the genuine message. Left to the caller, who holds the group
// state: that group id and epoch are the group's, that the sender's leaf is
// occupied, and the signature with that leaf's key.
Res<PrivateMessage> protect_private(const CipherSuite& cs, const AuthenticatedContent& content,
                                    SecretTree& tree, BytesView sender_data_secret,
                                    const PrivateOptions& options = {});
Res<AuthenticatedContent> unprotect_private(const CipherSuite& cs, const PrivateMessage& message,
                                            SecretTree& tree, BytesView sender_data_secret);

}  // namespace orvanta::e2ee::mls::framing
