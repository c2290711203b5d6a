/*
 * Computes permission words and ranks by walking a member's role assignments and combining them as
 * bit masks. Server-wide results come from server-scoped roles alone; the channel result starts
 * from those and layers overrides and narrower roles on top. check_moderation builds on the
 * server-level word and the rank, and verdict_of condenses its outcome into an enum. Assignments
 * to roles the community does not hold are skipped throughout.
 */
#include "community/permissions.hpp"

#include <algorithm>

namespace orvanta {
namespace {

constexpr std::uint64_t kAll = Permissions::ALL;

// Sums up a layer before it is applied, so the order of overrides within a layer does not matter.
// With p 0b0110, allow 0b0001 and deny 0b0011, apply gives 0b0101: bit 1 is cleared, bit 0 is set
// in spite of its denial, and bit 2 passes through.
struct Pair {
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  void add(const Override& o) {
    allow |= o.allow.bits;
    deny |= o.deny.bits;
  }
  // Within one pair a bit both allowed and denied ends up set.
  std::uint64_t apply(std::uint64_t p) const { return allow | (p & ~deny); }
};

const Role* held_role(const Community& c, const RoleAssignment& a) {
  auto it = c.roles.find(a.role);
  return it == c.roles.end() ? nullptr : &it->second;
}

bool server_scope(const RoleAssignment& a) { return std::holds_alternative<ScopeServer>(a.scope); }

// Held within the channel: channel scope of this channel, or category scope
// of the channel's category.
bool within(const RoleAssignment& a, const ChannelInfo& ch) {
  if (const ChannelId* id = std::get_if<ChannelId>(&a.scope)) return *id == ch.channel.id;
  if (const CategoryId* id = std::get_if<CategoryId>(&a.scope))
    return ch.channel.category.has_value() && *id == *ch.channel.category;
  return false;
}

bool holds_server_wide(const Community& c, const MemberInfo& m, RoleId role) {
  if (!c.roles.contains(role)) return false;
  for (const auto& a : m.member.assignments)
    if (a.role == role && server_scope(a)) return true;
  return false;
}

// The everyone and role overrides of one layer that apply to the member.
Pair role_layer(const Community& c, const MemberInfo& m, const std::vector<Override>& list) {
  Pair p;
  for (const auto& o : list) {
    if (std::holds_alternative<TargetEveryone>(o.target)) {
      p.add(o);
    } else if (const RoleId* r = std::get_if<RoleId>(&o.target)) {
      if (holds_server_wide(c, m, *r)) p.add(o);
    }
  }
  return p;
}

Pair member_layer(const MemberInfo& m, const std::vector<Override>& list) {
  Pair p;
  for (const auto& o : list) {
    const UserId* u = std::get_if<UserId>(&o.target);
    if (u != nullptr && *u == m.member.user) p.add(o);
  }
  return p;
}

}  // namespace

Permissions server_permissions(const Community& c, UserId user) {
  auto it = c.members.find(user);
  if (it == c.members.end()) return Permissions{};
  std::uint64_t p = 0;
  for (const auto& a : it->second.member.assignments) {
    if (!server_scope(a)) continue;
    if (const Role* r = held_role(c, a)) p |= r->permissions.bits;
  }
  if (it->second.member.user == c.owner || (p & Permissions::ADMINISTRATOR) != 0) return Permissions{kAll};
  return Permissions{p};
}

std::optional<std::uint32_t> highest_role_position(const Community& c, UserId user) {
  if (user == c.owner) return kMaxPosition;
  auto it = c.members.find(user);
  if (it == c.members.end()) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const auto& a : it->second.member.assignments) {
    if (!server_scope(a)) continue;
    // A role at position 0 gives rank 0, not none, so its holder still outranks a member without
    // server-wide roles.
    if (const Role* r = held_role(c, a)) best = std::max(best.value_or(0), r->position);
  }
  return best;
}

