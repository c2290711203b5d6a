// The record writers on their own: members that are left out versus
// written as null, and the enumeration names.
#include <gtest/gtest.h>

#include "client/view/serialize.hpp"

namespace orvanta {
namespace {

// Runs one writer against a fresh string. Field writers are called outside any object, so their
// expected text is a bare "key":value pair without braces.
template <class Fn>
std::string write(Fn fn) {
  std::string out;
  wire::JsonWriter w(out);
  fn(w);
  return out;
}

TEST(RecordWriters, Invite) {
  // The quote in the prefix exercises escaping, and 4294967295 is the largest 32-bit unsigned
  // value, which would show up as -1 if it were written as signed.
  Invite full{InviteId{7}, "ab\"c", UserId{2}, 1000, 2000, 5, 4294967295u, RoleId{9}};
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_invite(o, full); }),
            R"({"id":7,"prefix":"ab\"c","creator":2,"created_ms":1000,"expires_ms":2000,"max_uses":5,"uses":4294967295,"role":9})");
  // Zero and absent must stay distinct: created_ms and uses are written as 0, while the empty
  // optionals become null. The invite is listed twice below to check the comma between elements.
  Invite bare{InviteId{8}, "x", UserId{2}, 0, std::nullopt, std::nullopt, 0, std::nullopt};
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_invites(o, {bare, bare}); }),
            R"([{"id":8,"prefix":"x","creator":2,"created_ms":0,"expires_ms":null,"max_uses":null,"uses":0,"role":null},)"
            R"({"id":8,"prefix":"x","creator":2,"created_ms":0,"expires_ms":null,"max_uses":null,"uses":0,"role":null}])");
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_invites(o, {}); }), "[]");
}

TEST(RecordWriters, SmallFields) {
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_join_policy(o, JoinPolicy::Password); }), R"("join_policy":"password")");
  // The component 0x0C must keep its leading zero, giving "0c", and the digits are lower case.
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_color_field(o, Color{0xAB, 0x0C, 0xFF}); }), R"("color":"#ab0cff")");
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_color_field(o, std::nullopt); }), R"("color":null)");
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_scope_field(o, Scope{ScopeServer{}}); }), R"("scope":{"type":"server"})");
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_scope_field(o, Scope{ChannelId{3}}); }),
            R"("scope":{"type":"channel","id":3})");
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_scope_field(o, Scope{CategoryId{4}}); }),
            R"("scope":{"type":"category","id":4})");
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_channel_kind_field(o, ChannelKind::Voice); }), R"("kind":"voice")");
  // Covers the three kinds of target: everyone has no id, while a role and a user do, the user
  // being written as "member". 0x3FFFFF comes out in decimal as 4194303, and an empty permission
  // set as 0.
  std::vector<Override> ov = {{OverrideTarget{TargetEveryone{}}, Permissions{1}, Permissions{2}},
                              {OverrideTarget{RoleId{5}}, Permissions{0x3FFFFF}, Permissions{}},
                              {OverrideTarget{UserId{6}}, Permissions{}, Permissions{4}}};
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_overrides_field(o, ov); }),
            R"("overrides":[{"target":{"type":"everyone"},"allow":1,"deny":2},)"
            R"({"target":{"type":"role","id":5},"allow":4194303,"deny":0},)"
            R"({"target":{"type":"member","id":6},"allow":0,"deny":4}])");
  // The caller supplies the key, so one writer can serve different moderation actions.
  EXPECT_EQ(write([](wire::JsonWriter& o) { serialize_verdict(o, "move", ModerationVerdict::RankTooLow); }),
            R"("move":"rank_too_low")");
}

TEST(RecordWriters, SoundMapFollowsEventOrder) {
  // Ban is inserted first but expected last, so the output order cannot come from insertion order.
  SoundMap m;
  sound_map_insert(m, SoundEvent::Ban, FileId{2});
  sound_map_insert(m, SoundEvent::VoiceJoin, FileId{1});
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_sound_map(o, m); }), R"({"voice_join":1,"ban":2})");
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_sound_map(o, SoundMap{}); }), "{}");
}

TEST(RecordWriters, UploadLimits) {
  // Only two fields are set. The other expected values, 26214400 and null, are the struct's
  // defaults, so changing a default means changing this test.
  UploadLimits u;
  u.max_user_storage = 5;
  // The slash is expected unescaped, the backslash doubled.
  u.allowed_types = {"image/*", "a\\b"};
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_upload_limits(o, u); }),
            R"({"max_file_size":26214400,"max_storage":null,"max_user_storage":5,"allowed_types":["image/*","a\\b"]})");
}

TEST(RecordWriters, ChannelAndConversationObjects) {
  // The two objects differ in how they leave members: unset for the channel, which drops the key,
  // and an empty list for the conversation, which writes "members":[]. An unset category, by
  // contrast, is written as null.
  ChannelView channel{ChannelId{1}, "c", ChannelKind::Text, Permissions{7}, {UserId{3}}, CategoryId{2}, {}, std::nullopt};
  ChannelView conversation{ChannelId{9}, "", ChannelKind::Text, Permissions{7}, {}, std::nullopt, {},
                           std::vector<UserId>{}};
  EXPECT_EQ(write([&](wire::JsonWriter& o) { serialize_channel_view(o, "channels", {channel, conversation}); }),
            R"("channels":[{"id":1,"name":"c","kind":"text","permissions":7,"voice_members":[3],"category":2,"overrides":[]},)"
            R"({"id":9,"name":"","kind":"text","permissions":7,"voice_members":[],"category":null,"overrides":[],"members":[]}])");
}

// Absent optionals are not treated alike: a missing avatar drops its key, while a missing display
// name is written as null.
TEST(RecordWriters, MemberAvatarIsLeftOutWhenAbsent) {
  MemberView m;
  m.user = UserId{4};
  m.username = "u";
  std::string without = write([&](wire::JsonWriter& o) { serialize_member_view(o, {m}); });
  EXPECT_EQ(without.find("avatar"), std::string::npos);
  EXPECT_NE(without.find(R"("display_name":null)"), std::string::npos);
  m.avatar = FileId{11};
  // The longer search text also pins the avatar's place, between hoist and server_muted.
  EXPECT_NE(write([&](wire::JsonWriter& o) { serialize_member_view(o, {m}); }).find(R"("hoist":null,"avatar":11,"server_muted")"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta
