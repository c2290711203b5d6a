// The forty-one domain events: the "type" envelope, every variant's members,
// the array forms, defaults and failure texts, on both roads.
#include <gtest/gtest.h>

#include <cstdio>

#include "sdk/events/tests/check.hpp"

namespace orvanta {
namespace {
using testing::Case;
using testing::check_events;
using testing::event_outcome;

// Feeds JSON events to the gateway decoder and compares the diagnostic form or the failure text
// with what is expected, mostly through check_events, which runs each case with "op" first and
// with "d" first. kVariants and full_events() are parallel tables: position i means the same
// variant in both, and also the index that the decoder uses for it. One test crosses these tables
// to try every variant in every spelling, the topic tests that follow pin single rules, and the
// last test calls the decoder's pieces without the frame around them.
constexpr const char* kProfile = R"({"username":"ann","bot":false})";
// What kProfile decodes to: the three members missing from its JSON show as None. The two
// constants have to change together.
constexpr const char* kProfileForm =
    "Profile { username: \"ann\", display_name: None, about: None, bot: false, avatar: None }";
// The form of settings decoded from an empty object, so this pins every default in ServerSettings.
// The server_updated cases paste it in through with().
constexpr const char* kDefaultSettings =
    "ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, default_channel: None, "
    "upload: UploadLimits { max_file_size: 26214400, max_storage: None, max_user_storage: None, allowed_types: [] }, "
    "max_emojis: 200, sounds: {} }";

// Copies pattern and puts insert in place of each '@'. with("settings: @ }", "X") gives "settings:
// X }". Inserted text is not searched again, so it may hold an '@' itself, but a pattern has no
// way to write a literal one. Both pointers must be non-null.
std::string with(const char* pattern, const char* insert) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '@') out += insert;
    else out += *p;
  }
  return out;
}

// The variants by index: wire name, variant name, member count.
struct Variant {
  // The exact, case-sensitive text of the "type" member.
  const char* type;
  // The name that diagnostic() prints; failure texts put "DomainEvent::" in front of it.
  const char* name;
  // Counts the optional members too, because the length failures name the full count.
  // VoiceStateChanged has 6 here although an array with four member values decodes.
  int members;
};
// The row number is the variant index, from 0 for member_joined to 40 for conversation_committed.
// Tests send it as an integer tag and compare it with what domain_event_type_from_str returns, so
// a row in the wrong place fails even when its own texts are right. The fixed bound lets the
// compiler reject a 42nd row, but a dropped row would leave null pointers at the end.
const Variant kVariants[41] = {
    {"member_joined", "MemberJoined", 2},
    {"member_left", "MemberLeft", 1},
    {"profile_updated", "ProfileUpdated", 2},
    {"role_created", "RoleCreated", 1},
    {"role_updated", "RoleUpdated", 1},
    {"role_deleted", "RoleDeleted", 1},
    {"roles_reordered", "RolesReordered", 1},
    {"role_assigned", "RoleAssigned", 2},
    {"role_unassigned", "RoleUnassigned", 2},
    {"category_created", "CategoryCreated", 2},
    {"channel_created", "ChannelCreated", 5},
    {"category_overrides_updated", "CategoryOverridesUpdated", 2},
    {"channel_updated", "ChannelUpdated", 3},
    {"channel_overrides_updated", "ChannelOverridesUpdated", 2},
    {"channel_deleted", "ChannelDeleted", 1},
    {"message_created", "MessageCreated", 8},
    {"voice_state_changed", "VoiceStateChanged", 6},
    {"server_updated", "ServerUpdated", 3},
    {"invite_created", "InviteCreated", 2},
    {"invite_used", "InviteUsed", 3},
    {"invite_revoked", "InviteRevoked", 3},
    {"member_kicked", "MemberKicked", 4},
    {"member_disconnected", "MemberDisconnected", 4},
    {"bot_removed", "BotRemoved", 2},
    {"member_banned", "MemberBanned", 2},
    {"member_unbanned", "MemberUnbanned", 3},
    {"member_voice_moderated", "MemberVoiceModerated", 4},
    {"file_uploaded", "FileUploaded", 2},
    {"file_deleted", "FileDeleted", 3},
    {"emoji_created", "EmojiCreated", 2},
    {"emoji_updated", "EmojiUpdated", 2},
    {"emoji_deleted", "EmojiDeleted", 2},
    {"category_updated", "CategoryUpdated", 3},
    {"category_deleted", "CategoryDeleted", 2},
    {"categories_reordered", "CategoriesReordered", 2},
    {"channels_reordered", "ChannelsReordered", 3},
    {"reaction_added", "ReactionAdded", 4},
    {"reaction_removed", "ReactionRemoved", 4},
    {"conversation_created", "ConversationCreated", 2},
    {"conversation_left", "ConversationLeft", 2},
    {"conversation_committed", "ConversationCommitted", 7},
};

// Rebuilds the list that ends the "unknown variant" failure: "one of `member_joined`,
// `member_left`, ..." with all 41 names in index order. Taking it from kVariants means a new
// variant needs no second edit here.
std::string all_type_names() {
  std::string s = "one of ";
  for (int i = 0; i < 41; ++i) {
    // The separator goes before each name but the first, so the list has no trailing comma.
    if (i) s += ", ";
    s += "`";
    s += kVariants[i].type;
    s += "`";
  }
  return s;
}

