/*
 * Pins the exact text that `diagnostic` gives for ids, enums, optionals, lists, maps, variants and
 * whole records. Each check builds a value in C++ and compares its full text, so no JSON decoding
 * is involved. The decoding tests compare against this same text through `outcome_direct` and
 * `outcome_buffered`, so a change in form here changes their expected strings too. The first test
 * takes the forms mostly one at a time; the second covers escaping and records or variants inside
 * one another.
 */
#include <gtest/gtest.h>

#include "sdk/records/diagnostic.hpp"

namespace orvanta {
namespace {

TEST(RecordsDiagnostic, ExamplesOfTheForm) {
  EXPECT_EQ(diagnostic(Category{CategoryId(3), "Allgemein", 0}), "Category { id: CategoryId(3), name: \"Allgemein\", position: 0 }");
  EXPECT_EQ(diagnostic(UserId(42)), "UserId(42)");
  EXPECT_EQ(diagnostic(SoundEvent::MemberJoin), "MemberJoin");
  EXPECT_EQ(diagnostic(EmojiRef{EmojiRef::Custom{EmojiId(7)}}), "Custom(EmojiId(7))");
  EXPECT_EQ(diagnostic(std::optional<FileId>(FileId(5))), "Some(FileId(5))");
  EXPECT_EQ(diagnostic(std::vector<RoleId>{RoleId(1), RoleId(4)}), "[RoleId(1), RoleId(4)]");
  SoundMap m;
  // Inserted in reverse on purpose: Mention goes in first, yet VoiceJoin is printed first, so the
  // map's text follows the enum's order and not that of insertion.
  sound_map_insert(m, SoundEvent::Mention, FileId(9));
  sound_map_insert(m, SoundEvent::VoiceJoin, FileId(3));
  EXPECT_EQ(diagnostic(m), "{VoiceJoin: FileId(3), Mention: FileId(9)}");
  EXPECT_EQ(diagnostic(SoundMap{}), "{}");
  EXPECT_EQ(diagnostic(std::vector<std::uint8_t>{12, 0, 255}), "[12, 0, 255]");
  // `Bytes` prints its length alone, while the plain byte vector above lists each number.
  EXPECT_EQ(diagnostic(Bytes{std::vector<std::uint8_t>(96)}), "Bytes(96 Byte)");
  EXPECT_EQ(diagnostic(Bytes{}), "Bytes(0 Byte)");
  EXPECT_EQ(diagnostic(Bytes{{1}}), "Bytes(1 Byte)");
  EXPECT_EQ(diagnostic(Permissions(Permissions::ADMINISTRATOR)), "Permissions(ADMINISTRATOR)");
  // 0x1005 is 0x1000 + 0x4 + 0x1, and the names come out from the lowest bit up. With no bit set
  // there is no name to print, so the next check expects the hex form.
  EXPECT_EQ(diagnostic(Permissions(0x1005)), "Permissions(VIEW_CHANNEL | SEND_MESSAGES | ADMINISTRATOR)");
  EXPECT_EQ(diagnostic(Permissions(0)), "Permissions(0x0)");
  EXPECT_EQ(diagnostic(Color{255, 128, 0}), "Color { r: 255, g: 128, b: 0 }");
  EXPECT_EQ(diagnostic(Color{0, 0, 0}), "Color { r: 0, g: 0, b: 0 }");
  EXPECT_EQ(diagnostic(std::uint64_t{26214400}), "26214400");
  EXPECT_EQ(diagnostic(false), "false");
  EXPECT_EQ(diagnostic(std::string()), "\"\"");
  EXPECT_EQ(diagnostic(std::vector<Role>{}), "[]");
  EXPECT_EQ(diagnostic(std::optional<std::string>()), "None");
  EXPECT_EQ(diagnostic(VideoSource::Screen), "Screen");
  EXPECT_EQ(diagnostic(JoinPolicy::Password), "Password");
}

TEST(RecordsDiagnostic, TextEscapesAndNesting) {
  ChannelInfo c;
  c.channel.id = ChannelId(7);
  c.name = "a\"b\\c\nd";
  EXPECT_EQ(diagnostic(c),
            "ChannelInfo { channel: Channel { id: ChannelId(7), category: None, overrides: [] }, name: \"a\\\"b\\\\c\\nd\", "
            "kind: Text, position: 0 }");
  EXPECT_EQ(diagnostic(EmojiRef{EmojiRef::Unicode{"1\xEF\xB8\x8F\xE2\x83\xA3"}}), "Unicode(\"1\\u{fe0f}\\u{20e3}\")");
  Role r;
  r.id = RoleId(1);
  EXPECT_EQ(diagnostic(r), "Role { id: RoleId(1), name: \"\", color: None, position: 0, permissions: Permissions(0x0), group: None }");
  EXPECT_EQ(diagnostic(OverrideTarget(TargetEveryone{})), "Everyone");
  EXPECT_EQ(diagnostic(Scope(ChannelId(2))), "Channel(ChannelId(2))");
  EXPECT_EQ(diagnostic(MessageBody(Plaintext{"hallo"})), "Plaintext(\"hallo\")");
  EXPECT_EQ(diagnostic(MessageBody(MlsCiphertext{{12, 0, 255}})), "MlsCiphertext([12, 0, 255])");
  EXPECT_EQ(diagnostic(FileUsage(FileUsageAvatar{UserId(3)})), "Avatar { user: UserId(3) }");
  EXPECT_EQ(diagnostic(FileUsage(FileUsageServerIcon{})), "ServerIcon");
  VoiceStateEntry v;
  v.user = UserId(1);
  v.state.channel = ChannelId(4);
  EXPECT_EQ(diagnostic(v),
            "VoiceStateEntry { user: UserId(1), state: VoiceState { channel: ChannelId(4), self_muted: false, "
            "self_deafened: false, self_stream: false, self_video: false } }");
}

}  // namespace
}  // namespace orvanta
