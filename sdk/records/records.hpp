// The server's records: roles and overrides, categories and channels,
// members and voice states, the server snapshot, server settings, invites and
// bans, emoji and files, message bodies and conversations.
//
// Every record decodes on both paths (see sdk/wire/decode.hpp):
//   wire::decode_json<Role>(text), wire::decode_buffered<Role>(value),
// or, inside another decoder, wire::Codec<Role>::read / ::from.
// Member defaults are the C++ default member initialisers below.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

// ---------------------------------------------------------------- roles

struct Role {
  RoleId id;
  std::string name;
  // Empty when the role has no colour, which is different from black, a Color with all parts 0.
  std::optional<Color> color;
  std::uint32_t position = 0;
  Permissions permissions;
  std::optional<RoleGroupId> group;
  bool operator==(const Role&) const = default;
};

// Pairs a role with a position and nothing else, so a new order can be expressed without repeating
// whole roles.
struct RolePosition {
  RoleId role;
  std::uint32_t position = 0;
  bool operator==(const RolePosition&) const = default;
};

// Carries no data. As the first alternative of Scope it is also what a default-constructed Scope
// holds.
struct ScopeServer : wire::UnitVariant {};
// Where a role assignment applies: the whole server, a channel or a category.
struct Scope : std::variant<ScopeServer, ChannelId, CategoryId> {
  using variant::variant;
};

struct RoleAssignment {
  RoleId role;
  // Left unset, this means the whole server. Equality includes the kind of scope, so channel 4 and
  // category 4 are different scopes although the numbers match.
  Scope scope;
  bool operator==(const RoleAssignment&) const = default;
};

// First alternative of OverrideTarget, so an Override built without a target applies to everyone.
struct TargetEveryone : wire::UnitVariant {};
// Whom an override applies to: everyone, a role or a member.
struct OverrideTarget : std::variant<TargetEveryone, RoleId, UserId> {
  using variant::variant;
};

struct Override {
  OverrideTarget target;
  // Two separate sets: a bit can be in allow, in deny or in neither, and nothing in this type
  // keeps it from being in both.
  Permissions allow;
  Permissions deny;
  bool operator==(const Override&) const = default;
};

// Refers to its category by id, because Category itself has no overrides member; Snapshot holds
// the two lists side by side.
struct CategoryOverrides {
  CategoryId category;
  std::vector<Override> overrides;
  bool operator==(const CategoryOverrides&) const = default;
};

// ---------------------------------------------------------------- channels

struct Category {
  CategoryId id;
  std::string name;
  // The description marks this Defaulted, so a category without a position decodes with 0.
  // Role::position has no such mark.
  std::uint32_t position = 0;
  bool operator==(const Category&) const = default;
};

struct Channel {
  ChannelId id;
  // Empty for a channel that belongs to no category.
  std::optional<CategoryId> category;
  std::vector<Override> overrides;
  bool operator==(const Channel&) const = default;
};

struct ChannelInfo {
  // Nested in C++ but not in the JSON: the channel's id, category and overrides stand in the same
  // object as name and kind. Code reaches them as info.channel.id.
  Channel channel;  // flattened
  std::string name;
  ChannelKind kind = ChannelKind::Text;
  std::uint32_t position = 0;
  bool operator==(const ChannelInfo&) const = default;
};

// ---------------------------------------------------------------- members

struct Profile {
  std::string username;
  // An empty optional means no display name was given, which is not the same as an empty string.
  std::optional<std::string> display_name;
  std::optional<std::string> about;
  bool bot = false;
  std::optional<FileId> avatar;
  bool operator==(const Profile&) const = default;
};

// Says which roles a user has and where they apply; the user's name and avatar are in Profile, and
// MemberInfo joins the two.
struct Member {
  UserId user;
  std::vector<RoleAssignment> assignments;
  bool operator==(const Member&) const = default;
};

struct MemberInfo {
  // Its user and assignments are read from the outer object, while profile is an object under its
  // own key.
  Member member;  // flattened
  Profile profile;
  bool server_muted = false;
  bool server_deafened = false;
  bool operator==(const MemberInfo&) const = default;
};