// One event of every variant with all its members, in declared order and
// with "type" first, and its diagnostic form.
struct Full {
  // The text has no surrounding braces, so that a test can put "type" before or after it, or hand
  // it to values_of(). Declared order matters because the array form drops the names and leaves
  // only positions.
  std::string members;  // the members after "type", in declared order
  // The form expected from every spelling of the event that decodes.
  std::string form;
};
// Entry i must belong to row i of kVariants, since EveryVariantInEveryForm joins the two by
// position. Each entry names all top-level members, optional ones included, so its values also
// make a complete array with no gap that would shift later elements.
std::vector<Full> full_events() {
  // Some values are chosen for how they convert. Permissions 5 is 1 + 4 and prints as VIEW_CHANNEL
  // | SEND_MESSAGES, while 0 has no flag to name and prints as 0x0. "#FF8000" becomes 255, 128, 0.
  // The base64 "AAEC" is the bytes 0, 1, 2 and "/w==" is the single byte 255. The second role
  // position, [2,0], shows that a nested struct may be an array too. Repeated ids in lists are
  // kept.
  return {
      {with(R"("user":5,"profile":@)", kProfile), with("MemberJoined { user: UserId(5), profile: @ }", kProfileForm)},
      {R"("user":5)", "MemberLeft { user: UserId(5) }"},
      {with(R"("user":5,"profile":@)", kProfile), with("ProfileUpdated { user: UserId(5), profile: @ }", kProfileForm)},
      {R"("role":{"id":2,"name":"r","position":1,"permissions":4096})",
       "RoleCreated { role: Role { id: RoleId(2), name: \"r\", color: None, position: 1, permissions: "
       "Permissions(ADMINISTRATOR), group: None } }"},
      {R"("role":{"id":2,"name":"r","color":"#FF8000","position":1,"permissions":5,"group":3})",
       "RoleUpdated { role: Role { id: RoleId(2), name: \"r\", color: Some(Color { r: 255, g: 128, b: 0 }), position: 1, "
       "permissions: Permissions(VIEW_CHANNEL | SEND_MESSAGES), group: Some(RoleGroupId(3)) } }"},
      {R"("role":7)", "RoleDeleted { role: RoleId(7) }"},
      {R"("positions":[{"role":1,"position":3},[2,0]])",
       "RolesReordered { positions: [RolePosition { role: RoleId(1), position: 3 }, RolePosition { role: RoleId(2), "
       "position: 0 }] }"},
      {R"("user":5,"assignment":{"role":3,"scope":{"type":"channel","id":2}})",
       "RoleAssigned { user: UserId(5), assignment: RoleAssignment { role: RoleId(3), scope: Channel(ChannelId(2)) } }"},
      {R"("user":5,"assignment":{"role":3,"scope":{"type":"server"}})",
       "RoleUnassigned { user: UserId(5), assignment: RoleAssignment { role: RoleId(3), scope: Server } }"},
      {R"("category":4,"name":"Talk")", "CategoryCreated { category: CategoryId(4), name: \"Talk\" }"},
      {R"("channel":9,"category":4,"name":"general","kind":"voice","overrides":[{"target":{"type":"everyone"},"allow":1,"deny":4}])",
       "ChannelCreated { channel: ChannelId(9), category: Some(CategoryId(4)), name: \"general\", kind: Voice, overrides: "
       "[Override { target: Everyone, allow: Permissions(VIEW_CHANNEL), deny: Permissions(SEND_MESSAGES) }] }"},
      {R"("category":4,"overrides":[])", "CategoryOverridesUpdated { category: CategoryId(4), overrides: [] }"},
      {R"("channel":9,"category":null,"name":"x")", "ChannelUpdated { channel: ChannelId(9), category: None, name: \"x\" }"},
      {R"("channel":9,"overrides":[{"target":{"type":"member","id":5},"allow":0,"deny":8}])",
       "ChannelOverridesUpdated { channel: ChannelId(9), overrides: [Override { target: Member(UserId(5)), allow: "
       "Permissions(0x0), deny: Permissions(ADD_REACTIONS) }] }"},
      {R"("channel":9)", "ChannelDeleted { channel: ChannelId(9) }"},
      {R"("message":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},"attachments":[{"id":6,"name":"a.png","content_type":"image/png","size":10}],"timestamp_ms":1700,"mentions":[3,3],"mention_everyone":true)",
       "MessageCreated { message: MessageId(1), channel: ChannelId(2), author: UserId(3), body: Plaintext(\"hi\"), "
       "attachments: [Attachment { id: FileId(6), name: \"a.png\", content_type: \"image/png\", size: 10 }], "
       "timestamp_ms: 1700, mentions: [UserId(3), UserId(3)], mention_everyone: true }"},
      {R"("user":5,"channel":2,"self_muted":true,"self_deafened":false,"self_stream":true,"self_video":false)",
       "VoiceStateChanged { user: UserId(5), channel: Some(ChannelId(2)), self_muted: true, self_deafened: false, "
       "self_stream: true, self_video: false }"},
      {R"("actor":1,"name":"S","settings":{})", with("ServerUpdated { actor: UserId(1), name: \"S\", settings: @ }", kDefaultSettings)},
      {R"("actor":1,"invite":{"id":3,"prefix":"ab","creator":1,"created_ms":10,"uses":0})",
       "InviteCreated { actor: UserId(1), invite: Invite { id: InviteId(3), prefix: \"ab\", creator: UserId(1), "
       "created_ms: 10, expires_ms: None, max_uses: None, uses: 0, role: None } }"},
      {R"("actor":2,"invite":3,"creator":1)", "InviteUsed { actor: UserId(2), invite: InviteId(3), creator: UserId(1) }"},
      {R"("actor":2,"invite":3,"creator":1)", "InviteRevoked { actor: UserId(2), invite: InviteId(3), creator: UserId(1) }"},
      {R"("actor":1,"user":2,"reason":"spam","timestamp_ms":99)",
       "MemberKicked { actor: UserId(1), user: UserId(2), reason: Some(\"spam\"), timestamp_ms: 99 }"},
      {R"("actor":1,"user":2,"channel":3,"timestamp_ms":99)",
       "MemberDisconnected { actor: UserId(1), user: UserId(2), channel: ChannelId(3), timestamp_ms: 99 }"},
      {R"("actor":1,"user":2)", "BotRemoved { actor: UserId(1), user: UserId(2) }"},
      {R"("actor":1,"ban":{"user":2,"username":"bob","actor":1,"reason":null,"created_ms":5})",
       "MemberBanned { actor: UserId(1), ban: Ban { user: UserId(2), username: \"bob\", actor: UserId(1), reason: None, "
       "created_ms: 5 } }"},
      {R"("actor":1,"user":2,"timestamp_ms":7)", "MemberUnbanned { actor: UserId(1), user: UserId(2), timestamp_ms: 7 }"},
      {R"("actor":1,"user":2,"muted":true,"deafened":false)",
       "MemberVoiceModerated { actor: UserId(1), user: UserId(2), muted: true, deafened: false }"},
      {R"("actor":1,"file":{"id":4,"uploader":1,"name":"f","content_type":"text/plain","size":3,"sha256":"ab","created_ms":8})",
       "FileUploaded { actor: UserId(1), file: FileMeta { id: FileId(4), uploader: UserId(1), name: \"f\", content_type: "
       "\"text/plain\", size: 3, sha256: \"ab\", created_ms: 8 } }"},
      {R"("actor":1,"file":4,"uploader":2)", "FileDeleted { actor: UserId(1), file: FileId(4), uploader: UserId(2) }"},
      {R"("actor":1,"emoji":{"id":5,"name":"party","file":4,"animated":true,"creator":1})",
       "EmojiCreated { actor: UserId(1), emoji: Emoji { id: EmojiId(5), name: \"party\", file: FileId(4), animated: true, "
       "creator: UserId(1) } }"},
      {R"("actor":1,"emoji":{"id":5,"name":"party","file":4,"animated":false,"creator":1})",
       "EmojiUpdated { actor: UserId(1), emoji: Emoji { id: EmojiId(5), name: \"party\", file: FileId(4), animated: false, "
       "creator: UserId(1) } }"},
      {R"("actor":1,"emoji":5)", "EmojiDeleted { actor: UserId(1), emoji: EmojiId(5) }"},
      {R"("actor":1,"category":4,"name":"n")", "CategoryUpdated { actor: UserId(1), category: CategoryId(4), name: \"n\" }"},
      {R"("actor":1,"category":4)", "CategoryDeleted { actor: UserId(1), category: CategoryId(4) }"},
      {R"("actor":1,"categories":[4,2,4])",
       "CategoriesReordered { actor: UserId(1), categories: [CategoryId(4), CategoryId(2), CategoryId(4)] }"},
      {R"("actor":1,"category":4,"channels":[9,8])",
       "ChannelsReordered { actor: UserId(1), category: Some(CategoryId(4)), channels: [ChannelId(9), ChannelId(8)] }"},
      {R"("message":1,"channel":2,"user":3,"emoji":"custom:7")",
       "ReactionAdded { message: MessageId(1), channel: ChannelId(2), user: UserId(3), emoji: Custom(EmojiId(7)) }"},
      {"\"message\":1,\"channel\":2,\"user\":3,\"emoji\":\"\xF0\x9F\x91\x8D\"",
       "ReactionRemoved { message: MessageId(1), channel: ChannelId(2), user: UserId(3), emoji: "
       "Unicode(\"\xF0\x9F\x91\x8D\") }"},
      {R"("actor":1,"conversation":{"id":12,"members":[1,2],"title":"t","epoch":3})",
       "ConversationCreated { actor: UserId(1), conversation: Conversation { id: ChannelId(12), members: [UserId(1), "
       "UserId(2)], title: Some(\"t\"), epoch: 3 } }"},
      {R"("conversation":12,"user":2)", "ConversationLeft { conversation: ChannelId(12), user: UserId(2) }"},
      {R"("conversation":12,"sender":1,"device":3,"epoch":4,"commit":"AAEC","welcome":"/w==","added":[5])",
       "ConversationCommitted { conversation: ChannelId(12), sender: UserId(1), device: DeviceId(3), epoch: 4, commit: "
       "[0, 1, 2], welcome: Some([255]), added: [DeviceId(5)] }"},
  };
}

// The member values of `members` (an object's inside) as array elements.
std::string values_of(const std::string& members) {
  // The parsed value serves only to prove that the text is well-formed JSON, which the scan below
  // relies on and doesn't check. EXPECT_TRUE doesn't stop the function, so a malformed entry is
  // reported and still scanned.
  auto v = wire::parse_buffered("{" + members + "}");
  EXPECT_TRUE(v.has_value()) << members;
  std::string out;
  // The values are re-cut from the text: each starts after the member's ":"
  // at nesting depth 0 and ends before the next "," at depth 0.
  int depth = 0;
  // in_string covers names as well as values. in_value is true from a member's colon to the comma
  // that ends the member, and characters are copied only while it is set.
  bool in_string = false, escaped = false, in_value = false;
  std::string current;
  std::vector<std::string> values;
  // Works on bytes, which is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // higher and can't be mistaken for a quote, bracket, comma or colon. For
  // "user":5,"profile":{"username":"ann","bot":false} the result is
  // 5,{"username":"ann","bot":false}.
  for (char c : members) {
    // Inside a string nothing but the closing quote has meaning, so this comes before the tests
    // for structure. Otherwise the colon in "custom:7" or a bracket in some text could disturb the
    // cutting.
    if (in_string) {
      if (in_value) current += c;
      // A backslash protects exactly one following character. In "a\"b" the middle quote is copied
      // and doesn't end the string, and in "a\\" the second backslash uses up the escape, so the
      // last quote does end it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // The opening quote of a member name sets in_string too, but isn't copied because in_value is
    // still false. That is how names drop out of the result.
    if (c == '"') {
      in_string = true;
      if (in_value) current += c;
      continue;
    }
    // Only the colon between a name and its value gets here. Colons inside a nested object come
    // while in_value is set and depth is above 0, so they fall through and are copied.
    if (depth == 0 && c == ':' && !in_value) {
      in_value = true;
      continue;
    }
    // A comma inside a nested object or array has a depth above 0 and is copied as part of the
    // value. At depth 0 it ends the member, and in_value must be cleared so that the next name is
    // skipped.
    if (depth == 0 && c == ',') {
      values.push_back(current);
      current.clear();
      in_value = false;
      continue;
    }
    // Both brackets of a nested value are copied by the line after these two. The depth is back at
    // 0 once the closing one has been read, so the comma after it is seen as a separator.
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (in_value) current += c;
  }
  // The last member has no comma after it, so its value is still waiting in current when the loop
  // ends.
  values.push_back(current);
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out;
}

// Crosses the two tables: 41 variants, six spellings each, on two roads. Four spellings must give
// the same form everywhere, with the tag first, last, followed by an unknown member, or as the
// first array element. The other two use the integer tag, which depends on the road.
TEST(DomainEventVariants, EveryVariantInEveryForm) {
  auto events = full_events();
  // Stops the test on a mismatch, because the loop uses the position in events to index kVariants,
  // which has 41 rows.
  ASSERT_EQ(events.size(), 41u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // The quotes belong to the value, so it can be pasted into an object or an array as it is.
    const std::string type = std::string("\"") + kVariants[i].type + "\"";
    // The same tag as a bare integer: member_left is 1, giving {"type":1,"user":5} and [1,5].
    const std::string index = std::to_string(i);
    // The "extra" member holds a "type" of its own, which must be neither taken as the tag nor
    // counted as a duplicate, since only the event's own level matters. Case keeps the buffered
    // result as a raw pointer, so c_str() may be used here only because events outlives the call.
    check_events({
        {"{\"type\":" + type + "," + e.members + "}", e.form},
        {"{" + e.members + ",\"type\":" + type + "}", e.form},
        {"{" + e.members + ",\"type\":" + type + ",\"extra\":{\"type\":1}}", e.form},
        {"[" + type + "," + values_of(e.members) + "]", e.form},
        // a variant index is a tag only where "d" was buffered
        {"{\"type\":" + index + "," + e.members + "}", "invalid type: integer `" + index + "`, expected variant identifier",
         e.form.c_str()},
        {"[" + index + "," + values_of(e.members) + "]",
         "invalid type: integer `" + index + "`, expected variant identifier", e.form.c_str()},
    });
  }
}

// Checks the variant names and counts in the failure texts, which a successful decode never shows,
// and checks that each wire name maps back to its own index.
TEST(DomainEventVariants, ExpectationTextsNameEachVariant) {
  for (std::size_t i = 0; i < 41; ++i) {
    const Variant& v = kVariants[i];
    // For row 1 this is "struct variant DomainEvent::MemberLeft". The type failure uses it alone
    // and the length failure adds the count.
    const std::string expectation = std::string("struct variant DomainEvent::") + v.name;
    // The wording has a singular: member_left asks for "1 element", member_joined for "2
    // elements". The length found is 0 although the array has one entry, because the tag isn't
    // counted.
    const std::string count = std::to_string(v.members) + (v.members == 1 ? " element" : " elements");
    // An empty array form: the first member has no element (every variant's
    // first member is required).
    check_events({{std::string("[\"") + v.type + "\"]", "invalid length 0, expected " + expectation + " with " + count}});
    // A content that is neither object nor array (only a direct caller of the
    // variant decoder can hand one over).
    auto r = domain_event_variant_from_content(i, wire::BufferedValue::unsigned_integer(5));
    // Must hold before error() is read on the next line; it ends the test otherwise.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected " + expectation);
    EXPECT_EQ(*domain_event_type_from_str(v.type), i);
  }
  // 41 is the first index past the end. It is refused for the index itself, before the content
  // matters: the empty object would otherwise fail with a missing member.
  EXPECT_EQ(domain_event_variant_from_content(41, wire::BufferedValue::object({})).error().message(),
            "invalid value: integer `41`, expected variant index 0 <= i < 41");
}

// Covers how the tag is found and judged, mostly with member_left, whose single member keeps the
// rest of the event out of the way.
TEST(DomainEventEnvelope, TypeMember) {
  // Only the first letter differs from the real name, so this pins that tags are compared with
  // case.
  const std::string unknown = "unknown variant `Member_left`, expected " + all_type_names();
  // Integer tags show the difference between the roads. With "op" first every integer is a wrong
  // type. With "d" first the content is buffered, so 1 selects member_left, 40 the last variant,
  // and 41 fails on its range. Negative numbers, 1.0 and null are wrong types on both. A tag with
  // a trailing space is unknown, as nothing is trimmed. An empty object and an empty array both
  // report the missing "type", while a string, number or boolean in place of the event fails on
  // its own type.
  check_events({
      {R"({"user":5,"type":"member_left"})", "MemberLeft { user: UserId(5) }"},
      {R"({"type":"member_left","user":5,"type":"member_left"})", "duplicate field `type`"},
      // the second "type" fails before its value is read
      {R"({"type":"member_left","type":{"x":[1,2]},"user":5})", "duplicate field `type`"},
      {R"({"user":5})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"(["member_left",5])", "MemberLeft { user: UserId(5) }"},
      {R"({"type":"Member_left","user":5})", unknown},
      {R"(["Member_left",5])", unknown},
      {R"({"type":"member_left ","user":5})", "unknown variant `member_left `, expected " + all_type_names()},
      {R"({"type":1,"user":5})", "invalid type: integer `1`, expected variant identifier",
       "MemberLeft { user: UserId(5) }"},
      {R"({"type":41,"user":5})", "invalid type: integer `41`, expected variant identifier",
       "invalid value: integer `41`, expected variant index 0 <= i < 41"},
      {R"({"type":40,"conversation":1,"sender":2,"device":3,"epoch":4,"commit":""})",
       "invalid type: integer `40`, expected variant identifier",
       "ConversationCommitted { conversation: ChannelId(1), sender: UserId(2), device: DeviceId(3), epoch: 4, commit: [], "
       "welcome: None, added: [] }"},
      {R"({"type":-1,"user":5})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0,"user":5})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":null,"user":5})", "invalid type: null, expected variant identifier"},
      {R"({"type":{"member_left":null},"user":5})", "invalid type: map, expected variant identifier"},
      {R"("member_left")", "invalid type: string \"member_left\", expected internally tagged enum DomainEvent"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum DomainEvent"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum DomainEvent"},
      // the tag is checked when met, before the other members are judged
      {R"({"user":"x","type":"nope"})", "unknown variant `nope`, expected " + all_type_names()},
  });
}

// Pins which members may be left out and which failure comes first when several things are wrong.
TEST(DomainEventVariants, MembersRolesChannels) {
  // With several members missing, the first in declared order is named: role_assigned without
  // anything reports `user`, not `assignment`. Leaving out overrides gives an empty list, but null
  // in its place fails, because a default stands in for absence only. A second category is a
  // duplicate even when the first was null, so having seen a member is something other than having
  // a value for it. A unit variant such as the channel kind may also be written as {"text":null}.
  check_events({
      {R"({"type":"member_joined","user":5})", "missing field `profile`"},
      {R"({"type":"profile_updated","user":5})", "missing field `profile`"},
      {R"({"type":"member_joined","user":5,"profile":{"bot":true}})", "missing field `username`"},
      {R"({"type":"profile_updated","profile":{"username":"a"},"user":5})", "missing field `bot`"},
      {R"({"type":"role_assigned","user":5})", "missing field `assignment`"},
      {R"({"type":"role_unassigned","user":5})", "missing field `assignment`"},
      {R"({"type":"role_assigned"})", "missing field `user`"},
      {R"({"type":"role_unassigned"})", "missing field `user`"},
      {R"({"type":"role_deleted","role":7})", "RoleDeleted { role: RoleId(7) }"},
      {R"({"type":"role_created","role":7})", "invalid type: integer `7`, expected struct Role"},
      {R"({"type":"roles_reordered","positions":[{"role":1,"position":1},{"role":2}]})", "missing field `position`"},
      {R"({"type":"roles_reordered","positions":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"channel_created","channel":9,"name":"a","kind":"text"})",
       "ChannelCreated { channel: ChannelId(9), category: None, name: \"a\", kind: Text, overrides: [] }"},
      {R"({"type":"channel_created","channel":9,"category":null,"name":"a","kind":{"text":null}})",
       "ChannelCreated { channel: ChannelId(9), category: None, name: \"a\", kind: Text, overrides: [] }"},
      {R"({"type":"channel_created","channel":9})", "missing field `name`"},
      {R"({"type":"channel_created","channel":9,"name":"a","kind":"text","overrides":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"channel_created","channel":9,"name":"a","kind":"stage"})",
       "unknown variant `stage`, expected `text` or `voice`"},
      {R"({"type":"channel_updated","channel":9,"category":null,"name":"a"})",
       "ChannelUpdated { channel: ChannelId(9), category: None, name: \"a\" }"},
      {R"({"type":"channel_updated","channel":9,"category":null,"category":3,"name":"a"})", "duplicate field `category`"},
      {R"({"type":"channel_updated","channel":9,"name":null})", "invalid type: null, expected a string"},
      {R"({"type":"category_overrides_updated","category":4})", "missing field `overrides`"},
      {R"({"type":"channel_overrides_updated","channel":4,"overrides":[{"target":{"type":"nobody"},"allow":0,"deny":0}]})",
       "unknown variant `nobody`, expected one of `everyone`, `role`, `member`"},
      // a key that differs only in case is no member
      {R"({"type":"member_left","User":5})", "missing field `user`"},
      {R"({"type":"channel_deleted","channel":1,"Channel":"x"})", "ChannelDeleted { channel: ChannelId(1) }"},
  });
}

// Covers defaults in the larger events and the two kinds of message body.
TEST(DomainEventVariants, MessagesVoiceStatesServer) {
  // The body's kind decides how data is read: plaintext keeps the string, while mls_ciphertext
  // decodes base64, so "AAE=" becomes the bytes 0 and 1. Attachments, mentions and
  // mention_everyone may be absent, but null for the flag is an error. For the voice state, an
  // absent channel and a null one both give None; self_stream and self_video default to false,
  // while self_muted and self_deafened are required. Booleans aren't taken from 1. Settings may be
  // empty but neither absent nor null.
  check_events({
      {R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},"timestamp_ms":5,"reactions":[{"x":1}]})",
       "MessageCreated { message: MessageId(1), channel: ChannelId(2), author: UserId(3), body: Plaintext(\"hi\"), "
       "attachments: [], timestamp_ms: 5, mentions: [], mention_everyone: false }"},
      {R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":"AAE="},"timestamp_ms":5})",
       "MessageCreated { message: MessageId(1), channel: ChannelId(2), author: UserId(3), body: MlsCiphertext([0, 1]), "
       "attachments: [], timestamp_ms: 5, mentions: [], mention_everyone: false }"},
      {R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},"timestamp_ms":5,"mention_everyone":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"}})",
       "missing field `timestamp_ms`"},
      {R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},"timestamp_ms":5,"mentions":[1,-2]})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"type":"voice_state_changed","user":5,"self_muted":false,"self_deafened":true})",
       "VoiceStateChanged { user: UserId(5), channel: None, self_muted: false, self_deafened: true, self_stream: false, "
       "self_video: false }"},
      {R"({"type":"voice_state_changed","user":5,"channel":null,"self_muted":false,"self_deafened":true})",
       "VoiceStateChanged { user: UserId(5), channel: None, self_muted: false, self_deafened: true, self_stream: false, "
       "self_video: false }"},
      {R"({"type":"voice_state_changed","user":5,"self_muted":1,"self_deafened":true})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"voice_state_changed","user":5,"self_muted":true})", "missing field `self_deafened`"},
      {R"({"type":"server_updated","actor":1,"name":"S","settings":{}})",
       with("ServerUpdated { actor: UserId(1), name: \"S\", settings: @ }", kDefaultSettings)},
      {R"({"type":"server_updated","actor":1,"name":"S"})", "missing field `settings`"},
      {R"({"type":"server_updated","actor":1,"name":"S","settings":null})",
       "invalid type: null, expected struct ServerSettings"},
  });
}

