// Edge cases of the records, on both decoding paths.
#include <gtest/gtest.h>

#include "sdk/records/encode.hpp"
#include "sdk/records/tests/check.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta {
namespace {
using testing::check_cases;

// Shared by the inputs that must give the same role: color left out, color null, and the array
// form with both optional members null.
constexpr const char* kRoleNone =
    "Role { id: RoleId(1), name: \"a\", color: None, position: 2, permissions: Permissions(VIEW_CHANNEL), group: None }";

TEST(RecordsRoles, Members) {
  // An object may leave out `color` and `group`, but the array form needs all six elements: five
  // fail even though the sixth could be null. Two nulls for `color` still count as a duplicate, so
  // a repeat is noticed by key and not by value. Where several members are missing, the first in
  // the record's order is named: without `name` and `permissions`, the error is about `name`.
  // 4294967296 is one more than a u32 holds. For a seventh element the paths differ: direct
  // decoding stops at the surplus text, buffered decoding has already counted the elements.
  check_cases<Role>({
      {R"({"id":1,"name":"a","position":2,"permissions":1})", kRoleNone},
      {R"({"id":1,"name":"a","color":null,"position":2,"permissions":1})", kRoleNone},
      {R"({"id":1,"name":"a","color":null,"color":null,"position":2,"permissions":1})", "duplicate field `color`"},
      {R"({"id":1,"name":"a","position":2,"permissions":1,"group":7})",
       "Role { id: RoleId(1), name: \"a\", color: None, position: 2, permissions: Permissions(VIEW_CHANNEL), group: Some(RoleGroupId(7)) }"},
      {R"({"id":1,"name":"a","permissions":1})", "missing field `position`"},
      {R"({"id":1,"position":2})", "missing field `name`"},
      {R"({"id":1,"name":"a","position":4294967296,"permissions":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"name":"a","position":0,"permissions":1})",
       "Role { id: RoleId(1), name: \"a\", color: None, position: 0, permissions: Permissions(VIEW_CHANNEL), group: None }"},
      {R"({"id":1,"name":"a","position":null,"permissions":1})", "invalid type: null, expected u32"},
      {R"([1,"a",null,2,1])", "invalid length 5, expected struct Role with 6 elements"},
      {R"([1,"a",null,2,1,null])", kRoleNone},
      {R"([1,"a",null,2,1,null,0])", "trailing characters", "invalid length 7, expected 6 elements in sequence"},
      {R"(true)", "invalid type: boolean `true`, expected struct Role"},
  });
  // Neither member has a default, so an array of one is too short.
  check_cases<RolePosition>({{R"({"role":1,"position":3})", "RolePosition { role: RoleId(1), position: 3 }"},
                             {R"([1])", "invalid length 1, expected struct RolePosition with 2 elements"}});
}

TEST(RecordsRoles, OverrideTargetsAndScopes) {
  // The tag is in `type` and the content in `id`, in either order, and unknown members are
  // skipped. Everyone has no content: `id` may be absent or null there, but 3 is refused. In array
  // form the content slot must be present, so ["everyone"] fails and ["everyone", null] works. A
  // number as tag is a variant index on the buffered path alone: 2 gives Member, and 3 is outside
  // 0 <= i < 3. The direct path wants the name. An empty map in place of a unit is likewise
  // accepted only when buffered.
  check_cases<OverrideTarget>({
      {R"({"type": "everyone"})", "Everyone"},
      {R"({"type": "everyone", "id": null})", "Everyone"},
      {R"({"type": "everyone", "id": 3})", "invalid type: integer `3`, expected unit variant OverrideTarget::Everyone"},
      {R"({"type": "role"})", "missing field `id`"},
      {R"({"id": 5, "type": "role"})", "Role(RoleId(5))"},
      {R"({"type": "member", "id": 9, "extra": true})", "Member(UserId(9))"},
      {R"({"type": "group", "id": 1})", "unknown variant `group`, expected one of `everyone`, `role`, `member`"},
      {R"({"type": "role", "id": null})", "invalid type: null, expected u64"},
      {R"(["role", 5])", "Role(RoleId(5))"},
      {R"(["everyone"])", "invalid length 1, expected adjacently tagged enum OverrideTarget"},
      {R"(["everyone", null])", "Everyone"},
      {R"([2, 5])", "invalid type: integer `2`, expected variant identifier", "Member(UserId(5))"},
      {R"([3, 5])", "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type": {"everyone": {}}})", "invalid type: map, expected unit", "Everyone"},
  });
  // Same layout as OverrideTarget, with Server as the variant without content. A missing `type` is
  // reported even though `id` is there, and a repeated `type` fails even when both values agree.
  check_cases<Scope>({
      {R"({"type": "server"})", "Server"},
      {R"({"type": "channel"})", "missing field `id`"},
      {R"({"id": 4})", "missing field `type`"},
      {R"({"type": "category", "id": 4})", "Category(CategoryId(4))"},
      {R"({"type": "server", "id": 1})", "invalid type: integer `1`, expected unit variant Scope::Server"},
      {R"({"type": "server", "type": "server"})", "duplicate field `type`"},
  });
  // The nested scope is printed without its JSON member names: type "channel" with id 2 becomes
  // Channel(ChannelId(2)).
  check_cases<RoleAssignment>({{R"({"role": 3})", "missing field `scope`"},
                               {R"({"role": 3, "scope": {"type": "channel", "id": 2}})",
                                "RoleAssignment { role: RoleId(3), scope: Channel(ChannelId(2)) }"}});
  // The array row nests one array form in another: the inner pair is the target, then come allow
  // and deny. Allow 3 is 1 + 2, so two names are printed. Permissions are read as u64, which is
  // why the string in `deny` is refused with that type in the message.
  check_cases<Override>({
      {R"({"target": {"type": "everyone"}, "allow": 1, "deny": "x"})", "invalid type: string \"x\", expected u64"},
      {R"([["role", 1], 3, 0])",
       "Override { target: Role(RoleId(1)), allow: Permissions(VIEW_CHANNEL | READ_HISTORY), deny: Permissions(0x0) }"},
  });
  // The index tag 0 stands for Everyone, but is understood on the buffered path alone. The
  // difference reaches through the list and the record around it, so this row needs two outcomes.
  // The overrides of a ChannelInfo behave otherwise, see the next test.
  check_cases<CategoryOverrides>({
      {R"({"category": 1, "overrides": []})", "CategoryOverrides { category: CategoryId(1), overrides: [] }"},
      {R"({"category": 1, "overrides": [{"target": [0, null], "allow": 0, "deny": 0}]})",
       "invalid type: integer `0`, expected variant identifier",
       "CategoryOverrides { category: CategoryId(1), overrides: [Override { target: Everyone, allow: Permissions(0x0), deny: Permissions(0x0) }] }"},
  });
  // When writing, Everyone leaves `id` out altogether and does not write null. The tag comes
  // before the content, and the id is a bare number without its type name.
  EXPECT_EQ(to_json(OverrideTarget(TargetEveryone{})), R"({"type":"everyone"})");
  EXPECT_EQ(to_json(OverrideTarget(RoleId(5))), R"({"type":"role","id":5})");
  EXPECT_EQ(to_json(Scope(CategoryId(2))), R"({"type":"category","id":2})");
}