// Does not say whose state it is; VoiceStateEntry adds the user. The absence of an entry, not a
// value in here, is how a user without a voice channel can be expressed.
struct VoiceState {
  ChannelId channel;
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  bool operator==(const VoiceState&) const = default;
};

struct VoiceStateEntry {
  UserId user;
  // The JSON puts the channel and the self_ flags beside "user", with no "state" key.
  VoiceState state;  // flattened
  bool operator==(const VoiceStateEntry&) const = default;
};

// ---------------------------------------------------------------- settings

// The server's notification sounds: at most one file per event, iterated in
// the order of `SoundEvent`.
struct SoundMap {
  // Indexed by the numeric value of SoundEvent, so those values must run from 0 to
  // kSoundEventCount - 1. The encoder uses the same index to find an event's name, so the order of
  // the enumeration and of its names has to agree.
  std::array<std::optional<FileId>, kSoundEventCount> files;
  bool empty() const;
  std::size_t size() const;
  // Unlike at() of the standard containers this does no range check. An event without a file gives
  // an empty optional, and the reference is valid as long as the map is.
  const std::optional<FileId>& at(SoundEvent e) const { return files[static_cast<std::size_t>(e)]; }
  bool operator==(const SoundMap&) const = default;
};

// Adds the entry or replaces the event's file.
void sound_map_insert(SoundMap& map, SoundEvent event, FileId file);

struct UploadLimits {
  // 26214400 is 25 * 1024 * 1024. It applies when the member is missing from the JSON as well as
  // to a limits object built in code.
  std::uint64_t max_file_size = 26214400;
  // No value and 0 are different states here, so test has_value() before using the number.
  std::optional<std::uint64_t> max_storage;
  std::optional<std::uint64_t> max_user_storage;
  std::vector<std::string> allowed_types;
  bool operator==(const UploadLimits&) const = default;
};

// Every member is marked Defaulted in the description, so an empty JSON object decodes to exactly
// the values of a default-constructed ServerSettings: joining by invite, 200 emojis, no sounds.
struct ServerSettings {
  std::optional<std::string> description;
  std::optional<FileId> icon;
  JoinPolicy join_policy = JoinPolicy::Invite;
  bool has_password = false;
  std::optional<ChannelId> default_channel;
  UploadLimits upload;
  std::uint32_t max_emojis = 200;
  SoundMap sounds;
  bool operator==(const ServerSettings&) const = default;
};

// ---------------------------------------------------------------- invites and bans

struct Invite {
  InviteId id;
  // The complete code is not a member of this type; it is carried by CreatedInvite.
  std::string prefix;
  UserId creator;
  std::uint64_t created_ms = 0;
  // This and max_uses are empty when the server sent no such bound; uses is a plain count and
  // starts at 0.
  std::optional<std::uint64_t> expires_ms;
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  std::optional<RoleId> role;
  bool operator==(const Invite&) const = default;
};

// The reply to a request that creates something: {"id"} (or [id]).
template <class Id>
struct Created {
  // Inside this template Id is the parameter, not the Id<Tag> template, so Created<RoleId> holds a
  // RoleId. The braces value-initialise it even if the argument is a plain integer.
  Id id{};
  bool operator==(const Created&) const = default;
};

// The invite is nested under its own key and not flattened: {"invite":{...},"code":"..."}.
struct CreatedInvite {
  Invite invite;
  std::string code;
  bool operator==(const CreatedInvite&) const = default;
};

struct Ban {
  UserId user;
  // Stored with the ban, so the name can be shown without looking the user up among the members.
  std::string username;
  UserId actor;
  std::optional<std::string> reason;
  std::uint64_t created_ms = 0;
  bool operator==(const Ban&) const = default;
};

// ---------------------------------------------------------------- emoji and files

struct Emoji {
  EmojiId id;
  std::string name;
  // A reference by id; the image's size and type are found in the FileMeta with this id, not here.
  FileId file;
  bool animated = false;
  UserId creator;
  bool operator==(const Emoji&) const = default;
};