// Much of this concerns near-identical events whose rules differ, so a change to one variant
// shouldn't be copied to its neighbours without looking at these cases.
TEST(DomainEventVariants, InvitesModerationFilesEmoji) {
  // A missing timestamp_ms becomes 0 in member_kicked and member_unbanned but is an error in
  // member_disconnected, and null is an error even where the default exists. An absent or null
  // reason is None, while an empty string stays Some(""). A negative number for an id or time is
  // an "invalid value", being an integer outside u64, whereas the string "2" is an "invalid type"
  // and isn't converted. Failures inside a nested struct, such as an invite without its prefix,
  // come out with the same plain text as top-level ones.
  check_events({
      {R"({"type":"invite_used","invite":3,"creator":1})", "missing field `actor`"},
      {R"({"type":"invite_revoked","invite":3,"creator":1})", "missing field `actor`"},
      {R"({"type":"member_unbanned","user":2})", "missing field `actor`"},
      {R"({"type":"file_deleted","file":2,"uploader":1})", "missing field `actor`"},
      {R"({"type":"emoji_deleted","emoji":2})", "missing field `actor`"},
      {R"({"type":"reaction_added"})", "missing field `message`"},
      {R"({"type":"invite_created"})", "missing field `actor`"},
      {R"({"type":"invite_created","actor":1})", "missing field `invite`"},
      {R"({"type":"member_banned","actor":1})", "missing field `ban`"},
      {R"({"type":"file_uploaded","actor":1})", "missing field `file`"},
      {R"({"type":"member_kicked","actor":1,"user":2})",
       "MemberKicked { actor: UserId(1), user: UserId(2), reason: None, timestamp_ms: 0 }"},
      {R"({"type":"member_kicked","actor":1,"user":2,"reason":null})",
       "MemberKicked { actor: UserId(1), user: UserId(2), reason: None, timestamp_ms: 0 }"},
      {R"({"type":"member_kicked","actor":1,"user":2,"reason":""})",
       "MemberKicked { actor: UserId(1), user: UserId(2), reason: Some(\"\"), timestamp_ms: 0 }"},
      {R"({"type":"member_kicked","actor":1,"user":2,"timestamp_ms":null})", "invalid type: null, expected u64"},
      {R"({"type":"member_kicked","actor":1,"user":2,"reason":4})", "invalid type: integer `4`, expected a string"},
      {R"({"type":"member_unbanned","actor":1,"user":2})",
       "MemberUnbanned { actor: UserId(1), user: UserId(2), timestamp_ms: 0 }"},
      {R"({"type":"member_disconnected","actor":1,"user":2,"channel":3})", "missing field `timestamp_ms`"},
      {R"({"type":"channels_reordered","actor":1,"channels":[]})",
       "ChannelsReordered { actor: UserId(1), category: None, channels: [] }"},
      {R"({"type":"channels_reordered","actor":1,"category":null,"channels":[3,3]})",
       "ChannelsReordered { actor: UserId(1), category: None, channels: [ChannelId(3), ChannelId(3)] }"},
      {R"({"type":"member_voice_moderated","actor":1,"user":2,"muted":1,"deafened":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"member_voice_moderated","actor":1,"user":2,"muted":false,"deafened":false})",
       "MemberVoiceModerated { actor: UserId(1), user: UserId(2), muted: false, deafened: false }"},
      {R"({"type":"categories_reordered","actor":1,"categories":[]})",
       "CategoriesReordered { actor: UserId(1), categories: [] }"},
      {R"({"type":"categories_reordered","actor":1,"categories":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"categories_reordered","actor":1,"categories":[1,"2"]})", "invalid type: string \"2\", expected u64"},
      {R"({"type":"invite_created","actor":1,"invite":{"id":3}})", "missing field `prefix`"},
      {R"({"type":"emoji_created","actor":1,"emoji":{"id":5,"name":"p","file":4,"animated":"no","creator":1}})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"file_uploaded","actor":1,"file":{"id":4}})", "missing field `uploader`"},
      {R"({"type":"member_banned","actor":1,"ban":{"user":2,"username":"b","actor":1,"created_ms":-5}})",
       "invalid value: integer `-5`, expected u64"},
      // a repeated member fails even with the same value
      {R"({"type":"reaction_added","message":1,"channel":2,"user":3,"emoji":"custom:7","emoji":"custom:7"})",
       "duplicate field `emoji`"},
      {R"({"type":"bot_removed","actor":1,"actor":1,"user":2})", "duplicate field `actor`"},
      // members that no variant defines are skipped whatever they hold
      {R"({"type":"bot_removed","actor":1,"note":[{"deep":[null,1.5,"x"]}],"user":2,"actor2":{}})",
       "BotRemoved { actor: UserId(1), user: UserId(2) }"},
  });
}