TEST(RecordsChannels, CategoriesAndChannelInfo) {
  // `position` has a default of 0, which also holds for the end of an array: [1, "a"] is complete,
  // while [1] lacks the name. The default is for an absent member only; an explicit null is an
  // error, since the type is u32 and not an optional.
  check_cases<Category>({
      {R"({"id": 1, "name": "a"})", "Category { id: CategoryId(1), name: \"a\", position: 0 }"},
      {R"([1, "a"])", "Category { id: CategoryId(1), name: \"a\", position: 0 }"},
      {R"([1, "a", 0])", "Category { id: CategoryId(1), name: \"a\", position: 0 }"},
      {R"([1])", "invalid length 1, expected struct Category with 3 elements"},
      {R"({"id": 1})", "missing field `name`"},
      {R"({})", "missing field `id`"},
      {R"({"id": 1, "name": "a", "position": null})", "invalid type: null, expected u32"},
  });
  // `id`, `category` and `overrides` lie beside `name` in the JSON but are printed inside
  // `channel`. The record's own members are settled before those of the channel: with `id` set to
  // "x" and no `name`, the missing name is reported and not the bad id. Because of the shared
  // level there is no array form. An index tag in `overrides` works on both paths here, so [1, 4]
  // gives Role(RoleId(4)) directly too. `kind` is read straight from the input, so {"voice": {}}
  // still splits the paths, while {"voice": null} works on both.
  check_cases<ChannelInfo>({
      {R"({"id": 7, "name": "a", "kind": "text", "overrides": []})",
       "ChannelInfo { channel: Channel { id: ChannelId(7), category: None, overrides: [] }, name: \"a\", kind: Text, position: 0 }"},
      {R"({"id": 7, "name": "a", "kind": "text", "overrides": [], "category": null})",
       "ChannelInfo { channel: Channel { id: ChannelId(7), category: None, overrides: [] }, name: \"a\", kind: Text, position: 0 }"},
      {R"({"id": 7, "name": "a", "kind": "voice", "overrides": [], "category": 3, "position": 2, "topic": "x"})",
       "ChannelInfo { channel: Channel { id: ChannelId(7), category: Some(CategoryId(3)), overrides: [] }, name: \"a\", kind: Voice, position: 2 }"},
      {R"({"id": 7, "name": "a", "kind": "text"})", "missing field `overrides`"},
      {R"({"name": "a", "kind": "text", "overrides": []})", "missing field `id`"},
      {R"({"id": "x", "kind": "text", "overrides": []})", "missing field `name`"},
      {R"({"id": 1, "id": 1, "name": "a", "kind": "text", "overrides": []})", "duplicate field `id`"},
      {R"({"id": 1, "name": "a", "kind": "text", "overrides": [], "position": null})", "invalid type: null, expected u32"},
      {R"({"id": 1, "name": "a", "kind": "stage", "overrides": []})", "unknown variant `stage`, expected `text` or `voice`"},
      {R"({"id": 1, "name": "a", "kind": {"voice": null}, "overrides": []})",
       "ChannelInfo { channel: Channel { id: ChannelId(1), category: None, overrides: [] }, name: \"a\", kind: Voice, position: 0 }"},
      {R"({"id": 1, "name": "a", "kind": {"voice": {}}, "overrides": []})", "invalid type: map, expected unit",
       "ChannelInfo { channel: Channel { id: ChannelId(1), category: None, overrides: [] }, name: \"a\", kind: Voice, position: 0 }"},
      // The overrides of a channel always take the buffered path.
      {R"({"id": 1, "name": "a", "kind": "text", "overrides": [{"target": [1, 4], "allow": 0, "deny": 0}]})",
       "ChannelInfo { channel: Channel { id: ChannelId(1), category: None, overrides: [Override { target: Role(RoleId(4)), allow: Permissions(0x0), deny: Permissions(0x0) }] }, name: \"a\", kind: Text, position: 0 }"},
      {R"([7, "a", "text", []])", "invalid type: sequence, expected struct ChannelInfo"},
  });
}