// The full description of a stored file. Attachment repeats four of these members and leaves out
// uploader, hash and creation time.
struct FileMeta {
  FileId id;
  UserId uploader;
  std::string name;
  std::string content_type;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t created_ms = 0;
  bool operator==(const FileMeta&) const = default;
};

// Carries name, type and size itself, so a message can be shown without the matching FileMeta.
struct Attachment {
  FileId id;
  std::string name;
  std::string content_type;
  std::uint64_t size = 0;
  bool operator==(const Attachment&) const = default;
};

// Needs both ids: the message that uses the file and the channel it is in.
struct FileUsageAttachment {
  ChannelId channel;
  MessageId message;
  bool operator==(const FileUsageAttachment&) const = default;
};
struct FileUsageAvatar {
  UserId user;
  bool operator==(const FileUsageAvatar&) const = default;
};
struct FileUsageEmoji {
  EmojiId emoji;
  bool operator==(const FileUsageEmoji&) const = default;
};
// The icon and the sounds belong to the server as a whole, so these two uses have no ids and the
// tag alone describes them.
struct FileUsageServerIcon : wire::UnitVariant {};
struct FileUsageServerSound : wire::UnitVariant {};
// One use of a stored file (internally tagged by "type").
struct FileUsage
    : std::variant<FileUsageAttachment, FileUsageAvatar, FileUsageEmoji, FileUsageServerIcon, FileUsageServerSound> {
  using variant::variant;
};

// ---------------------------------------------------------------- messages

struct Plaintext {
  // The length limit is applied when decoding. A Plaintext filled in by code keeps whatever length
  // it is given.
  std::string text;
  bool operator==(const Plaintext&) const = default;
};
struct MlsCiphertext {
  // Raw bytes, not base64. Empty data can also mean that the received body was over the limit, so
  // it does not prove that an empty body was sent.
  std::vector<std::uint8_t> data;
  bool operator==(const MlsCiphertext&) const = default;
};
// Message bodies far above what a client sends (4000 characters, so at most
// 16000 bytes of text) are not taken whole when read: a text longer than
// kMessageTextLimit bytes keeps its first kMessageTextKept characters,
// followed by kMessageTextCutMark; an encrypted body longer than
// kMessageCiphertextLimit characters of base64 is read as empty, which no
// group can decrypt.
inline constexpr std::size_t kMessageTextLimit = std::size_t{64} << 10;
// A cut text is at most 4000 * 4 bytes plus 3 for the mark, 16003 in all. That is below
// kMessageTextLimit, so passing it through the cut again changes nothing.
inline constexpr std::size_t kMessageTextKept = 4000;
// One character, three bytes in UTF-8; it comes on top of the kept characters and is not counted
// among them.
inline constexpr std::string_view kMessageTextCutMark = "\u2026";
// Base64 carries 3 bytes in 4 characters, so 262144 characters stand for at most 196608 bytes.
inline constexpr std::size_t kMessageCiphertextLimit = std::size_t{256} << 10;
// A message text as it is kept (see above).
std::string kept_message_text(std::string_view text);

// The body of a chat message (adjacently tagged "kind"/"data").
struct MessageBody : std::variant<Plaintext, MlsCiphertext> {
  using variant::variant;
};

// A chat message: what the server's message_created event, a page of channel
// history and the front end's message all carry. Those forms name the id
// differently ("message" in the event, "id" elsewhere) and add their own
// members, so each wire description lives with the type that extends this.
struct Message {
  MessageId id;
  ChannelId channel;
  UserId author;
  // A default-constructed message holds an empty Plaintext, the first alternative; check which
  // alternative is active before reading the body.
  MessageBody body;
  std::vector<Attachment> attachments;
  std::uint64_t timestamp_ms = 0;
  // Users mentioned individually. A mention of everyone is the separate flag below, so an empty
  // list does not mean that nobody was mentioned.
  std::vector<UserId> mentions;
  bool mention_everyone = false;
  bool operator==(const Message&) const = default;
};