// Emoji travel as one string that is either "custom:" with an id or the characters themselves.
// Every string that is neither gives the same failure text; a value that isn't a string gives the
// usual type failure.
TEST(DomainEventVariants, ReactionEmoji) {
  // The argument is raw JSON, quotes included, so the cases can also pass a number or null.
  auto reaction = [](const std::string& emoji) {
    return R"({"type":"reaction_added","message":1,"channel":2,"user":3,"emoji":)" + emoji + "}";
  };
  // The argument is the printed emoji, for example Custom(EmojiId(42)).
  auto form = [](const std::string& emoji) {
    return "ReactionAdded { message: MessageId(1), channel: ChannelId(2), user: UserId(3), emoji: " + emoji + " }";
  };
  // One code point in four UTF-8 bytes, written as escapes so that the test doesn't depend on the
  // encoding of the source.
  const std::string thumbs = "\xF0\x9F\x91\x8D";  // U+1F44D
  // The next two strings stand on either side of the length limit: 16 copies, 64 bytes, decode,
  // and 17 copies, 68 bytes, don't.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += thumbs;
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += thumbs;
  check_events({
      {reaction(R"("custom:42")"), form("Custom(EmojiId(42))")},
      {reaction(R"("custom:007")"), form("Custom(EmojiId(7))")},
      {reaction(R"("custom:18446744073709551615")"), form("Custom(EmojiId(18446744073709551615))")},
      {reaction(R"("custom:18446744073709551616")"), "kein gültiges Emoji"},
      {reaction(R"("custom:")"), "kein gültiges Emoji"},
      {reaction(R"("custom:+4")"), "kein gültiges Emoji"},
      {reaction(R"("custom:-4")"), "kein gültiges Emoji"},
      {reaction(R"("custom:4a2")"), "kein gültiges Emoji"},
      {reaction("\"" + thumbs + "\""), form("Unicode(\"" + thumbs + "\")")},
      {reaction("\" " + thumbs + "\""), "kein gültiges Emoji"},
      {reaction("\"" + sixteen + "\""), form("Unicode(\"" + sixteen + "\")")},
      {reaction("\"" + seventeen + "\""), "kein gültiges Emoji"},
      {reaction(R"("")"), "kein gültiges Emoji"},
      {reaction(R"("a")"), "kein gültiges Emoji"},
      {reaction(R"("1")"), "kein gültiges Emoji"},
      // digit one, U+FE0F, U+20E3: a keycap
      {reaction("\"1\xEF\xB8\x8F\xE2\x83\xA3\""), form("Unicode(\"1\\u{fe0f}\\u{20e3}\")")},
      {reaction("7"), "invalid type: integer `7`, expected a string"},
      {reaction("null"), "invalid type: null, expected a string"},
      // the emoji fails when it is read, before the check for missing members
      {R"({"type":"reaction_removed","emoji":"custom:"})", "kein gültiges Emoji"},
      {R"(["reaction_removed",1,2,3,"x"])", "kein gültiges Emoji"},
  });
}

