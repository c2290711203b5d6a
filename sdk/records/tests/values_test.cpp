/*
 * Checks the small value types of the records one by one: identifiers, permissions, emoji
 * references, role colours, enumerations and byte strings. Tables pair a JSON text with its
 * diagnostic form or its exact error text, so a changed message fails as surely as a changed
 * value. The emoji parser and the sound event lookup are also called directly, without JSON around
 * them.
 */
#include <gtest/gtest.h>

#include "sdk/records/diagnostic.hpp"
#include "sdk/records/tests/check.hpp"

namespace orvanta {
namespace {
using testing::check_cases;

// The largest 64-bit number is accepted; one more no longer fits an integer and is reported as
// floating point. An exponent has the same effect, so 1.2e1 is refused although it equals 12. A
// negative integer has the right type and fails as a value.
TEST(RecordsIdentifiers, NumberRules) {
  check_cases<UserId>({
      {"12", "UserId(12)"},
      {"18446744073709551615", "UserId(18446744073709551615)"},
      {"\"12\"", "invalid type: string \"12\", expected u64"},
      {"12.0", "invalid type: floating point `12.0`, expected u64"},
      {"1.2e1", "invalid type: floating point `12.0`, expected u64"},
      {"-12", "invalid value: integer `-12`, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64"},
  });
}

TEST(RecordsPermissions, CutToTheDefinedFlags) {
  // Unknown high bits are dropped without an error: 4194304 is bit 22, the first one above the
  // flags, and leaves nothing. 4101 is 4096 + 4 + 1, thus bits 12, 2 and 0. A negative number
  // fails before any cutting.
  check_cases<Permissions>({
      {"4294967295", "Permissions(VIEW_CHANNEL | READ_HISTORY | SEND_MESSAGES | ADD_REACTIONS | JOIN_VOICE | SPEAK | "
                     "MUTE_MEMBERS | MOVE_MEMBERS | KICK_MEMBERS | BAN_MEMBERS | MANAGE_CHANNEL | MANAGE_ROLES | "
                     "ADMINISTRATOR | MANAGE_SERVER | CREATE_INVITES | MANAGE_INVITES | MANAGE_FILES | MANAGE_EMOJIS | "
                     "MENTION_EVERYONE | MANAGE_BOTS | STREAM | VIDEO)"},
      {"4194304", "Permissions(0x0)"},
      {"4101", "Permissions(VIEW_CHANNEL | SEND_MESSAGES | ADMINISTRATOR)"},
      {"-1", "invalid value: integer `-1`, expected u64"},
  });
  EXPECT_EQ(Permissions(~0ull).bits, Permissions::ALL);
}

TEST(RecordsEmojiRef, Parser) {
  struct C {
    const char* text;
    const char* form;  // nullptr: invalid
  };
  // Digits count as emoji only together with the keycap mark U+20E3, so "1" alone is refused, and
  // a letter is refused even with the mark. Spaces are refused in the ASCII and the non-breaking
  // form, but the joiner U+200D is kept because it holds composed emoji together.
  const C cases[] = {
      {"custom:42", "Custom(EmojiId(42))"},
      {"custom:007", "Custom(EmojiId(7))"},
      {"custom:18446744073709551615", "Custom(EmojiId(18446744073709551615))"},
      {"custom:", nullptr},
      {"custom:+5", nullptr},
      {"custom:-5", nullptr},
      {"custom:4 2", nullptr},
      {"custom:18446744073709551616", nullptr},
      {"custom", nullptr},
      {"\xF0\x9F\x98\x80", "Unicode(\"\xF0\x9F\x98\x80\")"},
      {"1\xEF\xB8\x8F\xE2\x83\xA3", "Unicode(\"1\\u{fe0f}\\u{20e3}\")"},
      {"#\xE2\x83\xA3", "Unicode(\"#\\u{20e3}\")"},
      {"a\xE2\x83\xA3", nullptr},
      {"1", nullptr},
      {"", nullptr},
      {"\xF0\x9F\x98\x80 ", nullptr},
      {"\xF0\x9F\x98\x80\xC2\xA0", nullptr},
      {"\xF0\x9F\x98\x80\xC2\x85", nullptr},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "Unicode(\"\xF0\x9F\x91\xA9\\u{200d}\xF0\x9F\x92\xBB\")"},
  };
  for (const auto& c : cases) {
    auto e = parse_emoji_ref(c.text);
    if (!c.form) {
      EXPECT_FALSE(e) << c.text;
      // Invalid rows stop here, as they have neither a value nor a form to compare.
      continue;
    }
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(diagnostic(*e), c.form);
    // The expected text is rebuilt from the id because leading zeros are lost: "custom:007" comes
    // back as "custom:7".
    EXPECT_EQ(emoji_ref_to_string(*e), std::string(c.text).rfind("custom:", 0) == 0 ? "custom:" + std::to_string(std::get<EmojiRef::Custom>(e->value).id.value) : c.text);
  }
  std::string sixteen, seventeen;
  // Each repeat is one code point of four bytes, so 64 bytes still pass: the limit of 16 counts
  // code points.
  for (int i = 0; i < 16; ++i) sixteen += "\xF0\x9F\x98\x80";
  seventeen = sixteen + "\xF0\x9F\x98\x80";
  EXPECT_TRUE(parse_emoji_ref(sixteen));
  EXPECT_FALSE(parse_emoji_ref(seventeen));
  check_cases<EmojiRef>({{"\"custom:1\"", "Custom(EmojiId(1))"}, {"\"x\"", "kein gültiges Emoji"},
                         {"1", "invalid type: integer `1`, expected a string"}});
}

TEST(RecordsRoleColor, OptionalColourMember) {
  // Hex digits may be of either case, but the three-digit short form and a trailing space are
  // refused, and the message repeats the text unchanged.
  check_cases<Role>({
      {R"({"id":1,"name":"a","color":"#00ff7F","position":0,"permissions":0})",
       "Role { id: RoleId(1), name: \"a\", color: Some(Color { r: 0, g: 255, b: 127 }), position: 0, permissions: Permissions(0x0), group: None }"},
      {R"({"id":1,"name":"a","color":"#fff","position":0,"permissions":0})", "ungültige Farbe #fff, erwartet #rrggbb"},
      {R"({"id":1,"name":"a","color":"#00ff7f ","position":0,"permissions":0})", "ungültige Farbe #00ff7f , erwartet #rrggbb"},
      {R"({"id":1,"name":"a","color":7,"position":0,"permissions":0})", "invalid type: integer `7`, expected a string"},
  });
}

TEST(RecordsUnitEnums, NamesAndForms) {
  // A variant may also be written as a map with its name as key and null as content. An empty map
  // as content separates the two paths, hence the third text in that row.
  check_cases<ChannelKind>({
      {R"("text")", "Text"},
      {R"({"text": null})", "Text"},
      {R"({"voice": {}})", "invalid type: map, expected unit", "Voice"},
      {R"("stage")", "unknown variant `stage`, expected `text` or `voice`"},
  });
  check_cases<JoinPolicy>({
      {R"("open")", "Open"},
      {R"("Invite")", "unknown variant `Invite`, expected one of `invite`, `password`, `open`"},
      {"null", "invalid type: null, expected enum JoinPolicy"},
  });
  check_cases<VideoSource>({{R"("camera")", "Camera"}});
  auto m = sound_event_from_name("mention");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, SoundEvent::Mention);
  // Names are matched with their case, so a capital letter is enough to make one unknown.
  auto bad = sound_event_from_name("Mention");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `Mention`, expected one of `voice_join`, `voice_leave`, `connected`, `disconnected`, "
            "`mute`, `unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention`");
}

TEST(RecordsBytesValue, Base64AndLength) {
  // Padding is required. In "AAF=" three symbols carry 18 bits for two bytes, and the two spare
  // bits must be zero: E is 000100 and fits, F is 000101 and doesn't.
  check_cases<Bytes>({
      {R"("AAE=")", "Bytes(2 Byte)"},
      {R"("")", "Bytes(0 Byte)"},
      {R"("AA==")", "Bytes(1 Byte)"},
      {R"("AAE")", "Invalid padding"},
      {R"("AA E=")", "Invalid symbol 32, offset 2."},
      {R"("AAF=")", "Invalid last symbol 70, offset 2."},
  });
}

}  // namespace
}  // namespace orvanta