TEST(RecordsMembers, ProfilesMembersVoiceStates) {
  // `avatar` may be left off the end of the array, so four elements are enough, but three lack
  // `bot` and fail. The message names the full count of five all the same. In an object
  // `display_name` and `about` may be absent too, while `username` and `bot` are required. Six
  // elements are one too many, with the usual difference between the paths.
  check_cases<Profile>({
      {R"(["u", null, null, false])",
       "Profile { username: \"u\", display_name: None, about: None, bot: false, avatar: None }"},
      {R"(["u", null, null, false, 42])",
       "Profile { username: \"u\", display_name: None, about: None, bot: false, avatar: Some(FileId(42)) }"},
      {R"(["u", null, null])", "invalid length 3, expected struct Profile with 5 elements"},
      {R"(["u", null, null, false, 1, 2])", "trailing characters", "invalid length 6, expected 5 elements in sequence"},
      {R"({"bot": true})", "missing field `username`"},
      {R"({"username": "u"})", "missing field `bot`"},
      {R"({"username": "u", "bot": true, "display_name": null, "about": "x", "avatar": null})",
       "Profile { username: \"u\", display_name: None, about: Some(\"x\"), bot: true, avatar: None }"},
  });
  // Expected for a profile given as an object and for the same profile given as an array; the mute
  // and deafen flags are absent in both inputs and become false.
  const char* kMember =
      "MemberInfo { member: Member { user: UserId(5), assignments: [] }, profile: Profile { username: \"u\", "
      "display_name: None, about: None, bot: false, avatar: None }, server_muted: false, server_deafened: false }";
  // `user` and `assignments` share the level of `profile` but belong to the inner `member`. With
  // both `user` and `profile` absent, the error names `profile`, as the outer record's own members
  // come first. The skipped `extra` holds nested values, which shows that a whole subtree is
  // passed over. The scope [0, null] is read as Server on both paths, since the flattened members
  // go through the buffer even in direct decoding. A repeated `user` is still caught there.
  check_cases<MemberInfo>({
      {R"({"user": 5, "assignments": [], "profile": {"username": "u", "bot": false}})", kMember},
      {R"({"user": 5, "profile": {"username": "u", "bot": false}})", "missing field `assignments`"},
      {R"({"user": 5, "assignments": [], "profile": null})", "invalid type: null, expected struct Profile"},
      {R"({"assignments": []})", "missing field `profile`"},
      {R"({"user": 5, "assignments": [], "extra": {"a": [1, {}]}, "profile": ["u", null, null, false]})", kMember},
      {R"([5, [], ["u", null, null, false]])", "invalid type: sequence, expected struct MemberInfo"},
      {R"({"user": 5, "user": 5, "assignments": [], "profile": ["u", null, null, false]})", "duplicate field `user`"},
      {R"({"user": 5, "assignments": [{"role": 1, "scope": [0, null]}], "profile": ["u", null, null, false], "server_muted": true})",
       "MemberInfo { member: Member { user: UserId(5), assignments: [RoleAssignment { role: RoleId(1), scope: Server }] }, profile: Profile { username: \"u\", display_name: None, about: None, bot: false, avatar: None }, server_muted: true, server_deafened: false }"},
  });
  // The members of `state` lie beside `user` in the JSON. An entry always names a channel: null is
  // refused and absence is an error, so "not in a channel" can't be expressed here. `self_stream`
  // and `self_video` fall back to false, the two other flags are given in each successful row.
  // With only `self_muted` present, the outer `user` is reported first.
  check_cases<VoiceStateEntry>({
      {R"({"user": 1, "channel": 2, "self_muted": true, "self_deafened": false})",
       "VoiceStateEntry { user: UserId(1), state: VoiceState { channel: ChannelId(2), self_muted: true, self_deafened: false, self_stream: false, self_video: false } }"},
      {R"({"user": 1, "channel": null, "self_muted": true, "self_deafened": false})", "invalid type: null, expected u64"},
      {R"({"user": 1, "self_muted": true, "self_deafened": false})", "missing field `channel`"},
      {R"({"user": 1, "channel": 2, "channel": 2, "self_muted": true, "self_deafened": false})", "duplicate field `channel`"},
      {R"({"self_muted": true})", "missing field `user`"},
  });
}