// Mainly about conversation_committed, which combines base64 members with two optional ones at the
// end, followed by the shorter conversation events.
TEST(DomainEventVariants, Conversations) {
  // The outcome of the plain commit. Several spellings below must all give exactly this: welcome
  // absent or null, added absent or empty, and the array with five, six or seven values.
  constexpr const char* kCommitted =
      "ConversationCommitted { conversation: ChannelId(12), sender: UserId(1), device: DeviceId(3), epoch: 4, commit: "
      "[0, 1, 2], welcome: None, added: [] }";
  // The '@' is the place of the commit value. This works because no other part of the text
  // contains that character.
  constexpr const char* kBase = R"("conversation":12,"sender":1,"device":3,"epoch":4,"commit":@)";
  // commit is raw JSON with its own quotes, so null can be passed as well. more is appended as it
  // stands and therefore has to begin with a comma.
  auto committed = [&](const char* commit, const char* more = "") {
    return std::string(R"({"type":"conversation_committed",)") + with(kBase, commit) + more + "}";
  };
  // Base64 must be in the standard alphabet, padded and exact. "AAE" lacks its padding, "AAECA"
  // has an impossible length, and '-' and '_' are refused with their byte value and offset. "AB=="
  // fails because B is 000001: two bits finish the byte and the four left over are 0001, not zero.
  // "AQ==" passes, as Q is 010000, which gives the byte 1 and leaves zeros. An empty string is a
  // valid empty commit, and an empty welcome is Some([]), not None. A nested conversation may be
  // an array as well, with title and epoch left off.
  check_events({
      {committed(R"("AAEC")"), kCommitted},
      {committed(R"("AAEC")", R"(,"welcome":null)"), kCommitted},
      {committed(R"("AAEC")", R"(,"welcome":"")"),
       "ConversationCommitted { conversation: ChannelId(12), sender: UserId(1), device: DeviceId(3), epoch: 4, commit: "
       "[0, 1, 2], welcome: Some([]), added: [] }"},
      {committed(R"("AAEC")", R"(,"added":[])"), kCommitted},
      {committed(R"("AAEC")", R"(,"added":null)"), "invalid type: null, expected a sequence"},
      {committed(R"("AAEC")", R"(,"added":[1,null])"), "invalid type: null, expected u64"},
      {committed(R"("AAEC")", R"(,"welcome":5)"), "invalid type: integer `5`, expected a string"},
      {R"(["conversation_committed",12,1,3,4,"AAEC"])", kCommitted},
      {R"(["conversation_committed",12,1,3,4,"AAEC",null])", kCommitted},
      {R"(["conversation_committed",12,1,3,4,"AAEC",null,[]])", kCommitted},
      {R"(["conversation_committed",12,1,3,4])",
       "invalid length 4, expected struct variant DomainEvent::ConversationCommitted with 7 elements"},
      {R"(["conversation_committed",12,1,3,4,"AAEC",null,[],0])", "invalid length 8, expected 7 elements in sequence"},
      // base64 of the commit
      {committed(R"("")"),
       "ConversationCommitted { conversation: ChannelId(12), sender: UserId(1), device: DeviceId(3), epoch: 4, commit: [], "
       "welcome: None, added: [] }"},
      {committed(R"("AAE")"), "Invalid padding"},
      {committed(R"("AAECA")"), "Invalid input length: 5"},
      {committed(R"("AA-C")"), "Invalid symbol 45, offset 2."},
      {committed(R"("AA_C")"), "Invalid symbol 95, offset 2."},
      {committed(R"("AB==")"), "Invalid last symbol 66, offset 1."},
      {committed(R"("AQ==")"),
       "ConversationCommitted { conversation: ChannelId(12), sender: UserId(1), device: DeviceId(3), epoch: 4, commit: "
       "[1], welcome: None, added: [] }"},
      {committed(R"("AA EC")"), "Invalid symbol 32, offset 2."},
      {committed("null"), "invalid type: null, expected a string"},
      {committed(R"("AAEC")", R"(,"welcome":"A-==")"), "Invalid symbol 45, offset 1."},
      {R"({"type":"conversation_committed","conversation":12,"sender":1,"device":3,"epoch":-4,"commit":""})",
       "invalid value: integer `-4`, expected u64"},
      {R"({"type":"conversation_committed","conversation":12.5,"sender":1,"device":3,"epoch":4,"commit":""})",
       "invalid type: floating point `12.5`, expected u64"},
      {R"({"type":"conversation_committed","conversation":12,"sender":1,"device":3,"Epoch":4,"commit":""})",
       "missing field `epoch`"},
      {R"({"type":"conversation_created"})", "missing field `actor`"},
      {R"({"type":"conversation_created","actor":1,"actor":1})", "duplicate field `actor`"},
      {R"({"type":"conversation_created","actor":1,"conversation":[12,[1]]})",
       "ConversationCreated { actor: UserId(1), conversation: Conversation { id: ChannelId(12), members: [UserId(1)], "
       "title: None, epoch: 0 } }"},
      {R"({"type":"conversation_created","actor":1,"conversation":[12]})",
       "invalid length 1, expected struct Conversation with 4 elements"},
      {R"({"type":"conversation_created","actor":1,"conversation":{"id":12,"members":7}})",
       "invalid type: integer `7`, expected a sequence"},
      {R"(["conversation_created",1])",
       "invalid length 1, expected struct variant DomainEvent::ConversationCreated with 2 elements"},
      {R"(["conversation_left",12])",
       "invalid length 1, expected struct variant DomainEvent::ConversationLeft with 2 elements"},
      {R"({"type":"conversation_left","user":2})", "missing field `conversation`"},
  });
}

// In an array only the position says which member a value belongs to, so optional members can be
// left off at the end but not skipped in the middle.
TEST(DomainEventVariants, ArrayForms) {
  // Leaving out the category of channel_created puts "a" in its place and fails as a bad id. A
  // short array reports the position of the first required member without a value, not the number
  // of values present: message_created with four values says length 5, because attachments, at
  // position 4, takes its default and the timestamp, at position 5, has none. A long array reports
  // its real length in another wording that doesn't name the variant. The tag counts in neither.
  check_events({
      {R"(["member_left",5])", "MemberLeft { user: UserId(5) }"},
      {R"(["member_left",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"(["voice_state_changed",5,null,true])",
       "invalid length 3, expected struct variant DomainEvent::VoiceStateChanged with 6 elements"},
      {R"(["voice_state_changed",5,null,true,false])",
       "VoiceStateChanged { user: UserId(5), channel: None, self_muted: true, self_deafened: false, self_stream: false, "
       "self_video: false }"},
      {R"(["voice_state_changed",5,null,true,false,true])",
       "VoiceStateChanged { user: UserId(5), channel: None, self_muted: true, self_deafened: false, self_stream: true, "
       "self_video: false }"},
      {R"(["channel_created",9,null,"a","text"])",
       "ChannelCreated { channel: ChannelId(9), category: None, name: \"a\", kind: Text, overrides: [] }"},
      // the optional category needs its element
      {R"(["channel_created",9])", "invalid length 1, expected struct variant DomainEvent::ChannelCreated with 5 elements"},
      {R"(["channel_created",9,"a","text"])", "invalid type: string \"a\", expected u64"},
      {R"(["message_created",1,2,3,{"kind":"plaintext","data":"x"},[],5])",
       "MessageCreated { message: MessageId(1), channel: ChannelId(2), author: UserId(3), body: Plaintext(\"x\"), "
       "attachments: [], timestamp_ms: 5, mentions: [], mention_everyone: false }"},
      // a missing attachments element is followed by the missing timestamp
      {R"(["message_created",1,2,3,{"kind":"plaintext","data":"x"}])",
       "invalid length 5, expected struct variant DomainEvent::MessageCreated with 8 elements"},
      {R"(["message_created",1,2,3,{"kind":"plaintext","data":"x"},[]])",
       "invalid length 5, expected struct variant DomainEvent::MessageCreated with 8 elements"},
      {R"(["message_created",1,2,3,{"kind":"plaintext","data":"x"},[],5,[],false,0])",
       "invalid length 9, expected 8 elements in sequence"},
      {R"(["member_kicked",1,2,"r"])",
       "MemberKicked { actor: UserId(1), user: UserId(2), reason: Some(\"r\"), timestamp_ms: 0 }"},
      {R"(["member_kicked",1,2])", "MemberKicked { actor: UserId(1), user: UserId(2), reason: None, timestamp_ms: 0 }"},
      {R"(["member_kicked",1])", "invalid length 1, expected struct variant DomainEvent::MemberKicked with 4 elements"},
      {R"(["member_unbanned",1,2])", "MemberUnbanned { actor: UserId(1), user: UserId(2), timestamp_ms: 0 }"},
      {R"(["member_disconnected",1,2,3])",
       "invalid length 3, expected struct variant DomainEvent::MemberDisconnected with 4 elements"},
      {R"(["channels_reordered",1,null])",
       "invalid length 2, expected struct variant DomainEvent::ChannelsReordered with 3 elements"},
      {R"(["channels_reordered",1,[3]])", "invalid type: sequence, expected u64"},
      {R"(["channels_reordered",1,null,[3]])",
       "ChannelsReordered { actor: UserId(1), category: None, channels: [ChannelId(3)] }"},
      {R"(["bot_removed",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      // all members are decoded before the count is judged
      {R"(["bot_removed",1,"x",3])", "invalid type: string \"x\", expected u64"},
      {R"(["server_updated",1,"S",{}])", with("ServerUpdated { actor: UserId(1), name: \"S\", settings: @ }", kDefaultSettings)},
  });
}

// The pieces a caller that holds a buffered event uses.
TEST(DomainEventPieces, TypeReaders) {
  // The index reader accepts 0 to 40, so this pair stands on both sides of the bound.
  EXPECT_EQ(*domain_event_type_from_index(40), 40u);
  EXPECT_EQ(domain_event_type_from_index(41).error().message(),
            "invalid value: integer `41`, expected variant index 0 <= i < 41");
  // The content reader takes a buffered value, where a name and an index are both possible tags.
  // 35 is the row of channels_reordered in kVariants.
  EXPECT_EQ(*domain_event_type_from_content(wire::BufferedValue::string("channels_reordered")), 35u);
  // A negative number is refused by its type, not by its range, so its text differs from that for
  // 41 above.
  EXPECT_EQ(domain_event_type_from_content(wire::BufferedValue::signed_integer(-1)).error().message(),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(domain_event_type_from_str("MEMBER_LEFT").error().message(),
            "unknown variant `MEMBER_LEFT`, expected " + all_type_names());

  // The leading spaces check that the reader skips whitespace before the tag.
  wire::Reader text(R"(  "emoji_deleted")");
  // Receives the result, since the function itself returns only success or failure. It is passed
  // again in the failing call below, where its value isn't looked at.
  std::size_t index = 0;
  ASSERT_TRUE(domain_event_type_from_json(text, index));
  EXPECT_EQ(index, 31u);
  // 31 is the index just read by name, yet it is refused here: reading straight from text takes
  // names only. The failure text is kept in the reader and not returned.
  wire::Reader number("31");
  EXPECT_FALSE(domain_event_type_from_json(number, index));
  EXPECT_EQ(number.failure(), "invalid type: integer `31`, expected variant identifier");

  // The tag stands after the member and is an integer, which works because the whole event is
  // already buffered when the tag is looked up.
  auto event = wire::parse_buffered(R"({"user":9,"type":1})");
  ASSERT_TRUE(event.has_value());
  auto r = domain_event_from_content(*event);
  ASSERT_TRUE(r.has_value());
  // std::get throws when another alternative is held, so this checks the chosen variant as well as
  // the id.
  EXPECT_EQ(std::get<domain_event::MemberLeft>(wire::as_variant(*r)).user, UserId(9));

  // An array without a tag: the caller already knows the variant, so both elements are members.
  auto content = wire::parse_buffered(R"([1,2])");
  ASSERT_TRUE(content.has_value());
  // The two steps a caller takes are to turn the name into an index and then decode the content as
  // that variant.
  auto b = domain_event_variant_from_content(*domain_event_type_from_str("bot_removed"), *content);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(diagnostic(*b), "BotRemoved { actor: UserId(1), user: UserId(2) }");
  // Decodes the same buffered value a second time, so the first decode must have left it intact.
  // For member_left the two elements are one too many, which shows that the index alone decides
  // how the content is read.
  EXPECT_EQ(domain_event_variant_from_content(*domain_event_type_from_str("member_left"), *content).error().message(),
            "invalid length 2, expected 1 element in sequence");
}

}  // namespace
}  // namespace orvanta
