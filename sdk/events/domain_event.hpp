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

#include "sdk/events/domain_event_list.hpp"
#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

namespace domain_event {

// ---------------------------------------------------------------- members, roles, channels

struct MemberJoined {
  UserId user;
  Profile profile;
  // The defaulted comparison goes field by field, as in the records below: two events are equal
  // only if every field matches, and an absent optional differs from a present but empty value.
  bool operator==(const MemberJoined&) const = default;
};
// Holds just the id of the user who left. MemberKicked and MemberBanned are separate alternatives
// that also say who acted.
struct MemberLeft {
  UserId user;
  bool operator==(const MemberLeft&) const = default;
};
// Has the same members as MemberJoined, so only the alternative held by DomainEvent tells the two
// apart. The profile is required and comes as a full record, not as a set of changes.
struct ProfileUpdated {
  UserId user;
  Profile profile;
  bool operator==(const ProfileUpdated&) const = default;
};
struct RoleCreated {
  Role role;
  bool operator==(const RoleCreated&) const = default;
};
// Sends the full Role again, as RoleCreated does, so a receiver can replace its stored role
// without merging fields.
struct RoleUpdated {
  Role role;
  bool operator==(const RoleUpdated&) const = default;
};
// Here "role" is the bare RoleId, while the same wire name in RoleCreated and RoleUpdated holds a
// full Role. The variant must be known before the value can be decoded.
struct RoleDeleted {
  RoleId role;
  bool operator==(const RoleDeleted&) const = default;
};
// The positions field is required, so an empty list must be sent as an empty array rather than
// left out.
struct RolesReordered {
  std::vector<RolePosition> positions;
  bool operator==(const RolesReordered&) const = default;
};
struct RoleAssigned {
  UserId user;
  RoleAssignment assignment;
  bool operator==(const RoleAssigned&) const = default;
};
// Mirrors RoleAssigned exactly, including the field order. The assignment is sent in full so that
// the receiver can find the one to take away.
struct RoleUnassigned {
  UserId user;
  RoleAssignment assignment;
  bool operator==(const RoleUnassigned&) const = default;
};
// Has no actor, so its array form begins with the category id, whereas CategoryUpdated and
// CategoryDeleted begin with the actor.
struct CategoryCreated {
  CategoryId category;
  std::string name;
  bool operator==(const CategoryCreated&) const = default;
};
// The array form has four or five elements: channel, category, name and kind must be there, with
// null for no category, and overrides may be left off. Four elements thus give a channel with an
// empty override list.
struct ChannelCreated {
  ChannelId channel;
  std::optional<CategoryId> category;  // none: the channel stands in no category
  std::string name;
  // The initializer only gives a default-constructed record a definite value. The wire description
  // marks kind as required, so a missing kind is an error and does not turn into Text.
  ChannelKind kind = ChannelKind::Text;
  std::vector<Override> overrides;
  bool operator==(const ChannelCreated&) const = default;
};
// Overrides are required here, unlike in ChannelCreated, so clearing them takes an explicit empty
// array.
struct CategoryOverridesUpdated {
  CategoryId category;
  std::vector<Override> overrides;
  bool operator==(const CategoryOverridesUpdated&) const = default;
};
// Carries neither kind nor overrides; changed overrides travel in ChannelOverridesUpdated. Code
// that applies this event must keep the stored values of both.
struct ChannelUpdated {
  ChannelId channel;
  // Absent and null both decode to none, so none cannot be read as "category unchanged": it says
  // the channel has no category.
  std::optional<CategoryId> category;
  std::string name;
  bool operator==(const ChannelUpdated&) const = default;
};
// The list is required even when empty, as in CategoryOverridesUpdated, but is keyed by a channel
// instead of a category.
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
  // Compares the Message base, which holds all the data. A field added to Message takes part here
  // by itself, but reaches the wire only once it is also named in the MessageCreated description
  // below.
  bool operator==(const MessageCreated&) const = default;
};
// The array form needs four elements and takes up to six: user, channel, self_muted and
// self_deafened are required in place, even if channel is null, while self_stream and self_video
// may be left off the end.
struct VoiceStateChanged {
  UserId user;
  std::optional<ChannelId> channel;  // none: the user left voice
  // This flag and self_deafened are required on the wire despite their initializers; only the two
  // flags after them fall back to false.
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  bool operator==(const VoiceStateChanged&) const = default;
};
// Both name and settings are required, so the event states the two in full even if just one of
// them changed.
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
// The invite is only an id here, unlike the full Invite in InviteCreated, so the creator travels
// as a field of its own.
struct InviteUsed {
  UserId actor;
  InviteId invite;
  UserId creator;
  bool operator==(const InviteUsed&) const = default;
};
// Same layout as InviteUsed. The actor and the creator are separate fields and may name different
// users.
struct InviteRevoked {
  UserId actor;
  InviteId invite;
  UserId creator;
  bool operator==(const InviteRevoked&) const = default;
};
// The array form may stop after actor and user, because both later fields are defaulted. To give a
// timestamp there, the reason element before it must be present too.
struct MemberKicked {
  UserId actor;
  UserId user;
  std::optional<std::string> reason;
  // Stays 0 when the field is absent, so 0 must be read as "no time given" and not as a real
  // moment.
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberKicked&) const = default;
};
// Names the channel as well as the user, so a receiver need not look up where the user was
// connected.
struct MemberDisconnected {
  UserId actor;
  UserId user;
  ChannelId channel;
  // Required on the wire, unlike the timestamps of MemberKicked and MemberUnbanned; the 0 here is
  // just the value before decoding.
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberDisconnected&) const = default;
};
struct BotRemoved {
  UserId actor;
  UserId user;
  bool operator==(const BotRemoved&) const = default;
};
// Has no user or timestamp of its own: everything apart from the actor is inside the Ban record.
struct MemberBanned {
  UserId actor;
  Ban ban;
  bool operator==(const MemberBanned&) const = default;
};
struct MemberUnbanned {
  UserId actor;
  UserId user;
  // Defaulted on the wire: a two-element array of actor and user is complete and leaves this at 0.
  std::uint64_t timestamp_ms = 0;
  bool operator==(const MemberUnbanned&) const = default;
};
// Both flags are required, so each event states the whole pair. They are separate from the
// self_muted and self_deafened flags of VoiceStateChanged, which this record does not carry.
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
// Here "file" is a FileId, not the FileMeta of FileUploaded, and the uploader is given separately
// from the actor who deleted it.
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
// Only the EmojiId is sent; EmojiCreated and EmojiUpdated put a full Emoji under the same wire
// name.
struct EmojiDeleted {
  UserId actor;
  EmojiId emoji;
  bool operator==(const EmojiDeleted&) const = default;
};
// Changes the name only; a category's overrides arrive through CategoryOverridesUpdated.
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
// Carries plain ids without position numbers, unlike RolesReordered, so the order of the elements
// is what conveys the new order. Keep it when copying or storing the list.
struct CategoriesReordered {
  UserId actor;
  std::vector<CategoryId> categories;
  bool operator==(const CategoriesReordered&) const = default;
};
struct ChannelsReordered {
  UserId actor;
  // Optional but in the middle of the record, so the array form needs its element: with no
  // category it is actor, null, channels. Leaving it out would shift channels into its place.
  std::optional<CategoryId> category;
  std::vector<ChannelId> channels;
  bool operator==(const ChannelsReordered&) const = default;
};
// Starts with the message and its channel, not with an actor; the user field names whose reaction
// it is.
struct ReactionAdded {
  MessageId message;
  ChannelId channel;
  UserId user;
  EmojiRef emoji;
  bool operator==(const ReactionAdded&) const = default;
};
// Has the same four fields as ReactionAdded, so a removal can be matched by message, user and
// emoji.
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
// The conversation is identified by a ChannelId, the same id type that channels use, and comes
// before the user in the array form.
struct ConversationLeft {
  ChannelId conversation;
  UserId user;
  bool operator==(const ConversationLeft&) const = default;
};
// The array form takes five to seven elements: everything up to commit is required, and welcome
// and added may be left off the end.
struct ConversationCommitted {
  ChannelId conversation;
  UserId sender;
  DeviceId device;
  std::uint64_t epoch = 0;  // the group epoch the commit was made in
  // Raw bytes in memory, base64 text on the wire; the description below picks Base64Codec for this
  // field.
  std::vector<std::uint8_t> commit;
  std::optional<std::vector<std::uint8_t>> welcome;  // none differs from present and empty
  // Defaulted, so an absent list and an empty one look the same after decoding.
  std::vector<DeviceId> added;
  bool operator==(const ConversationCommitted&) const = default;
};

// A variant of the types after the first (the list's entries each bring
// their own leading comma).
template <class First, class... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};

}  // namespace domain_event

// One state change of a server; the alternative's index is the variant index.
#define ORVANTA_DOMAIN_EVENT_ALTERNATIVE(type, name) , domain_event::type
// Each list entry expands to a comma and a type, so the void in front fills the First parameter
// and is dropped, leaving variant<MemberJoined, MemberLeft, ...>. A default-constructed
// DomainEvent holds an empty MemberJoined, which the decoders use as their starting value. The
// inherited constructors let any one event record convert to DomainEvent.
struct DomainEvent : domain_event::VariantOfRest<void ORVANTA_DOMAIN_EVENTS(ORVANTA_DOMAIN_EVENT_ALTERNATIVE)>::type {
  using variant::variant;
};
#undef ORVANTA_DOMAIN_EVENT_ALTERNATIVE

#define ORVANTA_DOMAIN_EVENT_ONE(type, name) +1
// Expands to 0 +1 +1 ..., one +1 for each entry, so the 41 entries give 41 and the count cannot
// drift from the list.
inline constexpr std::size_t kDomainEventCount = 0 ORVANTA_DOMAIN_EVENTS(ORVANTA_DOMAIN_EVENT_ONE);
#undef ORVANTA_DOMAIN_EVENT_ONE

