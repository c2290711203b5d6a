/*
 * Decodes whole server snapshots along two paths, straight from the JSON text and through a parsed
 * buffered value, and checks that both give the same record. One test reads a full document from
 * the fixtures folder, compares the two results and then spot-checks single fields. The other runs
 * short texts through a table, pairing each with its diagnostic form or its error text. A row with
 * a third text covers input on which the two paths differ.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sdk/records/tests/check.hpp"

namespace orvanta {
namespace {
using testing::check_cases;

// Finds the folder from this source's own path: everything after the last '/' is cut, so
// "a/b/t.cpp" becomes "a/b/". A path without '/' is erased completely, because npos + 1 wraps to
// 0, and the name is then relative to the working directory. If the file can't be opened the
// result is an empty string, so the failure shows up in the decoding.
std::string fixture(const char* name) {
  std::string dir = __FILE__;
  dir.erase(dir.rfind('/') + 1);
  std::ifstream in(dir + "fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RecordsSnapshot, RealisticFixtureDecodesIdenticallyOnBothPaths) {
  std::string text = fixture("snapshot.json");
  auto direct = snapshot_from_json(text);
  // ASSERT ends the test here on an error, which keeps the later dereferences of the result valid.
  ASSERT_TRUE(direct) << direct.error().text();
  auto value = wire::parse_buffered(text);
  ASSERT_TRUE(value);
  auto buffered = snapshot_from_content(*value);
  ASSERT_TRUE(buffered) << buffered.error().text();
  // With equality established, the field checks below need to look at only one of the two records.
  EXPECT_EQ(*direct, *buffered);
  const Snapshot& s = *direct;
  EXPECT_EQ(s.name, "Werkstatt \"Nord\"");
  // Sizes are asserted before elements are indexed, as an index past the end of a vector is
  // undefined.
  ASSERT_EQ(s.roles.size(), 3u);
  EXPECT_EQ(s.roles[1].color, (Color{0xe6, 0x7e, 0x22}));
  EXPECT_EQ(s.roles[1].permissions.bits, Permissions::ALL);
  EXPECT_EQ(s.categories[1].position, 1u);
  ASSERT_EQ(s.category_overrides.size(), 2u);
  // std::get also checks the kind of target: it throws if the override is not for a role.
  EXPECT_EQ(std::get<RoleId>(s.category_overrides[1].overrides[0].target), RoleId(11));
  ASSERT_EQ(s.channels.size(), 3u);
  EXPECT_EQ(s.channels[1].kind, ChannelKind::Voice);
  EXPECT_EQ(s.channels[1].channel.category, CategoryId(21));
  EXPECT_EQ(s.members[1].member.assignments.size(), 2u);
  EXPECT_EQ(std::get<CategoryId>(s.members[1].member.assignments[1].scope), CategoryId(21));
  EXPECT_TRUE(s.members[1].server_muted);
  EXPECT_EQ(s.members[1].profile.about, "I beep\nand boop");
  EXPECT_TRUE(s.voice_states[0].state.self_video);
  EXPECT_EQ(s.settings.join_policy, JoinPolicy::Password);
  EXPECT_EQ(s.settings.upload.allowed_types.size(), 2u);
  EXPECT_EQ(s.settings.sounds.at(SoundEvent::Mention), FileId(42));
  EXPECT_EQ(s.invites[0].max_uses, 10u);
  EXPECT_EQ(s.conversations[1].title, "Plan");
  // The cut at 97 characters is exactly the length of the expected text, which ends inside the
  // first override; both must change together.
  EXPECT_EQ(diagnostic(s.channels[0]).substr(0, 97),
            "ChannelInfo { channel: Channel { id: ChannelId(30), category: Some(CategoryId(20)), overrides: [O");
}

constexpr const char* kMinimal =
    R"({"name": "s", "owner": 1, "roles": [], "categories": [], "channels": [], "members": [], "voice_states": []})";
constexpr const char* kMinimalForm =
    "Snapshot { name: \"s\", owner: UserId(1), default_role: None, roles: [], categories: [], category_overrides: [], "
    "channels: [], members: [], voice_states: [], settings: ServerSettings { description: None, icon: None, "
    "join_policy: Invite, has_password: false, default_channel: None, upload: UploadLimits { max_file_size: 26214400, "
    "max_storage: None, max_user_storage: None, allowed_types: [] }, max_emojis: 200, sounds: {} }, emojis: [], "
    "invites: [], bans: [], files: [], conversations: [] }";

TEST(RecordsSnapshot, RequiredFieldsDefaultsAndArrayForm) {
  // In the array form the reported length is the zero-based index of the first absent element that
  // has no default. Five elements therefore report 6, not 5: index 5, the category overrides, has
  // a default, while index 6, the channels, has none. Nine elements are enough because the last
  // six fields have defaults.
  check_cases<Snapshot>({
      {kMinimal, kMinimalForm},
      {R"({"name": "s", "owner": 1, "default_role": null, "roles": [], "categories": [], "channels": [], "members": [], "voice_states": [], "x": {"y": [null]}})",
       kMinimalForm},
      {R"({"name": "s", "owner": 1, "roles": [], "categories": [], "channels": [], "members": []})", "missing field `voice_states`"},
      {R"({"name": "s", "roles": [], "categories": [], "channels": [], "voice_states": []})", "missing field `owner`"},
      {R"({"name": "s", "owner": null})", "invalid type: null, expected u64"},
      {R"({"name": "s", "name": "s"})", "duplicate field `name`"},
      {R"({"name": "s", "owner": 1, "roles": [], "categories": [], "channels": [], "members": [{"user": 1, "assignments": []}], "voice_states": []})",
       "missing field `profile`"},
      {R"({"name": "s", "owner": 1, "roles": [], "categories": [], "channels": [], "members": [], "voice_states": [{"user": 1, "self_muted": true, "self_deafened": true}]})",
       "missing field `channel`"},
      {R"(["s", 1, null, [], [], [], [], [], []])", kMinimalForm},
      {R"(["s", 1, null, [], [], [], [], []])", "invalid length 8, expected struct Snapshot with 15 elements"},
      {R"(["s", 1, null, [], []])", "invalid length 6, expected struct Snapshot with 15 elements"},
      {R"(["s", 1, null, [], [], []])", "invalid length 6, expected struct Snapshot with 15 elements"},
      {R"(["s", 1, null, [], [], [], [], [], [], {}, [], [], [], [], [], 0])", "trailing characters",
       "invalid length 16, expected 15 elements in sequence"},
      {"null", "invalid type: null, expected struct Snapshot"},
  });
  // Only the buffered path takes the integer tag inside category overrides.
  const char* indexed =
      R"({"name": "s", "owner": 1, "roles": [], "categories": [], "channels": [], "members": [], "voice_states": [], "category_overrides": [{"category": 1, "overrides": [[[0, null], 0, 0]]}]})";
  EXPECT_EQ(testing::outcome_direct<Snapshot>(indexed), "invalid type: integer `0`, expected variant identifier");
  auto b = testing::outcome_buffered<Snapshot>(indexed);
  // A search for part of the text is enough, since the point is that tag 0 became Everyone.
  EXPECT_NE(b.find("category_overrides: [CategoryOverrides { category: CategoryId(1), overrides: [Override { target: Everyone"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta
