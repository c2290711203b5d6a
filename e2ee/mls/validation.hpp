// Checks of leaves against the group they enter: the leaf's own capabilities
// (RFC 9420 §7.3), the group's required_capabilities, and the key
// uniqueness an Update proposal must keep.
#pragma once

#include <optional>

#include "e2ee/mls/ratchet_tree.hpp"

namespace orvanta::e2ee::mls::validation {

// Extension types 1 to 5 and proposal types 1 to 7 come with RFC 9420:
// every implementation supports them without listing them.
bool protocol_extension(std::uint16_t type);
bool protocol_proposal(std::uint16_t type);

// Protocol version 1.0, the group's suite and the leaf's credential type in
// its capabilities; every extension it carries listed there as well (the
// extension types defined by RFC 9420 itself need no listing).
Status leaf_capabilities(const LeafNode& leaf, std::uint16_t suite);

// The group's required_capabilities extension; none when absent. Fails
// when the extension is malformed or present twice.
Res<std::optional<RequiredCapabilities>> required_capabilities(const Extensions& context_extensions);
// Every required extension, proposal and credential type listed in the
// leaf's capabilities (the types defined by RFC 9420 itself are implied).
Status meets_required(const LeafNode& leaf, const std::optional<RequiredCapabilities>& required);

// The new leaf of an Update proposal for leaf `l`: a fresh encryption key,
// and signature and encryption keys no other node of the tree holds (the
// member may keep its own signature key).
Status update_leaf(const RatchetTree& tree, LeafIndex l, const LeafNode& leaf);

}  // namespace orvanta::e2ee::mls::validation
