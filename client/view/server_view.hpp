// What the front end sees of one server: the community as the viewing user
// sees it, with lists in display order, the viewer's permission word for
// every channel and conversation and the moderation verdicts of every
// member. Built afresh after every change; owns copies of everything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "community/community.hpp"
#include "community/permissions.hpp"

namespace orvanta {

// One shape for channels and direct conversations.
struct ChannelView {
  ChannelId id;
  std::string name;
  ChannelKind kind = ChannelKind::Text;
  Permissions permissions;
  std::vector<UserId> voice_members;
  std::optional<CategoryId> category;
  std::vector<Override> overrides;
  // Conversations only; channels have none.
  std::optional<std::vector<UserId>> members;
  bool operator==(const ChannelView&) const = default;
};

struct CategoryView {
  CategoryId id;
  std::string name;
  std::vector<ChannelView> channels;
  std::vector<Override> overrides;
  bool operator==(const CategoryView&) const = default;
};

struct MemberView {
  UserId user;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> about;
  bool bot = false;
  bool owner = false;
  std::optional<Color> color;
  std::vector<RoleId> roles;
  std::vector<RoleAssignment> scoped_roles;
  std::optional<RoleId> hoist;
  std::optional<FileId> avatar;
  bool server_muted = false;
  bool server_deafened = false;
  ModerationVerdict kick = ModerationVerdict::NoPermission;
  ModerationVerdict ban = ModerationVerdict::NoPermission;
  ModerationVerdict mute = ModerationVerdict::NoPermission;
  ModerationVerdict move = ModerationVerdict::NoPermission;
  bool operator==(const MemberView&) const = default;
};

struct VoiceStateView {
  bool muted = false;
  bool deafened = false;
  bool streaming = false;
  bool video = false;
  bool operator==(const VoiceStateView&) const = default;
};

struct ServerView {
  UserId me;
  std::string name;
  UserId owner;
  Permissions permissions;
  std::vector<CategoryView> categories;
  std::vector<ChannelView> uncategorized;
  std::vector<Role> roles;
  std::optional<RoleId> default_role;
  std::vector<RoleId> manageable_roles;
  std::vector<MemberView> members;
  std::vector<FileMeta> files;
  std::vector<Invite> invites;
  std::vector<Emoji> emojis;
  ServerSettings settings;
  std::vector<Ban> bans;
  std::map<UserId, VoiceStateView> voice_states;
  std::vector<ChannelView> conversations;
  bool operator==(const ServerView&) const = default;
};

// The view of the community for user `me` (who need not be a member).
ServerView build_server_view(const Community& community, UserId me);

// The same view with an empty member list, for callers that still hold the
// member list of an earlier view of this community and know that members,
// roles and owner have not changed since (`leaves_members_and_roles`).
ServerView build_server_view_except_members(const Community& community, UserId me);

// The member list of that view, in display order, written into `out`.
void build_member_views(const Community& community, UserId me, std::vector<MemberView>& out);

// An independent copy of every field of the settings.
ServerSettings clone_server_settings(const ServerSettings& settings);

// A cursor over the community's conversations in ascending id order.
class ConversationCursor {
 public:
  explicit ConversationCursor(const Community& c) : it_(c.conversations.begin()), end_(c.conversations.end()) {}
  friend const Conversation* next_conversation(ConversationCursor& cursor);

 private:
  std::map<ChannelId, Conversation>::const_iterator it_, end_;
};

// The next conversation, or null once the map is exhausted.
const Conversation* next_conversation(ConversationCursor& cursor);

// The text lower-cased by the full Unicode mapping (final sigma included);
// the sort key of member and conversation names.
std::string lower_case_key(std::string_view text);

}  // namespace orvanta