// Its id is a ChannelId, the same type as Message::channel, so messages can refer to a
// conversation as they do to a channel.
struct Conversation {
  ChannelId id;
  std::vector<UserId> members;
  std::optional<std::string> title;
  std::uint64_t epoch = 0;
  bool operator==(const Conversation&) const = default;
};

// ---------------------------------------------------------------- snapshot

struct Snapshot {
  std::string name;
  UserId owner;
  // Empty when the snapshot names none; the value is an id to be looked up in roles.
  std::optional<RoleId> default_role;
  std::vector<Role> roles;
  std::vector<Category> categories;
  // Linked to categories by id. Decoding does not compare the lists, so look a category up and be
  // ready not to find it.
  std::vector<CategoryOverrides> category_overrides;
  std::vector<ChannelInfo> channels;
  std::vector<MemberInfo> members;
  std::vector<VoiceStateEntry> voice_states;
  ServerSettings settings;
  std::vector<Emoji> emojis;
  std::vector<Invite> invites;
  std::vector<Ban> bans;
  std::vector<FileMeta> files;
  std::vector<Conversation> conversations;
  // Compares the lists element by element, so two snapshots with the same entries in another order
  // are unequal.
  bool operator==(const Snapshot&) const = default;
};

// ---------------------------------------------------------------- named decoders

// The snapshot on the direct path (the whole text) and on the buffered path.
wire::Decoded<Snapshot> snapshot_from_json(std::string_view text);
// For a value that another decoder has already buffered, such as the content of a larger message,
// so the text need not be parsed again.
wire::Decoded<Snapshot> snapshot_from_content(const wire::BufferedValue& value);
// The reply to GET /invites (a JSON array of invites) and to POST /invites.
wire::Decoded<std::vector<Invite>> invites_from_json(std::string_view text);
// The reply has an extra level, so this does not accept a bare invite as the list decoder's
// elements do.
wire::Decoded<CreatedInvite> created_invite_from_json(std::string_view text);

// The JSON the client writes for override targets and scopes: a variant
// without content is {"type":"everyone"} / {"type":"server"}.
std::string to_json(const OverrideTarget& t);
// An alternative with content adds its id: a scope for channel 4 is {"type":"channel","id":4}.
std::string to_json(const Scope& s);

}  // namespace orvanta

namespace orvanta::wire {


// The tuple's order is also the order in the diagnostic text. The colour names its codec
// explicitly, because OptionalColorCodec takes the place of the general one for optionals.
template <> struct Record<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr auto fields = std::make_tuple(
      field("id", &Role::id), field("name", &Role::name),
      field<OptionalColorCodec>("color", &Role::color, Mark::Optional), field("position", &Role::position),
      field("permissions", &Role::permissions), field("group", &Role::group, Mark::Optional));
};
template <> struct Record<RolePosition> {
  static constexpr std::string_view name = "RolePosition";
  static constexpr auto fields = std::make_tuple(field("role", &RolePosition::role), field("position", &RolePosition::position));
};
// The names match the alternatives of Scope by position, so "channel" is index 1, ChannelId.
// Changing the order on one side alone would attach the wrong id type to a name.
template <> struct AdjacentlyTagged<Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  static constexpr std::array<std::string_view, 3> variants = {"server", "channel", "category"};
};
template <> struct Record<RoleAssignment> {
  static constexpr std::string_view name = "RoleAssignment";
  static constexpr auto fields = std::make_tuple(field("role", &RoleAssignment::role), field("scope", &RoleAssignment::scope));
};
// Index 2 is called "member" on the wire but holds a UserId, so the diagnostic form reads
// "Member(UserId(9))".
template <> struct AdjacentlyTagged<OverrideTarget> {
  static constexpr std::string_view name = "OverrideTarget";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  static constexpr std::array<std::string_view, 3> variants = {"everyone", "role", "member"};
};
// allow and deny are written as numbers holding the permission bits, not as lists of names.
template <> struct Record<Override> {
  static constexpr std::string_view name = "Override";
  static constexpr auto fields = std::make_tuple(field("target", &Override::target), field("allow", &Override::allow),
                                                 field("deny", &Override::deny));
};
// An object with the category's id and its list, as in {"category":3,"overrides":[]}.
template <> struct Record<CategoryOverrides> {
  static constexpr std::string_view name = "CategoryOverrides";
  static constexpr auto fields = std::make_tuple(field("category", &CategoryOverrides::category),
                                                 field("overrides", &CategoryOverrides::overrides));
};