TEST(RecordsSettings, DefaultsAndSoundMap) {
  // Settings with nothing given. 26214400 is 25 * 1024 * 1024. The same text is checked against
  // decoded input and, at the end of the test, against a default-constructed value.
  const char* kDefault =
      "ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, default_channel: None, "
      "upload: UploadLimits { max_file_size: 26214400, max_storage: None, max_user_storage: None, allowed_types: [] }, "
      "max_emojis: 200, sounds: {} }";
  // Every member has a default, so {} and [] both give full settings, and the unknown `password`
  // changes nothing, not even `has_password`. A given 0 for `max_emojis` is kept and not taken for
  // absent. Null works for the optional members but not for numbers, `upload` or `sounds`.
  // Defaults also apply inside `upload`: [1000] sets `max_file_size` and leaves the rest. In
  // `sounds` a repeated key is no error, unlike a repeated record member: kick is 5, then 7, and 7
  // stays. Keys match the wire names exactly, so "Kick" is unknown.
  check_cases<ServerSettings>({
      {"{}", kDefault},
      {"[]", kDefault},
      {R"({"description": null, "icon": null, "password": "x"})", kDefault},
      {R"({"max_emojis": 0})",
       "ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, default_channel: None, upload: UploadLimits { max_file_size: 26214400, max_storage: None, max_user_storage: None, allowed_types: [] }, max_emojis: 0, sounds: {} }"},
      {R"({"max_emojis": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_emojis": null})", "invalid type: null, expected u32"},
      {R"({"upload": null})", "invalid type: null, expected struct UploadLimits"},
      {R"({"sounds": null})", "invalid type: null, expected a map"},
      {R"({"sounds": []})", "invalid type: sequence, expected a map"},
      {R"({"max_emojis": 1, "max_emojis": 1})", "duplicate field `max_emojis`"},
      {R"({"upload": {"max_storage": 1000}, "sounds": {"mention": 9, "kick": 5, "voice_join": 3, "kick": 7}})",
       "ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, default_channel: None, upload: UploadLimits { max_file_size: 26214400, max_storage: Some(1000), max_user_storage: None, allowed_types: [] }, max_emojis: 200, sounds: {VoiceJoin: FileId(3), Kick: FileId(7), Mention: FileId(9)} }"},
      {R"({"sounds": {"Kick": 1}})",
       "unknown variant `Kick`, expected one of `voice_join`, `voice_leave`, `connected`, `disconnected`, `mute`, `unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention`"},
      {R"({"sounds": {"kick": null}})", "invalid type: null, expected u64"},
      {R"(["d", null, "open", true, 4, [1000], 3, {}])",
       "ServerSettings { description: Some(\"d\"), icon: None, join_policy: Open, has_password: true, default_channel: Some(ChannelId(4)), upload: UploadLimits { max_file_size: 1000, max_storage: None, max_user_storage: None, allowed_types: [] }, max_emojis: 3, sounds: {} }"},
      {R"([null, null, "invite", false, null, {}, 200, {}, 1])", "trailing characters",
       "invalid length 9, expected 8 elements in sequence"},
      {R"({"join_policy": {"open": {}}})", "invalid type: map, expected unit",
       "ServerSettings { description: None, icon: None, join_policy: Open, has_password: false, default_channel: None, upload: UploadLimits { max_file_size: 26214400, max_storage: None, max_user_storage: None, allowed_types: [] }, max_emojis: 200, sounds: {} }"},
  });
  // Ties the member initialisers of the struct to the decoder's defaults: changing one without the
  // other breaks either this check or the first rows of the table.
  EXPECT_EQ(diagnostic(ServerSettings{}), kDefault);
}

