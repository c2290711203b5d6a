// Permission words, ranks and moderation checks over one community: a table
// of checks in a fixture file, each naming the operation, its arguments and
// the expected result.
#include <gtest/gtest.h>

#include "community/permissions.hpp"
#include "community/tests/dump.hpp"

namespace orvanta {
namespace {

using nlohmann::json;

// The switch has no default, so a compiler can warn when a verdict is added without a text. The
// texts are what the fixture's "expect" holds for moderation checks.
const char* verdict_text(ModerationVerdict v) {
  switch (v) {
    case ModerationVerdict::Yes: return "yes";
    case ModerationVerdict::NoPermission: return "no_permission";
    case ModerationVerdict::IsSelf: return "is_self";
    case ModerationVerdict::IsOwner: return "is_owner";
    case ModerationVerdict::RankTooLow: return "rank_too_low";
  }
  return "?";
}

// The result's type follows the kind: a permission word as a number, a rank as a number or null, a
// verdict as a string. Any kind besides the three named here is a moderation check and needs
// "actor", "target" and "flag".
json run(const Community& c, const json& check) {
  std::string kind = check["kind"];
  if (kind == "server") return server_permissions(c, UserId{check["user"]}).bits;
  if (kind == "channel") return channel_permissions(c, UserId{check["user"]}, ChannelId{check["channel"]}).bits;
  if (kind == "rank") {
    auto r = highest_role_position(c, UserId{check["user"]});
    return r ? json(*r) : json(nullptr);
  }
  auto m = check_moderation(c, UserId{check["actor"]}, UserId{check["target"]}, Permissions{check["flag"]});
  return verdict_text(verdict_of(m));
}

// One failed check does not stop the rest, and the trace prints the check itself, so a failure
// shows its arguments.
void run_all(const Community& c, const json& checks) {
  for (const auto& check : checks) {
    SCOPED_TRACE(check.dump());
    EXPECT_EQ(run(c, check), check["expect"]);
  }
}

// Parsed afresh on each call, so a test may alter its own copy, as OwnerAsMember does.
json fixture() {
  return json::parse(testing::read_source_file("community/tests/fixtures/permission_cases.json"));
}

// A snapshot that does not decode fails the test but still yields a community, built from an empty
// snapshot, because the ASSERT_ macros cannot be used in a function that returns a value.
Community build(const json& snapshot) {
  auto s = snapshot_from_json(snapshot.dump());
  EXPECT_TRUE(s.has_value());
  return community_from_snapshot(s ? std::move(*s) : Snapshot{});
}

TEST(Permissions, OwnerOutsideMembers) {
  json f = fixture();
  run_all(build(f["snapshot"]), f["checks"]);
}

TEST(Permissions, OwnerAsMember) {
  json f = fixture();
  // The added member has no assigned role, so no result for this user can come from a role
  // assignment.
  f["snapshot"]["members"].push_back({{"user", 1}, {"profile", {{"username", "owner"}, {"bot", false}}}, {"assignments", json::array()}});
  run_all(build(f["snapshot"]), f["owner_member_checks"]);
}

// Looks past the verdict at what each outcome carries: the member found for an allowed check, the
// permission asked for when it is missing. The ASSERT_ lines stop the test before a null pointer
// is followed.
TEST(Permissions, AllowedCheckCarriesTheTarget) {
  json f = fixture();
  Community c = build(f["snapshot"]);
  auto m = check_moderation(c, UserId{7}, UserId{9}, Permissions{Permissions::KICK_MEMBERS});
  auto* allowed = std::get_if<ModerationCheck::Allowed>(&m.outcome);
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->target->profile.username, "basic");
  auto missing = check_moderation(c, UserId{9}, UserId{2}, Permissions{Permissions::BAN_MEMBERS});
  auto* mp = std::get_if<ModerationCheck::MissingPermission>(&missing.outcome);
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->permission.bits, Permissions::BAN_MEMBERS);
}

}  // namespace
}  // namespace orvanta