template <> struct Record<Category> {
  static constexpr std::string_view name = "Category";
  static constexpr auto fields = std::make_tuple(field("id", &Category::id), field("name", &Category::name),
                                                 field("position", &Category::position, Mark::Defaulted));
};
// Also used through ChannelInfo, whose object takes in these keys. A key added here must therefore
// not clash with "name", "kind" or "position".
template <> struct Record<Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::make_tuple(field("id", &Channel::id), field("category", &Channel::category, Mark::Optional),
                                                 field("overrides", &Channel::overrides));
};
template <> struct Record<ChannelInfo> {
  static constexpr std::string_view name = "ChannelInfo";
  static constexpr auto fields = std::make_tuple(field("name", &ChannelInfo::name), field("kind", &ChannelInfo::kind),
                                                 field("position", &ChannelInfo::position, Mark::Defaulted));
  // A member pointer, not a field entry: the part has no key. The next constant is the label used
  // for it in the diagnostic text.
  static constexpr auto flatten = &ChannelInfo::channel;
  static constexpr std::string_view flatten_name = "channel";
  // Counts positions among the record's own fields: 0 places the flattened part before "name".
  static constexpr std::size_t flatten_at = 0;
};

template <> struct Record<Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::make_tuple(
      field("username", &Profile::username), field("display_name", &Profile::display_name, Mark::Optional),
      field("about", &Profile::about, Mark::Optional), field("bot", &Profile::bot),
      field("avatar", &Profile::avatar, Mark::Defaulted));
};
// These keys share one object with those of MemberInfo, so names must stay distinct across both
// descriptions.
template <> struct Record<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::make_tuple(field("user", &Member::user), field("assignments", &Member::assignments));
};
template <> struct Record<MemberInfo> {
  static constexpr std::string_view name = "MemberInfo";
  // The two server flags are marked Defaulted and read as false when missing; the profile has no
  // mark.
  static constexpr auto fields = std::make_tuple(field("profile", &MemberInfo::profile),
                                                 field("server_muted", &MemberInfo::server_muted, Mark::Defaulted),
                                                 field("server_deafened", &MemberInfo::server_deafened, Mark::Defaulted));
  static constexpr auto flatten = &MemberInfo::member;
  static constexpr std::string_view flatten_name = "member";
  static constexpr std::size_t flatten_at = 0;
};
// self_stream and self_video carry the Defaulted mark and the two older-style flags before them do
// not, so a state without the video members still decodes, with both false.
template <> struct Record<VoiceState> {
  static constexpr std::string_view name = "VoiceState";
  static constexpr auto fields = std::make_tuple(
      field("channel", &VoiceState::channel), field("self_muted", &VoiceState::self_muted),
      field("self_deafened", &VoiceState::self_deafened), field("self_stream", &VoiceState::self_stream, Mark::Defaulted),
      field("self_video", &VoiceState::self_video, Mark::Defaulted));
};
template <> struct Record<VoiceStateEntry> {
  static constexpr std::string_view name = "VoiceStateEntry";
  static constexpr auto fields = std::make_tuple(field("user", &VoiceStateEntry::user));
  static constexpr auto flatten = &VoiceStateEntry::state;
  static constexpr std::string_view flatten_name = "state";
  // Equal to the number of own fields, so the state follows "user". Code that walks the fields has
  // to handle this position after its loop.
  static constexpr std::size_t flatten_at = 1;
};

