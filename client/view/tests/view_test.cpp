// The server view: byte-exact golden files for whole views, and the ordering
// and naming rules checked on small communities.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "testkit/command_output.hpp"

namespace orvanta {
namespace {

using nlohmann::json;
using testkit::read_file;

const std::string kDir = std::string(ORVANTA_SOURCE_DIR) + "/client/view/tests/";

Community community(const json& snapshot) {
  auto s = snapshot_from_json(snapshot.dump());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return community_from_snapshot(s ? std::move(*s) : Snapshot{});
}

std::string view_json(const Community& c, UserId me) {
  std::string out;
  serialize_server_view(out, build_server_view(c, me));
  return out;
}

// Set ORVANTA_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate
// change (then read the diff).
TEST(ServerViewGolden, ByteExact) {
  json file = json::parse(read_file(kDir + "fixtures/view_cases.json"));
  bool update = std::getenv("ORVANTA_UPDATE_GOLDEN") != nullptr;
  for (const auto& tc : file["cases"]) {
    std::string name = tc["name"];
    SCOPED_TRACE(name);
    Community c = community(file["snapshots"][tc["snapshot"].get<std::string>()]);
    std::string actual = view_json(c, UserId{tc["me"].get<std::uint64_t>()});
    std::string path = kDir + "golden/" + name + ".json";
    if (update) std::ofstream(path, std::ios::binary) << actual << '\n';
    std::string expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
    EXPECT_EQ(actual + "\n", expected);
    // The output is valid JSON whose top level has the 17 members in order.
    json parsed = json::parse(actual);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 17u);
  }
}

Community small() {
  return community(json::parse(R"({"name":"s","owner":1,"roles":[
      {"id":1,"name":"a","position":2,"permissions":0,"color":"#000001"},
      {"id":2,"name":"b","position":2,"permissions":0,"color":"#000002"},
      {"id":3,"name":"c","position":1,"permissions":0}],
    "categories":[],"channels":[],"voice_states":[],
    "members":[
      {"user":10,"profile":{"username":"bob","bot":false},"assignments":[]},
      {"user":11,"profile":{"username":"Alice","bot":false},"assignments":[]},
      {"user":12,"profile":{"username":"ALICE","bot":false},"assignments":[]},
      {"user":13,"profile":{"username":"x","bot":false},"assignments":[
         {"role":1,"scope":{"type":"server"}},{"role":3,"scope":{"type":"server"}},{"role":2,"scope":{"type":"server"}}]},
      {"user":14,"profile":{"username":"y","display_name":"Ann","bot":false},"assignments":[{"role":9,"scope":{"type":"server"}}]}]})"));
}

TEST(ServerView, MemberOrderAndRoles) {
  ServerView v = build_server_view(small(), UserId{10});
  std::vector<std::uint64_t> order;
  for (const auto& m : v.members) order.push_back(m.user.value);
  // hoisted first; then lower-cased keys: alice (11, 12 by id), ann, bob
  EXPECT_EQ(order, (std::vector<std::uint64_t>{13, 11, 12, 14, 10}));
  const MemberView& x = v.members[0];
  // Equal positions: the later assignment wins hoist and colour.
  EXPECT_EQ(x.hoist, RoleId{2});
  EXPECT_EQ(x.color, (Color{0, 0, 2}));
  EXPECT_EQ(x.roles, (std::vector<RoleId>{RoleId{1}, RoleId{2}, RoleId{3}}));
  const MemberView& ann = v.members[3];
  EXPECT_FALSE(ann.hoist.has_value());
  EXPECT_FALSE(ann.color.has_value());
  EXPECT_TRUE(ann.roles.empty());
}

TEST(ServerView, LowerCaseKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Alice", "alice"},
      {"ÉCOLE", "école"},
      {"ΟΔΟΣ", "οδος"},       // final sigma
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"İ", "i̇"},             // full mapping: two code points
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_key(c.in), c.out) << c.in;
}

TEST(ServerView, ConversationCursorWalksInIdOrder) {
  Community c;
  for (std::uint64_t id : {5u, 1u, 3u}) c.conversations[ChannelId{id}] = Conversation{ChannelId{id}, {}, {}, 0};
  ConversationCursor cur(c);
  std::vector<std::uint64_t> seen;
  while (const Conversation* conv = next_conversation(cur)) seen.push_back(conv->id.value);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(next_conversation(cur), nullptr);
}

// The view works out the viewer's side of the moderation checks once; every
// verdict must still be the one the full check gives, for every viewer
// (owner, ranked and unranked members, an outsider) and every member.
TEST(ServerView, VerdictsMatchTheModerationCheck) {
  json file = json::parse(read_file(kDir + "fixtures/view_cases.json"));
  for (const auto& [name, snapshot] : file["snapshots"].items()) {
    Community c = community(snapshot);
    std::vector<UserId> viewers{UserId{77}};
    for (const auto& [id, m] : c.members) viewers.push_back(id);
    for (UserId me : viewers) {
      ServerView v = build_server_view(c, me);
      ASSERT_EQ(v.members.size(), c.members.size());
      for (const MemberView& m : v.members) {
        SCOPED_TRACE(name + ": viewer " + std::to_string(me.value) + ", member " + std::to_string(m.user.value));
        auto expect = [&](std::uint64_t flag) { return verdict_of(check_moderation(c, me, m.user, Permissions{flag})); };
        EXPECT_EQ(m.kick, expect(Permissions::KICK_MEMBERS));
        EXPECT_EQ(m.ban, expect(Permissions::BAN_MEMBERS));
        EXPECT_EQ(m.mute, expect(Permissions::MUTE_MEMBERS));
        EXPECT_EQ(m.move, expect(Permissions::MOVE_MEMBERS));
      }
    }
  }
}

// A view built without members and written with the member list of a full
// view is byte for byte the full view.
TEST(ServerView, ViewWithoutMembersPlusWrittenMemberListIsTheFullView) {
  json file = json::parse(read_file(kDir + "fixtures/view_cases.json"));
  for (const auto& tc : file["cases"]) {
    SCOPED_TRACE(tc["name"].get<std::string>());
    Community c = community(file["snapshots"][tc["snapshot"].get<std::string>()]);
    const UserId me{tc["me"].get<std::uint64_t>()};
    ServerView full = build_server_view(c, me);
    ServerView rest = build_server_view_except_members(c, me);
    EXPECT_TRUE(rest.members.empty());
    rest.members = full.members;
    EXPECT_EQ(rest, full);
    std::string members;
    serialize_member_view(members, full.members);
    std::string out;
    serialize_server_view(out, build_server_view_except_members(c, me), members);
    EXPECT_EQ(out, view_json(c, me));
  }
}

}  // namespace
}  // namespace orvanta
