// The handlers of the state reducer, one per kind of change. `apply_event`
// (apply_event.hpp) picks the handler by the event's variant; each handler
// takes only the fields it uses. No handler fails or reports anything: a
// change that names something the community does not hold is applied as far
// as its rule says, mostly not at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "community/community.hpp"

namespace orvanta::reducer {

// ---- members, roles, categories, channels, voice, server

void member_joined(Community& c, UserId user, const Profile& profile);
void member_left(Community& c, UserId user);
void bot_removed(Community& c, UserId user);
void profile_updated(Community& c, UserId user, const Profile& profile);
// role_created and role_updated alike.
void role_upserted(Community& c, const Role& role);
void role_deleted(Community& c, RoleId role);
void roles_reordered(Community& c, const std::vector<RolePosition>& positions);
void role_assigned(Community& c, UserId user, const RoleAssignment& assignment);
void role_unassigned(Community& c, UserId user, const RoleAssignment& assignment);
void category_created(Community& c, CategoryId category, const std::string& name);
void channel_created(Community& c, ChannelId channel, std::optional<CategoryId> category, const std::string& name,
                     ChannelKind kind, const std::vector<Override>& overrides);
void category_overrides_updated(Community& c, CategoryId category, const std::vector<Override>& overrides);
void channel_updated(Community& c, ChannelId channel, std::optional<CategoryId> category, const std::string& name);
void channel_overrides_updated(Community& c, ChannelId channel, const std::vector<Override>& overrides);
void channel_deleted(Community& c, ChannelId channel);
// `channel` none: the user left voice.
void voice_state_changed(Community& c, UserId user, std::optional<ChannelId> channel, bool self_muted,
                         bool self_deafened, bool self_stream, bool self_video);
void server_updated(Community& c, const std::string& name, const ServerSettings& settings);

// ---- invites, moderation, files, emoji, orders, conversations

void invite_created(Community& c, const Invite& invite);
void invite_used(Community& c, InviteId invite);
void invite_revoked(Community& c, InviteId invite);
void member_banned(Community& c, const Ban& ban);
void member_unbanned(Community& c, UserId user);
void member_voice_moderated(Community& c, UserId user, bool muted, bool deafened);
void file_uploaded(Community& c, const FileMeta& file);
void file_deleted(Community& c, FileId file);
// emoji_created and emoji_updated alike.
void emoji_upserted(Community& c, const Emoji& emoji);
void emoji_deleted(Community& c, EmojiId emoji);
void category_updated(Community& c, CategoryId category, const std::string& name);
void category_deleted(Community& c, CategoryId category);
void categories_reordered(Community& c, const std::vector<CategoryId>& categories);
void channels_reordered(Community& c, std::optional<CategoryId> category, const std::vector<ChannelId>& channels);
void conversation_created(Community& c, const Conversation& conversation);
void conversation_left(Community& c, ChannelId conversation, UserId user);
void conversation_committed(Community& c, ChannelId conversation, std::uint64_t epoch);

}  // namespace orvanta::reducer