TEST(RecordsInvitesAndBans, Members) {
  // Expected when the optional members are absent and when they are null.
  const char* kInvite =
      "Invite { id: InviteId(1), prefix: \"ab\", creator: UserId(2), created_ms: 3, expires_ms: None, max_uses: None, "
      "uses: 0, role: None }";
  // `code` is no member of this record, so it is skipped and doesn't appear in the text. `uses`
  // must be given even when it is 0, as it has no default and null is refused. `max_uses` is
  // optional, but a value that is present has to fit u32 just like `uses`. With both `prefix` and
  // `uses` missing, `prefix` is named.
  check_cases<Invite>({
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": 0, "code": "secret"})", kInvite},
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": 0, "expires_ms": null, "max_uses": null, "role": null})", kInvite},
      {R"({"id": 1, "creator": 2, "created_ms": 3})", "missing field `prefix`"},
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3})", "missing field `uses`"},
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": 0, "max_uses": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": null})", "invalid type: null, expected u32"},
  });
  // `reason` may be absent in an object, but it sits before `created_ms`, so in an array its place
  // must be filled with null. Four elements therefore lack `created_ms`.
  check_cases<Ban>({
      {R"({"user": 1, "username": "u", "actor": 2, "created_ms": 3})",
       "Ban { user: UserId(1), username: \"u\", actor: UserId(2), reason: None, created_ms: 3 }"},
      {R"([1, "u", 2, null, 3])", "Ban { user: UserId(1), username: \"u\", actor: UserId(2), reason: None, created_ms: 3 }"},
      {R"([1, "u", 2, null])", "invalid length 4, expected struct Ban with 5 elements"},
      {R"({"user": 1, "username": "u"})", "missing field `actor`"},
  });
  // The outer and the inner record choose their form separately: an array inside an object and an
  // object inside an array give the same value. An error in the inner record comes out unchanged,
  // without naming `invite`: the message is just that `creator` is missing. The unknown `links` is
  // skipped.
  check_cases<CreatedInvite>({
      {R"({"invite": [1, "ab", 2, 3, null, null, 0, null], "code": "abcdef", "links": []})",
       "CreatedInvite { invite: Invite { id: InviteId(1), prefix: \"ab\", creator: UserId(2), created_ms: 3, expires_ms: None, max_uses: None, uses: 0, role: None }, code: \"abcdef\" }"},
      {R"([{"id": 1, "prefix": "ab", "creator": 2, "created_ms": 3, "uses": 0}, "abcdef"])",
       "CreatedInvite { invite: Invite { id: InviteId(1), prefix: \"ab\", creator: UserId(2), created_ms: 3, expires_ms: None, max_uses: None, uses: 0, role: None }, code: \"abcdef\" }"},
      {R"({"invite": [1, "ab", 2, 3, null, null, 0, null]})", "missing field `code`"},
      {R"({"invite": {"id": 1, "prefix": "ab", "created_ms": 3, "uses": 0}, "code": "x"})", "missing field `creator`"},
      {R"({"invite": null, "code": "x"})", "invalid type: null, expected struct Invite"},
  });
  // An empty object is not taken for an empty list.
  check_cases<std::vector<Invite>>({{"[]", "[]"}, {"{}", "invalid type: map, expected a sequence"}});
}

