/*
 * Tests a single leaf against fixed protocol rules, the group's requirements or the current tree,
 * and returns an error for the first rule broken. The checks change neither leaf nor tree and keep
 * no state between calls. required_capabilities turns the group's extension list into an optional
 * value that meets_required takes, so one parse can serve many leaves. leaf_capabilities and
 * update_leaf do not call each other, so a caller that needs both sets of rules runs both.
 */
#include "e2ee/mls/validation.hpp"

#include <algorithm>

namespace orvanta::e2ee::mls::validation {
namespace {

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The pointer refers into the tree and holds only while that node stays unchanged; a blank node
// gives null.
const Bytes* encryption_key(const RatchetTree& t, NodeIndex n) {
  if (t.blank(n)) return nullptr;
  const Node& node = *t.node(n);
  if (const auto* l = std::get_if<LeafNode>(&node)) return &l->encryption_key;
  return &std::get<ParentNode>(node).encryption_key;
}

}  // namespace

bool protocol_extension(std::uint16_t t) { return t >= kExtApplicationId && t <= kExtExternalSenders; }
bool protocol_proposal(std::uint16_t t) { return t >= 1 && t <= 7; }

Status leaf_capabilities(const LeafNode& leaf, std::uint16_t suite) {
  if (!contains(leaf.capabilities.versions, kProtocolVersionMls10))
    return fail(Errc::Protocol, "leaf does not support protocol version 1.0");
  if (!contains(leaf.capabilities.cipher_suites, suite))
    return fail(Errc::Protocol, "leaf does not support the cipher suite");
  if (!contains(leaf.capabilities.credentials, static_cast<std::uint16_t>(leaf.credential.type)))
    return fail(Errc::Protocol, "leaf does not support its own credential type");
  for (const Extension& e : leaf.extensions)
    if (!protocol_extension(e.type) && !contains(leaf.capabilities.extensions, e.type))
      return fail(Errc::Protocol, "leaf carries an extension its capabilities do not list");
  // Tested last, so a non-basic credential that the leaf properly lists ends as Unsupported rather
  // than Protocol.
  if (leaf.credential.type != CredentialType::Basic) return fail(Errc::Unsupported, "only basic credentials");
  return {};
}

Res<std::optional<RequiredCapabilities>> required_capabilities(const Extensions& context_extensions) {
  std::optional<RequiredCapabilities> out;
  for (const Extension& e : context_extensions) {
    if (e.type != kExtRequiredCapabilities) continue;
    // The loop goes on after a match to reach this test: a second copy fails even when identical
    // to the first.
    if (out) return fail(Errc::Protocol, "two required capabilities extensions");
    auto r = deserialize<RequiredCapabilities>(e.data);
    if (!r) return fail(Errc::Decode, "malformed required capabilities extension");
    out = std::move(*r);
  }
  return out;
}

Status meets_required(const LeafNode& leaf, const std::optional<RequiredCapabilities>& required) {
  if (!required) return {};
  const Capabilities& c = leaf.capabilities;
  for (std::uint16_t t : required->extension_types)
    if (!protocol_extension(t) && !contains(c.extensions, t))
      return fail(Errc::Protocol, "leaf lacks an extension the group requires");
  for (std::uint16_t t : required->proposal_types)
    if (!protocol_proposal(t) && !contains(c.proposals, t))
      return fail(Errc::Protocol, "leaf lacks a proposal type the group requires");
  // Credential types have no implied set, unlike the two loops above: even the basic type must be
  // listed once the group requires it.
  for (std::uint16_t t : required->credential_types)
    if (!contains(c.credentials, t)) return fail(Errc::Protocol, "leaf lacks a credential type the group requires");
  return {};
}

Status update_leaf(const RatchetTree& tree, LeafIndex l, const LeafNode& leaf) {
  const LeafNode* old = tree.leaf(l);
  if (!old) return fail(Errc::Protocol, "update for an empty leaf");
  // The old leaf is still in the tree, so the scan below would also refuse this key; testing it
  // first gives the more exact message.
  if (leaf.encryption_key == old->encryption_key)
    return fail(Errc::Protocol, "update keeps the old encryption key");
  for (NodeIndex n = 0; n < tree.node_count(); ++n) {
    const Bytes* key = encryption_key(tree, n);
    if (key && *key == leaf.encryption_key) return fail(Errc::Protocol, "update reuses an encryption key of the tree");
  }
  // Leaf `l` is skipped because its old content still stands there and the member may keep that
  // signature key.
  for (LeafIndex m : tree.occupied_leaves())
    if (m != l && tree.leaf(m)->signature_key == leaf.signature_key)
      return fail(Errc::Protocol, "update reuses another member's signature key");
  return {};
}

}  // namespace orvanta::e2ee::mls::validation
