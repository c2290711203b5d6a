/*
 * Edits a community in place, one function per kind of change, and is driven by apply_event.
 * Creations insert or replace by id, while updates of an entry that is not there mostly do
 * nothing. Because references between entries are plain ids, the deletions of roles, channels,
 * categories and files also walk the other collections and clear what pointed at the removed
 * entry. Positions are worked out here from the current siblings or from list order, so the result
 * depends on events being applied in the order they arrive.
 */
#include "community/reducer.hpp"

#include <algorithm>

namespace orvanta::reducer {
namespace {

std::uint32_t plus_one(std::uint32_t p) { return p == kMaxPosition ? kMaxPosition : p + 1; }

bool targets_role(const Override& o, RoleId role) {
  const RoleId* r = std::get_if<RoleId>(&o.target);
  return r != nullptr && *r == role;
}

template <class Pred>
void remove_assignments(Community& c, Pred pred) {
  // Looks at all members, since assignments are stored inside each member and not indexed by role
  // or scope. A member left without assignments stays a member.
  for (auto& [user, m] : c.members) {
    auto& a = m.member.assignments;
    a.erase(std::remove_if(a.begin(), a.end(), pred), a.end());
  }
}

}  // namespace

// ------------------------------------------------------------------ members

void member_joined(Community& c, UserId user, const Profile& profile) {
  // Starts from a fresh record, so joining again drops the assignments and the server mute and
  // deafen of an earlier entry.
  MemberInfo m;
  m.member.user = user;
  m.profile = profile;
  c.members.insert_or_assign(user, std::move(m));
}

void member_left(Community& c, UserId user) { purge_member(c, user); }

void bot_removed(Community& c, UserId user) { purge_member(c, user); }

void profile_updated(Community& c, UserId user, const Profile& profile) {
  auto it = c.members.find(user);
  if (it != c.members.end()) it->second.profile = profile;
}

// ------------------------------------------------------------------ roles

void role_upserted(Community& c, const Role& role) { c.roles.insert_or_assign(role.id, role); }

// The clean-up runs even if the role itself was unknown, because references may dangle. Invites
// survive and only lose their role.
void role_deleted(Community& c, RoleId role) {
  c.roles.erase(role);
  remove_assignments(c, [&](const RoleAssignment& a) { return a.role == role; });
  auto drop = [&](std::vector<Override>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Override& o) { return targets_role(o, role); }),
               list.end());
  };
  for (auto& [id, ch] : c.channels) drop(ch.channel.overrides);
  for (auto& [id, list] : c.category_overrides) drop(list);  // an emptied list stays
  if (c.default_role == role) c.default_role.reset();
  for (auto& [id, inv] : c.invites)
    if (inv.role == role) inv.role.reset();
}

void roles_reordered(Community& c, const std::vector<RolePosition>& positions) {
  for (const auto& rp : positions) {
    auto it = c.roles.find(rp.role);
    // Roles the list does not name keep their position, so two roles can end up sharing one.
    if (it != c.roles.end()) it->second.position = rp.position;
  }
}

void role_assigned(Community& c, UserId user, const RoleAssignment& assignment) {
  auto it = c.members.find(user);
  if (it == c.members.end()) return;
  auto& a = it->second.member.assignments;
  // Compares the whole assignment, scope included: the same role held server-wide and in one
  // channel makes two entries, and role_unassigned removes only the one that matches exactly.
  if (std::find(a.begin(), a.end(), assignment) != a.end()) return;
  a.push_back(assignment);
}

void role_unassigned(Community& c, UserId user, const RoleAssignment& assignment) {
  auto it = c.members.find(user);
  if (it == c.members.end()) return;
  auto& a = it->second.member.assignments;
  a.erase(std::remove(a.begin(), a.end(), assignment), a.end());
}

// ------------------------------------------------------------------ categories and channels

void category_created(Community& c, CategoryId category, const std::string& name) {
  std::uint32_t pos = 0;
  if (!c.categories.empty()) {
    std::uint32_t highest = 0;
    for (const auto& [id, k] : c.categories) highest = std::max(highest, k.position);
    // Categories at 0 and 3 put the new one at 4. A category created again under its old id counts
    // its own former position too, so it moves to the end.
    pos = plus_one(highest);
  }
  c.categories.insert_or_assign(category, Category{category, name, pos});
}