TEST(RecordsEmojiAndFiles, Records) {
  // Booleans are not converted from numbers, so `animated` as 1 is refused. In the row without
  // `name` and `creator`, the first of the two is reported.
  check_cases<Emoji>({
      {R"({"id": 1, "name": "e", "file": 2, "animated": false, "creator": 3})",
       "Emoji { id: EmojiId(1), name: \"e\", file: FileId(2), animated: false, creator: UserId(3) }"},
      {R"({"id": 1, "name": "e", "file": 2, "creator": 3})", "missing field `animated`"},
      {R"({"id": 1, "name": "e", "file": 2, "animated": 1, "creator": 3})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id": 1, "file": 2, "animated": true})", "missing field `name`"},
      {R"([1, "e", 2, true])", "invalid length 4, expected struct Emoji with 5 elements"},
  });
  // The two number failures differ in kind: -4 is an integer outside the range of u64, hence
  // "invalid value", while "5" is a string, hence "invalid type", even though its text is a
  // number.
  check_cases<FileMeta>({
      {R"({"id": 1, "uploader": 2, "name": "n", "content_type": "image/png", "size": 4, "sha256": "ab", "created_ms": 5, "later": [1]})",
       "FileMeta { id: FileId(1), uploader: UserId(2), name: \"n\", content_type: \"image/png\", size: 4, sha256: \"ab\", created_ms: 5 }"},
      {R"({"id": 1, "uploader": 2, "name": "n", "content_type": "t", "size": -4, "sha256": "ab", "created_ms": 5})",
       "invalid value: integer `-4`, expected u64"},
      {R"({"id": 1, "uploader": 2, "name": "n", "content_type": "t", "size": 4, "sha256": "ab", "created_ms": "5"})",
       "invalid type: string \"5\", expected u64"},
  });
  // All four elements are required; none has a default that could fill the end of the array.
  check_cases<Attachment>({
      {R"([1, "n", "t", 4])", "Attachment { id: FileId(1), name: \"n\", content_type: \"t\", size: 4 }"},
      {R"([1, "n", "t"])", "invalid length 3, expected struct Attachment with 4 elements"},
  });
  // Null is not read as an empty list.
  check_cases<std::vector<Attachment>>({{"null", "invalid type: null, expected a sequence"}, {"[]", "[]"}});
  // Here the variant's members lie beside `type` and not under a content member, and the tag may
  // come last. A variant without members tolerates extra ones: `event` is dropped from
  // ServerSound. In array form the first element is the tag and the rest are the members, so
  // ["avatar"] is reported with length 0, counted after the tag. An empty array has no tag, hence
  // the missing `type`. Both paths agree on each row.
  check_cases<FileUsage>({
      {R"({"type": "server_sound", "event": "kick"})", "ServerSound"},
      {R"({"type": "avatar"})", "missing field `user`"},
      {R"({"type": "banner"})",
       "unknown variant `banner`, expected one of `attachment`, `avatar`, `emoji`, `server_icon`, `server_sound`"},
      {R"({"channel": 1, "message": 2, "type": "attachment"})",
       "Attachment { channel: ChannelId(1), message: MessageId(2) }"},
      {R"(["attachment", 1, 2])", "Attachment { channel: ChannelId(1), message: MessageId(2) }"},
      {R"(["avatar"])", "invalid length 0, expected struct variant FileUsage::Avatar with 1 element"},
      {R"([])", "missing field `type`"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum FileUsage"},
  });
}

// Each use is written with its tag first and read back to the same value.
TEST(RecordsEmojiAndFiles, UsesAreWrittenInTheFormTheyAreRead) {
  // One row for each variant. The JSON is compared as text, so the order of the members counts as
  // well.
  const std::pair<FileUsage, const char*> cases[] = {
      {FileUsageAttachment{ChannelId(5), MessageId(9)}, R"({"type":"attachment","channel":5,"message":9})"},
      {FileUsageAvatar{UserId(2)}, R"({"type":"avatar","user":2})"},
      {FileUsageEmoji{EmojiId(3)}, R"({"type":"emoji","emoji":3})"},
      {FileUsageServerIcon{}, R"({"type":"server_icon"})"},
      {FileUsageServerSound{}, R"({"type":"server_sound"})"},
  };
  for (const auto& [usage, json] : cases) {
    std::string out;
    wire::JsonWriter(out).value(usage);
    EXPECT_EQ(out, json);
    auto back = wire::decode_json<FileUsage>(out);
    // Stops before the dereference below if the text could not be read back, and shows that text.
    ASSERT_TRUE(back) << out;
    // Compares the values themselves and not their diagnostic text.
    EXPECT_TRUE(*back == usage) << out;
  }
}

TEST(RecordsMessages, BodiesAndConversations) {
  // The tag is `kind` and the content `data`; content that comes first gives the same result as
  // content that follows. Ciphertext is base64: "DAD/" holds the 6-bit values 3, 0, 3, 63, which
  // make the bytes 12, 0, 255. "AAE" lacks its closing "=", and in "AA!=" the character with code
  // 33 stands at offset 2, counted from 0. Such errors pass through as the decoder words them.
  // Plaintext is not converted from a number. The index 1 selects MlsCiphertext when buffered, and
  // the direct path refuses it.
  check_cases<MessageBody>({
      {R"({"data": "hi", "kind": "plaintext", "format": 1})", "Plaintext(\"hi\")"},
      {R"({"kind": "plaintext", "data": "hi"})", "Plaintext(\"hi\")"},
      {R"({"kind": "plaintext", "data": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind": "mls_ciphertext", "data": "DAD/"})", "MlsCiphertext([12, 0, 255])"},
      {R"({"kind": "mls_ciphertext", "data": "AAE"})", "Invalid padding"},
      {R"({"kind": "mls_ciphertext", "data": "AA!="})", "Invalid symbol 33, offset 2."},
      {R"({"kind": "markdown", "data": "x"})", "unknown variant `markdown`, expected `plaintext` or `mls_ciphertext`"},
      {R"({"kind": "plaintext"})", "missing field `data`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind": "plaintext", "data": "a", "data": "a"})", "duplicate field `data`"},
      {R"(["plaintext", "x"])", "Plaintext(\"x\")"},
      {R"([1, "AAE="])", "invalid type: integer `1`, expected variant identifier", "MlsCiphertext([0, 1])"},
      {R"(["plaintext"])", "invalid length 1, expected adjacently tagged enum MessageBody"},
  });
  // `title` and `epoch` may both be left off the end of an array, so [1, []] is complete. `title`
  // accepts null as None, but `epoch` is a plain u64: absent it becomes 0, null is an error.
  check_cases<Conversation>({
      {R"({"id": 1, "members": [2, 3]})",
       "Conversation { id: ChannelId(1), members: [UserId(2), UserId(3)], title: None, epoch: 0 }"},
      {R"({"id": 1, "members": [], "title": null})", "Conversation { id: ChannelId(1), members: [], title: None, epoch: 0 }"},
      {R"({"id": 1})", "missing field `members`"},
      {R"({"id": 1, "members": [], "epoch": null})", "invalid type: null, expected u64"},
      {R"([1, []])", "Conversation { id: ChannelId(1), members: [], title: None, epoch: 0 }"},
      {R"([1, [], "t", 9])", "Conversation { id: ChannelId(1), members: [], title: Some(\"t\"), epoch: 9 }"},
      {R"([1])", "invalid length 1, expected struct Conversation with 4 elements"},
  });
}