// The sound map: a JSON object from sound event names to file ids; a repeated
// name replaces the earlier file. Expectation "a map".
template <> struct Codec<SoundMap> {
  // Needs a codec of its own because the keys are event names to be looked up, not a fixed set of
  // described fields.
  static bool read(Reader& r, SoundMap& out);
  static bool from(const BufferedValue& v, SoundMap& out, Failure& f);
};
// Defaults are kept per member: an object that sets just max_file_size leaves the other three as
// initialised.
template <> struct Record<UploadLimits> {
  static constexpr std::string_view name = "UploadLimits";
  static constexpr auto fields = std::make_tuple(
      field("max_file_size", &UploadLimits::max_file_size, Mark::Defaulted),
      field("max_storage", &UploadLimits::max_storage, Mark::Defaulted),
      field("max_user_storage", &UploadLimits::max_user_storage, Mark::Defaulted),
      field("allowed_types", &UploadLimits::allowed_types, Mark::Defaulted));
};
// "upload" is defaulted as a whole and its members again one by one, so a missing object and an
// empty one give the same limits.
template <> struct Record<ServerSettings> {
  static constexpr std::string_view name = "ServerSettings";
  static constexpr auto fields = std::make_tuple(
      field("description", &ServerSettings::description, Mark::Defaulted),
      field("icon", &ServerSettings::icon, Mark::Defaulted),
      field("join_policy", &ServerSettings::join_policy, Mark::Defaulted),
      field("has_password", &ServerSettings::has_password, Mark::Defaulted),
      field("default_channel", &ServerSettings::default_channel, Mark::Defaulted),
      field("upload", &ServerSettings::upload, Mark::Defaulted),
      field("max_emojis", &ServerSettings::max_emojis, Mark::Defaulted),
      field("sounds", &ServerSettings::sounds, Mark::Defaulted));
};

// The expiry, the use limit and the role are marked Optional, matching their std::optional
// members; the use count is not.
template <> struct Record<Invite> {
  static constexpr std::string_view name = "Invite";
  static constexpr auto fields = std::make_tuple(
      field("id", &Invite::id), field("prefix", &Invite::prefix), field("creator", &Invite::creator),
      field("created_ms", &Invite::created_ms), field("expires_ms", &Invite::expires_ms, Mark::Optional),
      field("max_uses", &Invite::max_uses, Mark::Optional), field("uses", &Invite::uses),
      field("role", &Invite::role, Mark::Optional));
};
// A partial specialisation, so one description serves Created of any id type, and the id's own
// codec does the reading.
template <class Id> struct Record<Created<Id>> {
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::make_tuple(field("id", &Created<Id>::id));
};
template <> struct Record<CreatedInvite> {
  static constexpr std::string_view name = "CreatedInvite";
  static constexpr auto fields = std::make_tuple(field("invite", &CreatedInvite::invite), field("code", &CreatedInvite::code));
};
// The reason is the one member marked Optional; a ban without a reason has an empty optional
// there.
template <> struct Record<Ban> {
  static constexpr std::string_view name = "Ban";
  static constexpr auto fields = std::make_tuple(field("user", &Ban::user), field("username", &Ban::username),
                                                 field("actor", &Ban::actor), field("reason", &Ban::reason, Mark::Optional),
                                                 field("created_ms", &Ban::created_ms));
};