// The "type" names in variant order.
#define ORVANTA_DOMAIN_EVENT_NAME(type, name) std::string_view(name),
// Built from the same list as the variant, so the name at position i belongs to alternative i:
// "member_joined" is 0 and "message_created" is 15. Decoding turns a name into an index and the
// index into a type, which relies on this match.
inline constexpr std::array<std::string_view, kDomainEventCount> kDomainEventTypes = {
    ORVANTA_DOMAIN_EVENTS(ORVANTA_DOMAIN_EVENT_NAME)};
#undef ORVANTA_DOMAIN_EVENT_NAME

}  // namespace orvanta

namespace orvanta::wire {

// Tells the generic decoder that the tag sits among the event's own fields, unlike ServerMessage,
// which keeps its content under a separate key.
template <>
struct InternallyTagged<DomainEvent> {
  static constexpr std::string_view name = "DomainEvent";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = kDomainEventTypes;
};

// A struct variant of `DomainEvent`: "struct variant DomainEvent::<Name>".
#define ORVANTA_DOMAIN_EVENT(TYPE, ...)                                    \
  template <>                                                              \
  struct Record<domain_event::TYPE> {                                      \
    using E = domain_event::TYPE;                                          \
    static constexpr std::string_view name = "DomainEvent::" #TYPE;        \
    static constexpr bool struct_variant = true;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
  };


// Each line ties wire names to members, and the order of the field calls is the array element
// order, so moving or inserting one changes the array format. A field without a mark is required
// whatever its C++ initializer says. The expressions can use E because the macro expands them
// inside the Record that defines it. Defaulted fields must stay at the end. A new event needs a
// struct above, a list entry and a line here.
ORVANTA_DOMAIN_EVENT(MemberJoined, field("user", &E::user), field("profile", &E::profile))
ORVANTA_DOMAIN_EVENT(MemberLeft, field("user", &E::user))
ORVANTA_DOMAIN_EVENT(ProfileUpdated, field("user", &E::user), field("profile", &E::profile))
ORVANTA_DOMAIN_EVENT(RoleCreated, field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RoleUpdated, field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RoleDeleted, field("role", &E::role))
ORVANTA_DOMAIN_EVENT(RolesReordered, field("positions", &E::positions))
ORVANTA_DOMAIN_EVENT(RoleAssigned, field("user", &E::user), field("assignment", &E::assignment))
ORVANTA_DOMAIN_EVENT(RoleUnassigned, field("user", &E::user), field("assignment", &E::assignment))
ORVANTA_DOMAIN_EVENT(CategoryCreated, field("category", &E::category), field("name", &E::name))
ORVANTA_DOMAIN_EVENT(ChannelCreated, field("channel", &E::channel),
                     field("category", &E::category, Mark::Optional), field("name", &E::name), field("kind", &E::kind),
                     field("overrides", &E::overrides, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(CategoryOverridesUpdated, field("category", &E::category),
                     field("overrides", &E::overrides))
ORVANTA_DOMAIN_EVENT(ChannelUpdated, field("channel", &E::channel),
                     field("category", &E::category, Mark::Optional), field("name", &E::name))
ORVANTA_DOMAIN_EVENT(ChannelOverridesUpdated, field("channel", &E::channel),
                     field("overrides", &E::overrides))
ORVANTA_DOMAIN_EVENT(ChannelDeleted, field("channel", &E::channel))
ORVANTA_DOMAIN_EVENT(MessageCreated, field("message", &E::id), field("channel", &E::channel),
                     field("author", &E::author), field("body", &E::body), field("attachments", &E::attachments, Mark::Defaulted),
                     field("timestamp_ms", &E::timestamp_ms), field("mentions", &E::mentions, Mark::Defaulted),
                     field("mention_everyone", &E::mention_everyone, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(VoiceStateChanged, field("user", &E::user),
                     field("channel", &E::channel, Mark::Optional), field("self_muted", &E::self_muted),
                     field("self_deafened", &E::self_deafened), field("self_stream", &E::self_stream, Mark::Defaulted),
                     field("self_video", &E::self_video, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(ServerUpdated, field("actor", &E::actor), field("name", &E::name),
                     field("settings", &E::settings))
ORVANTA_DOMAIN_EVENT(InviteCreated, field("actor", &E::actor), field("invite", &E::invite))
ORVANTA_DOMAIN_EVENT(InviteUsed, field("actor", &E::actor), field("invite", &E::invite),
                     field("creator", &E::creator))
ORVANTA_DOMAIN_EVENT(InviteRevoked, field("actor", &E::actor), field("invite", &E::invite),
                     field("creator", &E::creator))
ORVANTA_DOMAIN_EVENT(MemberKicked, field("actor", &E::actor), field("user", &E::user),
                     field("reason", &E::reason, Mark::Defaulted), field("timestamp_ms", &E::timestamp_ms, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(MemberDisconnected, field("actor", &E::actor), field("user", &E::user),
                     field("channel", &E::channel), field("timestamp_ms", &E::timestamp_ms))
ORVANTA_DOMAIN_EVENT(BotRemoved, field("actor", &E::actor), field("user", &E::user))
ORVANTA_DOMAIN_EVENT(MemberBanned, field("actor", &E::actor), field("ban", &E::ban))
ORVANTA_DOMAIN_EVENT(MemberUnbanned, field("actor", &E::actor), field("user", &E::user),
                     field("timestamp_ms", &E::timestamp_ms, Mark::Defaulted))
ORVANTA_DOMAIN_EVENT(MemberVoiceModerated, field("actor", &E::actor), field("user", &E::user),
                     field("muted", &E::muted), field("deafened", &E::deafened))
ORVANTA_DOMAIN_EVENT(FileUploaded, field("actor", &E::actor), field("file", &E::file))
ORVANTA_DOMAIN_EVENT(FileDeleted, field("actor", &E::actor), field("file", &E::file),
                     field("uploader", &E::uploader))
ORVANTA_DOMAIN_EVENT(EmojiCreated, field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(EmojiUpdated, field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(EmojiDeleted, field("actor", &E::actor), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(CategoryUpdated, field("actor", &E::actor), field("category", &E::category),
                     field("name", &E::name))
ORVANTA_DOMAIN_EVENT(CategoryDeleted, field("actor", &E::actor), field("category", &E::category))
ORVANTA_DOMAIN_EVENT(CategoriesReordered, field("actor", &E::actor),
                     field("categories", &E::categories))
ORVANTA_DOMAIN_EVENT(ChannelsReordered, field("actor", &E::actor),
                     field("category", &E::category, Mark::Optional), field("channels", &E::channels))
ORVANTA_DOMAIN_EVENT(ReactionAdded, field("message", &E::message), field("channel", &E::channel),
                     field("user", &E::user), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(ReactionRemoved, field("message", &E::message), field("channel", &E::channel),
                     field("user", &E::user), field("emoji", &E::emoji))
ORVANTA_DOMAIN_EVENT(ConversationCreated, field("actor", &E::actor),
                     field("conversation", &E::conversation))
ORVANTA_DOMAIN_EVENT(ConversationLeft, field("conversation", &E::conversation),
                     field("user", &E::user))
ORVANTA_DOMAIN_EVENT(ConversationCommitted, field("conversation", &E::conversation),
                     field("sender", &E::sender), field("device", &E::device), field("epoch", &E::epoch),
                     field<Base64Codec>("commit", &E::commit),
                     field<OptionalOf<Base64Codec>>("welcome", &E::welcome, Mark::Defaulted), field("added", &E::added, Mark::Defaulted))

#undef ORVANTA_DOMAIN_EVENT

}  // namespace orvanta::wire