// Bodies far above what a client sends are not taken whole, on either
// path: a text past the limit keeps its first 4000 characters and a mark,
// an encrypted body past its limit is read as empty.
TEST(RecordsMessages, OversizedBodiesAreCutWhenRead) {
  const std::string u = "\xC3\xBC";  // two bytes, one character
  auto repeat = [](const std::string& part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* what;
    std::string json_data;  // the "data" member as written in JSON, quotes included
    std::string text;       // the text kept
  };
  // At the limit the text is kept whole; one more byte cuts it to 4000 characters plus U+2026, not
  // to the limit. The two-byte rows show that the cut counts characters and doesn't split one:
  // 4000 times "ü" is 8000 bytes. With escapes the count is taken after decoding: "a" and the
  // newline are two characters, so 2000 pairs are kept, though each pair takes three bytes in the
  // JSON.
  const Case texts[] = {
      {"at the limit", "\"" + std::string(kMessageTextLimit, 'a') + "\"", std::string(kMessageTextLimit, 'a')},
      {"one byte over", "\"" + std::string(kMessageTextLimit + 1, 'a') + "\"", std::string(4000, 'a') + "\xE2\x80\xA6"},
      {"characters of two bytes", "\"" + repeat(u, kMessageTextLimit) + "\"", repeat(u, 4000) + "\xE2\x80\xA6"},
      {"with escapes", "\"" + repeat("a\\n", kMessageTextLimit) + "\"", repeat("a\n", 2000) + "\xE2\x80\xA6"},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.what);
    const std::string json = R"({"kind": "plaintext", "data": )" + c.json_data + "}";
    // The list holds the results of both paths, so each text is checked against the same
    // expectation twice.
    for (auto decoded : {wire::decode_json<MessageBody>(json), wire::decode_json_buffered<MessageBody>(json)}) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      // Makes sure of the variant first, as `std::get` throws when another one is held.
      ASSERT_TRUE(std::holds_alternative<Plaintext>(*decoded));
      EXPECT_EQ(std::get<Plaintext>(*decoded).text, c.text);
    }
  }
  // Each group of four base64 characters gives three bytes, so a body at the limit decodes to
  // limit / 4 * 3 bytes.
  const std::string at_limit(kMessageCiphertextLimit, 'A');
  // One whole group more keeps the text valid base64, so that its length alone decides the
  // outcome: decoding still succeeds, but with no bytes.
  const std::string over = at_limit + "AAAA";
  const struct {
    const std::string* base64;
    std::size_t bytes;
  } ciphers[] = {{&at_limit, kMessageCiphertextLimit / 4 * 3}, {&over, 0}};
  for (const auto& c : ciphers) {
    const std::string json = R"({"kind": "mls_ciphertext", "data": ")" + *c.base64 + "\"}";
    for (auto decoded : {wire::decode_json<MessageBody>(json), wire::decode_json_buffered<MessageBody>(json)}) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      // The length of the base64 text is added to a failure message to tell the two rows apart.
      EXPECT_EQ(std::get<MlsCiphertext>(*decoded).data.size(), c.bytes) << c.base64->size();
    }
  }
}

}  // namespace
}  // namespace orvanta