void channel_created(Community& c, ChannelId channel, std::optional<CategoryId> category, const std::string& name,
                     ChannelKind kind, const std::vector<Override>& overrides) {
  ChannelInfo ch;
  // Must be read before the insertion below, or the new channel would count as its own sibling.
  ch.position = next_position(c, category);
  ch.channel.id = channel;
  ch.channel.category = category;
  ch.channel.overrides = overrides;
  ch.name = name;
  ch.kind = kind;
  c.channels.insert_or_assign(channel, std::move(ch));
}

void category_overrides_updated(Community& c, CategoryId category, const std::vector<Override>& overrides) {
  // An empty list removes the entry even for an unknown category; a list with content is dropped
  // unless the category exists, so overrides that arrive before their category are lost.
  if (overrides.empty()) {
    c.category_overrides.erase(category);
    return;
  }
  if (!c.categories.contains(category)) return;
  c.category_overrides.insert_or_assign(category, overrides);
}

void channel_updated(Community& c, ChannelId channel, std::optional<CategoryId> category, const std::string& name) {
  // Taken before the category changes, so the channel is not counted among its new siblings.
  // Moving into a category with channels at 0 and 1 gives 2; staying in the same category keeps
  // the old position and changes only the name.
  std::uint32_t p = next_position(c, category);
  auto it = c.channels.find(channel);
  if (it == c.channels.end()) return;
  auto& ch = it->second;
  if (ch.channel.category != category) {
    ch.channel.category = category;
    ch.position = p;
  }
  ch.name = name;
}

void channel_overrides_updated(Community& c, ChannelId channel, const std::vector<Override>& overrides) {
  auto it = c.channels.find(channel);
  if (it != c.channels.end()) it->second.channel.overrides = overrides;
}

// The channel's own overrides vanish with its entry. Users in the channel lose their voice state,
// and assignments scoped to it are dropped, so the roles behind them do not linger on a channel
// that is gone.
void channel_deleted(Community& c, ChannelId channel) {
  c.channels.erase(channel);
  if (c.settings.default_channel == channel) c.settings.default_channel.reset();
  std::erase_if(c.voice_states, [&](const auto& kv) { return kv.second.channel == channel; });
  remove_assignments(c, [&](const RoleAssignment& a) {
    const ChannelId* id = std::get_if<ChannelId>(&a.scope);
    return id != nullptr && *id == channel;
  });
}

// ------------------------------------------------------------------ voice and server

void voice_state_changed(Community& c, UserId user, std::optional<ChannelId> channel, bool self_muted,
                         bool self_deafened, bool self_stream, bool self_video) {
  // No channel means the user left voice. Otherwise the entry is replaced whole, without checking
  // that the user or the channel is known.
  if (!channel) {
    c.voice_states.erase(user);
    return;
  }
  c.voice_states.insert_or_assign(user, VoiceState{*channel, self_muted, self_deafened, self_stream, self_video});
}

void server_updated(Community& c, const std::string& name, const ServerSettings& settings) {
  c.name = name;
  // Replaces all settings at once, so the event has to carry the complete set; owner and default
  // role are not touched.
  c.settings = settings;
}

// ------------------------------------------------------------------ invites and moderation

void invite_created(Community& c, const Invite& invite) { c.invites.insert_or_assign(invite.id, invite); }

void invite_used(Community& c, InviteId invite) {
  auto it = c.invites.find(invite);
  if (it == c.invites.end()) return;
  // Neither max_uses nor expires_ms is judged here: the server removes
  // spent invites with invite_revoked.
  if (it->second.uses != 0xFFFFFFFFu) ++it->second.uses;
}

void invite_revoked(Community& c, InviteId invite) { c.invites.erase(invite); }

void member_banned(Community& c, const Ban& ban) {
  // Purging does nothing for a user who is not a member, so the ban is recorded either way.
  purge_member(c, ban.user);
  c.bans.insert_or_assign(ban.user, ban);
}

void member_unbanned(Community& c, UserId user) { c.bans.erase(user); }

void member_voice_moderated(Community& c, UserId user, bool muted, bool deafened) {
  auto it = c.members.find(user);
  if (it == c.members.end()) return;
  it->second.server_muted = muted;
  it->second.server_deafened = deafened;
}

// ------------------------------------------------------------------ files and emoji

void file_uploaded(Community& c, const FileMeta& file) { c.files.insert_or_assign(file.id, file); }

// Files are referenced from settings, profiles and emoji, and each place is handled in its own
// way: icon, sound slots and avatars are reset to empty, with the slots staying in the array,
// while an emoji using the file is removed entirely.
void file_deleted(Community& c, FileId file) {
  c.files.erase(file);
  if (c.settings.icon == file) c.settings.icon.reset();
  for (auto& slot : c.settings.sounds.files)
    if (slot == file) slot.reset();
  for (auto& [user, m] : c.members)
    if (m.profile.avatar == file) m.profile.avatar.reset();
  std::erase_if(c.emojis, [&](const auto& kv) { return kv.second.file == file; });
}