Permissions member_permissions(const Community& c, const MemberInfo& m, const ChannelInfo& ch) {
  std::uint64_t base = 0;
  std::uint64_t scoped = 0;
  bool admin = false;
  for (const auto& a : m.member.assignments) {
    const Role* r = held_role(c, a);
    if (r == nullptr) continue;
    if (server_scope(a)) {
      base |= r->permissions.bits;
    } else if (within(a, ch)) {
      scoped |= r->permissions.bits;
    } else {
      continue;
    }
    // ADMINISTRATOR from a role scoped to this channel or its category counts here, though
    // server_permissions ignores such a role.
    if (r->permissions.contains(Permissions::ADMINISTRATOR)) admin = true;
  }
  if (admin || m.member.user == c.owner) return Permissions{kAll};

  static const std::vector<Override> kNone;
  const std::vector<Override>* cat = &kNone;
  if (ch.channel.category) {
    auto it = c.category_overrides.find(*ch.channel.category);
    if (it != c.category_overrides.end()) cat = &it->second;
  }
  std::uint64_t p = role_layer(c, m, *cat).apply(base);
  p = role_layer(c, m, ch.channel.overrides).apply(p);
  // Joined after both role layers, so a denial for everyone or for a role cannot clear a narrower
  // role's bits; the member overrides applied next still can.
  p |= scoped;  // overrides never take these away
  p = member_layer(m, *cat).apply(p);
  // The channel goes last, so its member override beats the category's.
  p = member_layer(m, ch.channel.overrides).apply(p);
  return Permissions{p};
}

Permissions channel_permissions(const Community& c, UserId user, ChannelId id) {
  // Conversations are looked up first, so an id found there is never judged by roles or overrides,
  // not even for the owner.
  if (auto conv = c.conversations.find(id); conv != c.conversations.end()) {
    const auto& m = conv->second.members;
    bool in = std::find(m.begin(), m.end(), user) != m.end() && c.members.contains(user);
    return Permissions{in ? Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY | Permissions::SEND_MESSAGES : 0};
  }
  auto member = c.members.find(user);
  auto channel = c.channels.find(id);
  if (member == c.members.end() || channel == c.channels.end()) return Permissions{};
  return member_permissions(c, member->second, channel->second);
}

ModerationCheck check_moderation(const Community& c, UserId actor, UserId target, Permissions permission) {
  if (!c.members.contains(actor)) return {ModerationCheck::ActorNotMember{}};
  auto t = c.members.find(target);
  if (t == c.members.end()) return {ModerationCheck::TargetNotMember{target}};
  if (actor == target) return {ModerationCheck::Self{}};
  if (target == c.owner) return {ModerationCheck::Owner{}};
  // All requested bits must be held at server level; roles scoped to a channel or category do not
  // help.
  if ((permission.bits & ~server_permissions(c, actor).bits) != 0) return {ModerationCheck::MissingPermission{permission}};
  auto a = highest_role_position(c, actor);
  auto tr = highest_role_position(c, target);
  // Equal ranks fail: 3 against 3 is refused, 3 against 2 passes, and so does 3 against a target
  // without a rank. An actor without a rank is refused.
  if (!a || (tr && *a <= *tr)) return {ModerationCheck::Rank{}};
  // Points into c.members, so it is valid only while that entry exists.
  return {ModerationCheck::Allowed{&t->second}};
}

ModerationVerdict verdict_of(const ModerationCheck& check) {
  switch (check.outcome.index()) {
    // The numbers are positions in the outcome variant, so reordering its alternatives would
    // change the verdicts. Indices 1 to 3 share NoPermission.
    case 0: return ModerationVerdict::Yes;
    case 4: return ModerationVerdict::IsSelf;
    case 5: return ModerationVerdict::IsOwner;
    case 6: return ModerationVerdict::RankTooLow;
    default: return ModerationVerdict::NoPermission;
  }
}

}  // namespace orvanta
