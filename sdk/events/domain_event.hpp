// The forty-one state changes a server pushes inside "dispatch" messages
// (`DomainEvent`, internally tagged by "type").
//
// Every variant is a record of named fields; the field order below is the
// element order of the event's array form. The wire descriptions at the end
// of this file give each field's mark: required, optional (absent or null =
// none, but its element is needed in the array form) or defaulted (absent =
// the C++ default below; only a tail of defaulted fields may be left off an
// array).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

namespace domain_event {

// ---------------------------------------------------------------- members, roles, channels

struct MemberJoined {
  UserId user;
  Profile profile;
  bool operator==(const MemberJoined&) const = default;
};
struct MemberLeft {
  UserId user;
  bool operator==(const MemberLeft&) const = default;
};
struct ProfileUpdated {
  UserId user;
  Profile profile;
  bool operator==(const ProfileUpdated&) const = default;
};
struct RoleCreated {
  Role role;
  bool operator==(const RoleCreated&) const = default;
};
struct RoleUpdated {
  Role role;
  bool operator==(const RoleUpdated&) const = default;
};
struct RoleDeleted {
  RoleId role;
  bool operator==(const RoleDeleted&) const = default;
};
struct RolesReordered {
  std::vector<RolePosition> positions;
  bool operator==(const RolesReordered&) const = default;
};
struct RoleAssigned {
  UserId user;
  RoleAssignment assignment;
  bool operator==(const RoleAssigned&) const = default;
};
struct RoleUnassigned {
  UserId user;
  RoleAssignment assignment;
  bool operator==(const RoleUnassigned&) const = default;
};
struct CategoryCreated {
  CategoryId category;
  std::string name;
  bool operator==(const CategoryCreated&) const = default;
};
struct ChannelCreated {
  ChannelId channel;
  std::optional<CategoryId> category;  // none: the channel stands in no category
  std::string name;
  ChannelKind kind = ChannelKind::Text;
  std::vector<Override> overrides;
  bool operator==(const ChannelCreated&) const = default;
};
struct CategoryOverridesUpdated {
  CategoryId category;
  std::vector<Override> overrides;
  bool operator==(const CategoryOverridesUpdated&) const = default;
};
struct ChannelUpdated {
  ChannelId channel;
  std::optional<CategoryId> category;
  std::string name;
  bool operator==(const ChannelUpdated&) const = default;
};
struct ChannelOverridesUpdated {
  ChannelId channel;
  std::vector<Override> overrides;
  bool operator==(const ChannelOverridesUpdated&) const = default;
};
struct ChannelDeleted {
  ChannelId channel;
  bool operator==(const ChannelDeleted&) const = default;
};
// The new message; its id travels as "message".
struct MessageCreated : Message {
  bool operator==(const MessageCreated&) const = default;
};
struct VoiceStateChanged {
  UserId user;
  std::optional<ChannelId> channel;  // none: the user left voice
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  bool operator==(const VoiceStateChanged&) const = default;
};
struct ServerUpdated {
  UserId actor;
  std::string name;
  ServerSettings settings;
  bool operator==(const ServerUpdated&) const = default;
};

// ---------------------------------------------------------------- invites, moderation, files, emoji, orders, reactions

struct InviteCreated {
  UserId actor;
  Invite invite;
  bool operator==(const InviteCreated&) const = default;
};
struct InviteUsed {
  UserId actor;
  InviteId invite;
  UserId creator;
  bool operator==(const InviteUsed&) const = default;
};
struct InviteRevoked {
  UserId actor;
  InviteId invite;
  UserId creator;
  bool operator==(const InviteRevoked&) const = default;
};
struct MemberKicked {
  UserId actor;
  UserId user;
  std::optional<std::string> reason;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberKicked&) const = default;
};
struct MemberDisconnected {
  UserId actor;
  UserId user;
  ChannelId channel;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberDisconnected&) const = default;
};
struct BotRemoved {
  UserId actor;
  UserId user;
  bool operator==(const BotRemoved&) const = default;
};
struct MemberBanned {
  UserId actor;
  Ban ban;
  bool operator==(const MemberBanned&) const = default;
};
struct MemberUnbanned {
  UserId actor;
  UserId user;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberUnbanned&) const = default;
};
struct MemberVoiceModerated {
  UserId actor;
  UserId user;
  bool muted = false;
  bool deafened = false;
  bool operator==(const MemberVoiceModerated&) const = default;
};
struct FileUploaded {
  UserId actor;
  FileMeta file;
  bool operator==(const FileUploaded&) const = default;
};
struct FileDeleted {
  UserId actor;
  FileId file;
  UserId uploader;
  bool operator==(const FileDeleted&) const = default;
};
struct EmojiCreated {
  UserId actor;
  Emoji emoji;
  bool operator==(const EmojiCreated&) const = default;
};
struct EmojiUpdated {
  UserId actor;
  Emoji emoji;
  bool operator==(const EmojiUpdated&) const = default;
};
struct EmojiDeleted {
  UserId actor;
  EmojiId emoji;
  bool operator==(const EmojiDeleted&) const = default;
};
struct CategoryUpdated {
  UserId actor;
  CategoryId category;
  std::string name;
  bool operator==(const CategoryUpdated&) const = default;
};
struct CategoryDeleted {
  UserId actor;
  CategoryId category;
  bool operator==(const CategoryDeleted&) const = default;
};
struct CategoriesReordered {
  UserId actor;
  std::vector<CategoryId> categories;
  bool operator==(const CategoriesReordered&) const = default;
};
struct ChannelsReordered {
  UserId actor;
  std::optional<CategoryId> category;
  std::vector<ChannelId> channels;
  bool operator==(const ChannelsReordered&) const = default;
};
struct ReactionAdded {
  MessageId message;
  ChannelId channel;
  UserId user;
  EmojiRef emoji;
  bool operator==(const ReactionAdded&) const = default;
};
struct ReactionRemoved {
  MessageId message;
  ChannelId channel;
  UserId user;
  EmojiRef emoji;
  bool operator==(const ReactionRemoved&) const = default;
};