void emoji_upserted(Community& c, const Emoji& emoji) { c.emojis.insert_or_assign(emoji.id, emoji); }

void emoji_deleted(Community& c, EmojiId emoji) { c.emojis.erase(emoji); }

// ------------------------------------------------------------------ category changes and orders

void category_updated(Community& c, CategoryId category, const std::string& name) {
  auto it = c.categories.find(category);
  if (it != c.categories.end()) it->second.name = name;
}

// Channels of the category survive and move behind the channels without a category. Overrides and
// category-scoped assignments are removed even if the category was unknown, but the channels move
// only if it existed.
void category_deleted(Community& c, CategoryId category) {
  c.category_overrides.erase(category);
  if (c.categories.erase(category) != 0) {
    // Pointers into the map stay valid, since the loops below change channel entries but neither
    // add nor remove any.
    std::vector<ChannelInfo*> moved;
    for (auto& [id, ch] : c.channels)
      if (ch.channel.category == category) moved.push_back(&ch);
    // Walked in id order, so a stable sort by position breaks ties by id.
    std::stable_sort(moved.begin(), moved.end(),
                     [](const ChannelInfo* a, const ChannelInfo* b) { return a->position < b->position; });
    // Has to be read before the loop clears the categories, or the moved channels would count
    // themselves. With uncategorised channels at 0 and 1, channels 7 and 9 that both stood at 5
    // get 2 and 3.
    std::uint32_t base = next_position(c, std::nullopt);
    for (std::size_t i = 0; i < moved.size(); ++i) {
      // Added in 64 bits so that a base near kMaxPosition is capped on the next lines and does not
      // wrap to 0.
      std::uint64_t p = std::uint64_t{base} + i;
      moved[i]->channel.category.reset();
      moved[i]->position = p > kMaxPosition ? kMaxPosition : static_cast<std::uint32_t>(p);
    }
  }
  remove_assignments(c, [&](const RoleAssignment& a) {
    const CategoryId* id = std::get_if<CategoryId>(&a.scope);
    return id != nullptr && *id == category;
  });
}

namespace {
std::uint32_t index_position(std::size_t i) {
  return i > kMaxPosition ? kMaxPosition : static_cast<std::uint32_t>(i);
}
}  // namespace

void categories_reordered(Community& c, const std::vector<CategoryId>& categories) {
  for (std::size_t i = 0; i < categories.size(); ++i) {
    // An unknown id still uses up its index: for A, an unknown id and B, A gets 0 and B gets 2. An
    // id listed twice keeps its last index.
    auto it = c.categories.find(categories[i]);
    if (it != c.categories.end()) it->second.position = index_position(i);
  }
}

void channels_reordered(Community& c, std::optional<CategoryId> category, const std::vector<ChannelId>& channels) {
  if (category && !c.categories.contains(*category)) return;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto it = c.channels.find(channels[i]);
    if (it == c.channels.end()) continue;
    // Also pulls in listed channels from other categories. Channels of this category that the list
    // omits keep their old position and may tie with a listed one.
    it->second.channel.category = category;
    it->second.position = index_position(i);
  }
}

// ------------------------------------------------------------------ conversations

void conversation_created(Community& c, const Conversation& conversation) {
  c.conversations.insert_or_assign(conversation.id, conversation);
}

void conversation_left(Community& c, ChannelId conversation, UserId user) {
  auto it = c.conversations.find(conversation);
  if (it == c.conversations.end()) return;
  auto& m = it->second.members;
  // A leave by someone outside the conversation changes nothing, but a conversation with an empty
  // member list falls through and is erased below.
  if (!m.empty() && std::find(m.begin(), m.end(), user) == m.end()) return;
  m.erase(std::remove(m.begin(), m.end(), user), m.end());
  if (m.empty()) c.conversations.erase(it);
}

void conversation_committed(Community& c, ChannelId conversation, std::uint64_t epoch) {
  auto it = c.conversations.find(conversation);
  // The event names the epoch that was committed, and the community keeps the following one: a
  // commit of 4 stores 5. The stored value is overwritten without comparison, so a late, older
  // event would set it back.
  if (it != c.conversations.end()) it->second.epoch = epoch + 1;  // wraps to 0 after the largest value
}

}  // namespace orvanta::reducer
