// What a user may do on one server, worked out from its community alone:
// permission words at server level, per channel and per direct conversation,
// a user's rank, and the moderation checks behind the view's verdicts.
// Everything here only reads the community.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "community/community.hpp"

namespace orvanta {

// The user's server-level permissions: OR of the roles held server-wide;
// everything for the owner and for holders of ADMINISTRATOR; 0 for a user
// who is not a member (the owner included).
Permissions server_permissions(const Community& c, UserId user);

// The user's rank: 4294967295 for the owner (member or not), else the
// highest position of the roles held server-wide; none without such a role.
std::optional<std::uint32_t> highest_role_position(const Community& c, UserId user);

// The member's permissions in the channel: server-wide roles, then the
// category's and the channel's everyone/role overrides, then roles held
// within the channel or its category, then the member overrides of the
// category and of the channel.
Permissions member_permissions(const Community& c, const MemberInfo& member, const ChannelInfo& channel);

// The user's permissions in the channel or direct conversation with this id;
// 0 when the id names neither or the user is not a member.
Permissions channel_permissions(const Community& c, UserId user, ChannelId id);

struct ModerationCheck {
  struct Allowed {
    const MemberInfo* target;
  };
  struct ActorNotMember {};
  struct TargetNotMember {
    UserId target;
  };
  struct MissingPermission {
    Permissions permission;
  };
  struct Self {};
  struct Owner {};
  struct Rank {};
  std::variant<Allowed, ActorNotMember, TargetNotMember, MissingPermission, Self, Owner, Rank> outcome;
};

// Whether `actor` may use `permission` (one flag) on `target`.
ModerationCheck check_moderation(const Community& c, UserId actor, UserId target, Permissions permission);

enum class ModerationVerdict : std::uint8_t { Yes, NoPermission, IsSelf, IsOwner, RankTooLow };

ModerationVerdict verdict_of(const ModerationCheck& check);

}  // namespace orvanta
