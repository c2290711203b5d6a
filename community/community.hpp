// The client's model of one connected server: built from the snapshot of
// "ready" or "resync", then changed by every dispatched domain event.
//
// Every collection is an ordered map keyed by an unsigned 64-bit id and walked
// in ascending id order. Display orders are never stored; the view computes
// them. References between entries (a channel's category, an assignment's
// role, a voice state's channel, ...) are not validated and may dangle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/records/records.hpp"

namespace orvanta {

struct Community {
  std::string name;
  UserId owner;
  std::map<RoleId, Role> roles;
  // A category's overrides live here, not in the category entry; a missing
  // entry and an empty list both mean "no overrides".
  std::map<CategoryId, std::vector<Override>> category_overrides;
  std::optional<RoleId> default_role;
  std::map<CategoryId, Category> categories;
  // A channel's own overrides live inside its entry.
  std::map<ChannelId, ChannelInfo> channels;
  std::map<UserId, MemberInfo> members;
  // Keyed by the user in the voice channel.
  std::map<UserId, VoiceState> voice_states;
  ServerSettings settings;
  std::map<InviteId, Invite> invites;
  // Keyed by the banned user.
  std::map<UserId, Ban> bans;
  std::map<FileId, FileMeta> files;
  std::map<EmojiId, Emoji> emojis;
  std::map<ChannelId, Conversation> conversations;

  bool operator==(const Community&) const = default;
};

// Positions of roles, categories and channels stop at this value instead of
// wrapping to 0.
inline constexpr std::uint32_t kMaxPosition = 4294967295u;

// Builds a new community from a snapshot, taking its contents over. Of
// several list elements with the same key only the last one survives.
Community community_from_snapshot(Snapshot snapshot);

// The snapshot with nothing in it: empty name, owner 0, no default role,
// empty lists and default settings.
Snapshot empty_snapshot();

// Hands out the snapshot that arrived with "ready" and leaves the holder
// empty; a holder that no longer holds one yields `empty_snapshot()`.
Snapshot take_initial_snapshot(std::unique_ptr<Snapshot>& held);

// Any gateway session that keeps its "ready" snapshot in a member `snapshot`
// (a std::unique_ptr<Snapshot>, or the message's box: apply_event.hpp).
template <class Session>
  requires requires(Session& s) { s.snapshot; }
Snapshot take_initial_snapshot(Session& session) {
  return take_initial_snapshot(session.snapshot);
}

// The next channel position within a category (none: the channels without a
// category): one past the highest sibling position, 0 without siblings.
std::uint32_t next_position(const Community& community, std::optional<CategoryId> category);

// Removes a member with its voice state and its places in conversations;
// conversations left without members go too.
void purge_member(Community& community, UserId user);

}  // namespace orvanta
