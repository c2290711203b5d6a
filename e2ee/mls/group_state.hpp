// The state a Group keeps between calls, shared by the files that build
// commits, process incoming messages, join from a Welcome and save groups.
// Internal to the library.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "e2ee/mls/group.hpp"
#include "e2ee/mls/validation.hpp"

namespace orvanta::e2ee::mls {

namespace tm = tree_math;

namespace detail {

Capabilities default_capabilities(std::uint16_t suite);

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

const Bytes& node_public_key(const RatchetTree& t, NodeIndex n);
// validate_key_package; the lifetime is checked only when `now` is given:
// key packages inside a peer's proposal or commit were checked by their
// sender, whose clock may differ from ours.
Status check_key_package(const KeyPackage& kp, std::optional<std::uint64_t> now);
// The leaf checks every leaf entering the group passes: its own
// capabilities and the group's required capabilities.
Status check_new_leaf(const LeafNode& leaf, const GroupContext& ctx);
Res<KeyPackageBundle> load_bundle(BytesView in);

struct EpochState {
  GroupContext context;
  RatchetTree tree;
  Bytes interim;
  EpochSecrets secrets;
  // Private keys of the tree nodes this member holds, with their public keys.
  std::map<NodeIndex, KeyPair> keys;
};

struct PastEpoch {
  std::uint64_t epoch = 0;
  GroupContext context;
  Bytes sender_data_secret;
  SecretTree tree;
  std::map<LeafIndex, std::pair<Bytes, Bytes>> members;  // identity, signature key
  ~PastEpoch() { wipe(sender_data_secret); }
  PastEpoch(PastEpoch&&) noexcept = default;
  PastEpoch& operator=(PastEpoch&&) noexcept = default;
  PastEpoch(std::uint64_t e, GroupContext c, Bytes s, SecretTree t)
      : epoch(e), context(std::move(c)), sender_data_secret(std::move(s)), tree(std::move(t)) {}
};

// Keys that must stay unique among a tree's leaves, as views: no copy of a
// key per member on every commit. A commit adds a member or two, so the
// first few lookups scan the keys as they are; a commit adding many members
// sorts them once and searches from then on. A view lives as long as the
// bytes it shows; moving a tree's nodes (a tree growing) keeps them where
// they are.
class KeyViews {
 public:
  void add(BytesView k) {
    keys_.push_back(k);
    sorted_ = false;
  }
  // False when the key is present already.
  bool insert(BytesView k) {
    if (!sorted_ && ++scans_ > kScans) {
      std::sort(keys_.begin(), keys_.end(), bytes_less);
      sorted_ = true;
    }
    if (sorted_) {
      auto it = std::lower_bound(keys_.begin(), keys_.end(), k, bytes_less);
      if (it != keys_.end() && !bytes_less(k, *it)) return false;
      keys_.insert(it, k);
      return true;
    }
    for (BytesView e : keys_)
      if (std::equal(e.begin(), e.end(), k.begin(), k.end())) return false;
    keys_.push_back(k);
    return true;
  }

 private:
  static constexpr int kScans = 4;
  std::vector<BytesView> keys_;
  bool sorted_ = false;
  int scans_ = 0;
};
static_assert(std::is_nothrow_move_constructible_v<Node>, "key views rely on tree nodes moving their bytes");
// The signature and encryption keys of the occupied leaves.
void leaf_keys(const RatchetTree& t, KeyViews& sig, KeyViews& enc);
std::map<LeafIndex, std::pair<Bytes, Bytes>> member_map(const RatchetTree& t);
// Drops keys whose node was blanked or replaced.
void prune_keys(EpochState& e);
// The GroupContext of the next epoch before its transcript hash is known.
GroupContext provisional_context(const CipherSuite& cs, const GroupContext& old, const RatchetTree& tree);

}  // namespace detail

struct Group::Impl {
  explicit Impl(CipherSuite c) : cs(std::move(c)) {}
  CipherSuite cs;
  GroupConfig config;
  Identity id;
  LeafIndex own = 0;
  bool active = true;
  detail::EpochState st;
  std::optional<SecretTree> secret_tree;
  std::deque<detail::PastEpoch> past;

  struct Pending {
    detail::EpochState next;
    std::uint64_t base_epoch = 0;
  };
  std::optional<Pending> pending;

  // Proposals of the current epoch received on their own, by reference.
  struct Cached {
    Bytes ref;
    Proposal proposal;
    LeafIndex sender = 0;
  };
  std::vector<Cached> proposals;

  Status advance_to(detail::EpochState next, bool removed);
  Res<StagedCommit> stage(const AuthenticatedContent& ac);
  Res<Processed> accept_proposal(const AuthenticatedContent& ac);
};

struct StagedCommit::Impl {
  detail::EpochState next;
  Bytes group_id;
  std::uint64_t base_epoch = 0;
  bool removes_self = false;
  std::vector<LeafIndex> removed, added;
};

}  // namespace orvanta::e2ee::mls