template <> struct Record<Emoji> {
  static constexpr std::string_view name = "Emoji";
  static constexpr auto fields = std::make_tuple(field("id", &Emoji::id), field("name", &Emoji::name),
                                                 field("file", &Emoji::file), field("animated", &Emoji::animated),
                                                 field("creator", &Emoji::creator));
};
// size and created_ms are 64-bit numbers and sha256 is kept as the string received; decoding does
// not compare it with any content.
template <> struct Record<FileMeta> {
  static constexpr std::string_view name = "FileMeta";
  static constexpr auto fields = std::make_tuple(
      field("id", &FileMeta::id), field("uploader", &FileMeta::uploader), field("name", &FileMeta::name),
      field("content_type", &FileMeta::content_type), field("size", &FileMeta::size), field("sha256", &FileMeta::sha256),
      field("created_ms", &FileMeta::created_ms));
};
template <> struct Record<Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::make_tuple(field("id", &Attachment::id), field("name", &Attachment::name),
                                                 field("content_type", &Attachment::content_type),
                                                 field("size", &Attachment::size));
};
// The name is qualified by its enumeration; the diagnostic text drops the part up to "::".
// struct_variant sets these records apart as the content of a variant.
template <> struct Record<FileUsageAttachment> {
  static constexpr std::string_view name = "FileUsage::Attachment";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("channel", &FileUsageAttachment::channel),
                                                 field("message", &FileUsageAttachment::message));
};
template <> struct Record<FileUsageAvatar> {
  static constexpr std::string_view name = "FileUsage::Avatar";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("user", &FileUsageAvatar::user));
};
// The field is called "emoji", so beside the tag the object reads {"type":"emoji","emoji":7}.
template <> struct Record<FileUsageEmoji> {
  static constexpr std::string_view name = "FileUsage::Emoji";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("emoji", &FileUsageEmoji::emoji));
};
template <> struct InternallyTagged<FileUsage> {
  static constexpr std::string_view name = "FileUsage";
  static constexpr std::string_view tag = "type";
  // One name for each alternative, in the order of FileUsage. The last two belong to unit
  // alternatives, so their objects consist of the tag alone.
  static constexpr std::array<std::string_view, 5> variants = {"attachment", "avatar", "emoji", "server_icon",
                                                               "server_sound"};
};

// A codec instead of a record, because the body is a bare JSON string and its length has to be
// limited while reading.
template <> struct Codec<Plaintext> {
  static bool read(Reader& r, Plaintext& out);
  static bool from(const BufferedValue& v, Plaintext& out, Failure& f);
};
// Reads a base64 string into bytes; the size check in front of the decoding is why Base64Codec is
// not used directly.
template <> struct Codec<MlsCiphertext> {
  static bool read(Reader& r, MlsCiphertext& out);
  static bool from(const BufferedValue& v, MlsCiphertext& out, Failure& f);
};
// A text message body is {"kind":"plaintext","data":"hi"}; for "mls_ciphertext" the data is
// base64. The names follow the order of the alternatives in MessageBody.
template <> struct AdjacentlyTagged<MessageBody> {
  static constexpr std::string_view name = "MessageBody";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr std::array<std::string_view, 2> variants = {"plaintext", "mls_ciphertext"};
};
// title and epoch are marked Defaulted, so a conversation given by id and members alone has no
// title and epoch 0.
template <> struct Record<Conversation> {
  static constexpr std::string_view name = "Conversation";
  static constexpr auto fields = std::make_tuple(field("id", &Conversation::id), field("members", &Conversation::members),
                                                 field("title", &Conversation::title, Mark::Defaulted),
                                                 field("epoch", &Conversation::epoch, Mark::Defaulted));
};

// Seven members carry no mark: name, owner, roles, categories, channels, members and voice_states.
// The others may be missing and then keep their initial values, so a new member needs a mark if
// snapshots without it are still to decode.
template <> struct Record<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::make_tuple(
      field("name", &Snapshot::name), field("owner", &Snapshot::owner),
      field("default_role", &Snapshot::default_role, Mark::Optional), field("roles", &Snapshot::roles),
      field("categories", &Snapshot::categories),
      field("category_overrides", &Snapshot::category_overrides, Mark::Defaulted),
      field("channels", &Snapshot::channels), field("members", &Snapshot::members),
      field("voice_states", &Snapshot::voice_states), field("settings", &Snapshot::settings, Mark::Defaulted),
      field("emojis", &Snapshot::emojis, Mark::Defaulted), field("invites", &Snapshot::invites, Mark::Defaulted),
      field("bans", &Snapshot::bans, Mark::Defaulted), field("files", &Snapshot::files, Mark::Defaulted),
      field("conversations", &Snapshot::conversations, Mark::Defaulted));
};

}  // namespace orvanta::wire
