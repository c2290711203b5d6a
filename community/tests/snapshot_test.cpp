// Building a community from a snapshot: table cases from a fixture file, a
// large shuffled list with duplicates against the one-by-one insertion rule,
// copies, and handing out the "ready" snapshot.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "community/community.hpp"
#include "community/tests/dump.hpp"

namespace orvanta {
namespace {

using nlohmann::json;

// On a decoding failure the test is marked failed and the caller goes on with an empty snapshot.
Snapshot decode_snapshot(const json& j) {
  auto s = snapshot_from_json(j.dump());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text()) << "\n" << j.dump();
  return s ? std::move(*s) : Snapshot{};
}

TEST(CommunityFromSnapshot, FixtureCases) {
  json file = json::parse(testing::read_source_file("community/tests/fixtures/snapshot_cases.json"));
  // An empty case list would otherwise pass without checking anything.
  ASSERT_FALSE(file["cases"].empty());
  for (const auto& tc : file["cases"]) {
    SCOPED_TRACE(tc["name"].get<std::string>());
    json snap = file["base"];
    // Each case must carry a "snapshot" object; its top-level keys replace those of the base
    // whole.
    snap.update(tc["snapshot"]);
    Community c = community_from_snapshot(decode_snapshot(snap));
    EXPECT_EQ(testing::mismatch(tc["expect"], testing::dump(c)), "");
  }
}

// Hundreds of roles with repeated ids in random order: the map must equal
// inserting the elements one by one, each replacing an earlier one.
TEST(CommunityFromSnapshot, LongShuffledListsKeepTheLastDuplicate) {
  // The fixed seed makes each run draw the same ids, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    Snapshot s;
    for (int i = 0; i < 600; ++i) {
      Role r;
      // 600 draws from 250 ids force at least 350 repeats in each round. Odd rounds add 2^63,
      // which sets the top bit and gives ids that a signed 64-bit number cannot hold.
      r.id = RoleId{rng() % 250 + (round % 2 ? (1ull << 63) : 0)};
      // The name records the index in the list, which tells apart entries with the same id and
      // shows which one survived.
      r.name = "r" + std::to_string(i);
      s.roles.push_back(r);
      MemberInfo m;
      m.member.user = UserId{rng() % 300};
      m.profile.username = "u" + std::to_string(i);
      s.members.push_back(m);
    }
    // The reference maps must be built before `s` is moved into the call below. insert_or_assign
    // lets the later entry win.
    std::map<RoleId, Role> roles;
    for (const auto& r : s.roles) roles.insert_or_assign(r.id, r);
    std::map<UserId, MemberInfo> members;
    for (const auto& m : s.members) members.insert_or_assign(m.member.user, m);
    Community c = community_from_snapshot(std::move(s));
    EXPECT_EQ(c.roles, roles);
    EXPECT_EQ(c.members, members);
  }
}

// The ids are distinct, so the rule that the last duplicate wins plays no part: 9, 4, 7, 1 and the
// reverse must give equal communities.
TEST(CommunityFromSnapshot, ResultDoesNotDependOnListOrder) {
  Snapshot a;
  for (std::uint64_t id : {9u, 4u, 7u, 1u}) {
    FileMeta f;
    f.id = FileId{id};
    f.name = std::to_string(id);
    a.files.push_back(f);
  }
  Snapshot b = a;
  std::reverse(b.files.begin(), b.files.end());
  EXPECT_EQ(community_from_snapshot(a), community_from_snapshot(b));
}

TEST(Community, CopyIsIndependent) {
  Snapshot s;
  s.name = "x";
  s.conversations.push_back(Conversation{ChannelId{1}, {UserId{1}, UserId{2}}, std::nullopt, 0});
  Community original = community_from_snapshot(s);
  Community copy = original;
  // Purging also takes the user out of conversations: the original goes from users 1 and 2 to user
  // 1, while the copy keeps both. The changes to the copy below must likewise not reach the
  // original.
  purge_member(original, UserId{2});
  EXPECT_EQ(copy.conversations.at(ChannelId{1}).members.size(), 2u);
  copy.name = "y";
  copy.conversations.clear();
  EXPECT_EQ(original.name, "x");
  EXPECT_EQ(original.conversations.at(ChannelId{1}).members, std::vector<UserId>{UserId{1}});
}

TEST(TakeInitialSnapshot, SecondCallYieldsTheEmptySnapshot) {
  // This session holds its snapshot in a unique_ptr, which must be null after the first call.
  struct Session {
    UserId user{5};
    std::unique_ptr<Snapshot> snapshot;
  } session;
  session.snapshot = std::make_unique<Snapshot>();
  session.snapshot->name = "ready";
  session.snapshot->settings.max_emojis = 3;
  Snapshot first = take_initial_snapshot(session);
  EXPECT_EQ(first.name, "ready");
  EXPECT_EQ(session.snapshot, nullptr);
  Snapshot second = take_initial_snapshot(session);
  EXPECT_EQ(second, Snapshot{});
  // Comparing with Snapshot{} alone would accept any defaults, so these lines pin the values:
  // 26214400 is 25 * 1024 * 1024. The limit of 3 emojis set on the first snapshot must not show up
  // here.
  EXPECT_EQ(second.settings.upload.max_file_size, 26214400u);
  EXPECT_EQ(second.settings.max_emojis, 200u);
  EXPECT_EQ(second.settings.join_policy, JoinPolicy::Invite);
}

}  // namespace
}  // namespace orvanta