// ---------------------------------------------------------------- conversations

struct ConversationCreated {
  UserId actor;
  Conversation conversation;
  bool operator==(const ConversationCreated&) const = default;
};
struct ConversationLeft {
  ChannelId conversation;
  UserId user;
  bool operator==(const ConversationLeft&) const = default;
};
struct ConversationCommitted {
  ChannelId conversation;
  UserId sender;
  DeviceId device;
  std::uint64_t epoch = 0;  // the group epoch the commit was made in
  std::vector<std::uint8_t> commit;
  std::optional<std::vector<std::uint8_t>> welcome;  // none differs from present and empty
  std::vector<DeviceId> added;
  bool operator==(const ConversationCommitted&) const = default;
};

}  // namespace domain_event

// One state change of a server; the alternative's index is the variant index.
struct DomainEvent
    : std::variant<domain_event::MemberJoined, domain_event::MemberLeft, domain_event::ProfileUpdated,
                   domain_event::RoleCreated, domain_event::RoleUpdated, domain_event::RoleDeleted,
                   domain_event::RolesReordered, domain_event::RoleAssigned, domain_event::RoleUnassigned,
                   domain_event::CategoryCreated, domain_event::ChannelCreated,
                   domain_event::CategoryOverridesUpdated, domain_event::ChannelUpdated,
                   domain_event::ChannelOverridesUpdated, domain_event::ChannelDeleted, domain_event::MessageCreated,
                   domain_event::VoiceStateChanged, domain_event::ServerUpdated, domain_event::InviteCreated,
                   domain_event::InviteUsed, domain_event::InviteRevoked, domain_event::MemberKicked,
                   domain_event::MemberDisconnected, domain_event::BotRemoved, domain_event::MemberBanned,
                   domain_event::MemberUnbanned, domain_event::MemberVoiceModerated, domain_event::FileUploaded,
                   domain_event::FileDeleted, domain_event::EmojiCreated, domain_event::EmojiUpdated,
                   domain_event::EmojiDeleted, domain_event::CategoryUpdated, domain_event::CategoryDeleted,
                   domain_event::CategoriesReordered, domain_event::ChannelsReordered, domain_event::ReactionAdded,
                   domain_event::ReactionRemoved, domain_event::ConversationCreated, domain_event::ConversationLeft,
                   domain_event::ConversationCommitted> {
  using variant::variant;
};

inline constexpr std::size_t kDomainEventCount = 41;

// The "type" names in variant order.
inline constexpr std::array<std::string_view, kDomainEventCount> kDomainEventTypes = {
    "member_joined",
    "member_left",
    "profile_updated",
    "role_created",
    "role_updated",
    "role_deleted",
    "roles_reordered",
    "role_assigned",
    "role_unassigned",
    "category_created",
    "channel_created",
    "category_overrides_updated",
    "channel_updated",
    "channel_overrides_updated",
    "channel_deleted",
    "message_created",
    "voice_state_changed",
    "server_updated",
    "invite_created",
    "invite_used",
    "invite_revoked",
    "member_kicked",
    "member_disconnected",
    "bot_removed",
    "member_banned",
    "member_unbanned",
    "member_voice_moderated",
    "file_uploaded",
    "file_deleted",
    "emoji_created",
    "emoji_updated",
    "emoji_deleted",
    "category_updated",
    "category_deleted",
    "categories_reordered",
    "channels_reordered",
    "reaction_added",
    "reaction_removed",
    "conversation_created",
    "conversation_left",
    "conversation_committed",
};

}  // namespace orvanta

namespace orvanta::wire {

template <>
struct InternallyTagged<DomainEvent> {
  static constexpr std::string_view name = "DomainEvent";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = kDomainEventTypes;
};

// A struct variant of `DomainEvent`: "struct variant DomainEvent::<Name>".
#define ORVANTA_DOMAIN_EVENT(TYPE, NAME, ...)                              \
  template <>                                                              \
  struct Record<domain_event::TYPE> {                                      \
    using E = domain_event::TYPE;                                          \
    static constexpr std::string_view name = "DomainEvent::" NAME;         \
    static constexpr bool struct_variant = true;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
  };


ORVANTA_DOMAIN_EVENT(MemberJoined, "MemberJoined", field("user", &E::user), field("profile", &E::profile))
ORVANTA_DOMAIN_EVENT(MemberLeft, "MemberLeft", field("user", &E::user))
ORVANTA_DOMAIN_EVENT(ProfileUpdated, "ProfileUpdated", field("user", &E::user), field("profile", &E::profile))
ORVANTA_DOMAIN_EVENT(RoleCreated, "RoleCreated", field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RoleUpdated, "RoleUpdated", field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RoleDeleted, "RoleDeleted", field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RolesReordered, "RolesReordered", field("positions", &E::positions))
ORVANTA_DOMAIN_EVENT(RoleAssigned, "RoleAssigned", field("user", &E::user), field("assignment", &E::assignment))
ORVANTA_DOMAIN_EVENT(RoleUnassigned, "RoleUnassigned", field("user", &E::user), field("assignment", &E::assignment))
ORVANTA_DOMAIN_EVENT(CategoryCreated, "CategoryCreated", field("category", &E::category), field("name", &E::name))
ORVANTA_DOMAIN_EVENT(ChannelCreated, "ChannelCreated", field("channel", &E::channel),
                     field("category", &E::category, Mark::Optional), field("name", &E::name), field("kind", &E::kind),
                     field("overrides", &E::overrides, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(CategoryOverridesUpdated, "CategoryOverridesUpdated", field("category", &E::category),
                     field("overrides", &E::overrides))
ORVANTA_DOMAIN_EVENT(ChannelUpdated, "ChannelUpdated", field("channel", &E::channel),
                     field("category", &E::category, Mark::Optional), field("name", &E::name))
ORVANTA_DOMAIN_EVENT(ChannelOverridesUpdated, "ChannelOverridesUpdated", field("channel", &E::channel),
                     field("overrides", &E::overrides))
ORVANTA_DOMAIN_EVENT(ChannelDeleted, "ChannelDeleted", field("channel", &E::channel))
ORVANTA_DOMAIN_EVENT(MessageCreated, "MessageCreated", field("message", &E::id), field("channel", &E::channel),
                     field("author", &E::author), field("body", &E::body), field("attachments", &E::attachments, Mark::Defaulted),
                     field("timestamp_ms", &E::timestamp_ms), field("mentions", &E::mentions, Mark::Defaulted),
                     field("mention_everyone", &E::mention_everyone, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(VoiceStateChanged, "VoiceStateChanged", field("user", &E::user),
                     field("channel", &E::channel, Mark::Optional), field("self_muted", &E::self_muted),
                     field("self_deafened", &E::self_deafened), field("self_stream", &E::self_stream, Mark::Defaulted),
                     field("self_video", &E::self_video, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(ServerUpdated, "ServerUpdated", field("actor", &E::actor), field("name", &E::name),
                     field("settings", &E::settings))
ORVANTA_DOMAIN_EVENT(InviteCreated, "InviteCreated", field("actor", &E::actor), field("invite", &E::invite))
ORVANTA_DOMAIN_EVENT(InviteUsed, "InviteUsed", field("actor", &E::actor), field("invite", &E::invite),
                     field("creator", &E::creator))
ORVANTA_DOMAIN_EVENT(InviteRevoked, "InviteRevoked", field("actor", &E::actor), field("invite", &E::invite),
                     field("creator", &E::creator))
ORVANTA_DOMAIN_EVENT(MemberKicked, "MemberKicked", field("actor", &E::actor), field("user", &E::user),
                     field("reason", &E::reason, Mark::Defaulted), field("timestamp_ms", &E::timestamp_ms, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(MemberDisconnected, "MemberDisconnected", field("actor", &E::actor), field("user", &E::user),
                     field("channel", &E::channel), field("timestamp_ms", &E::timestamp_ms))
ORVANTA_DOMAIN_EVENT(BotRemoved, "BotRemoved", field("actor", &E::actor), field("user", &E::user))
ORVANTA_DOMAIN_EVENT(MemberBanned, "MemberBanned", field("actor", &E::actor), field("ban", &E::ban))
ORVANTA_DOMAIN_EVENT(MemberUnbanned, "MemberUnbanned", field("actor", &E::actor), field("user", &E::user),
                     field("timestamp_ms", &E::timestamp_ms, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(MemberVoiceModerated, "MemberVoiceModerated", field("actor", &E::actor), field("user", &E::user),
                     field("muted", &E::muted), field("deafened", &E::deafened))
ORVANTA_DOMAIN_EVENT(FileUploaded, "FileUploaded", field("actor", &E::actor), field("file", &E::file))
ORVANTA_DOMAIN_EVENT(FileDeleted, "FileDeleted", field("actor", &E::actor), field("file", &E::file),
                     field("uploader", &E::uploader))
ORVANTA_DOMAIN_EVENT(EmojiCreated, "EmojiCreated", field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(EmojiUpdated, "EmojiUpdated", field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(EmojiDeleted, "EmojiDeleted", field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(CategoryUpdated, "CategoryUpdated", field("actor", &E::actor), field("category", &E::category),
                     field("name", &E::name))
ORVANTA_DOMAIN_EVENT(CategoryDeleted, "CategoryDeleted", field("actor", &E::actor), field("category", &E::category))
ORVANTA_DOMAIN_EVENT(CategoriesReordered, "CategoriesReordered", field("actor", &E::actor),
                     field("categories", &E::categories))
ORVANTA_DOMAIN_EVENT(ChannelsReordered, "ChannelsReordered", field("actor", &E::actor),
                     field("category", &E::category, Mark::Optional), field("channels", &E::channels))
ORVANTA_DOMAIN_EVENT(ReactionAdded, "ReactionAdded", field("message", &E::message), field("channel", &E::channel),
                     field("user", &E::user), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(ReactionRemoved, "ReactionRemoved", field("message", &E::message), field("channel", &E::channel),
                     field("user", &E::user), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(ConversationCreated, "ConversationCreated", field("actor", &E::actor),
                     field("conversation", &E::conversation))
ORVANTA_DOMAIN_EVENT(ConversationLeft, "ConversationLeft", field("conversation", &E::conversation),
                     field("user", &E::user))
ORVANTA_DOMAIN_EVENT(ConversationCommitted, "ConversationCommitted", field("conversation", &E::conversation),
                     field("sender", &E::sender), field("device", &E::device), field("epoch", &E::epoch),
                     field<Base64Codec>("commit", &E::commit),
                     field<OptionalOf<Base64Codec>>("welcome", &E::welcome, Mark::Defaulted), field("added", &E::added, Mark::Defaulted))

#undef ORVANTA_DOMAIN_EVENT

}  // namespace orvanta::wire
