// The reducer, driven as the session task drives it: a snapshot, then gateway
// frames ("dispatch" events applied in order, "resync" replacing the state).
// Each case of the fixture file names the state it expects afterwards.
#include <gtest/gtest.h>

#include "community/apply_event.hpp"
#include "community/tests/dump.hpp"

namespace orvanta {
namespace {

using nlohmann::json;

// A bare event becomes the "dispatch" frame that carries it.
std::string frame_text(const json& f, std::uint64_t seq) {
  // Recognised by the "op" key alone. Such a frame, a resync for instance, is sent as it stands
  // and `seq` goes unused, yet the caller still counts it: an event after one bare event and one
  // resync gets number 3.
  if (f.contains("op")) return f.dump();
  return json{{"op", "dispatch"}, {"d", {{"seq", seq}, {"event", f}}}}.dump();
}

// Applies one frame; false (with a test failure) when it does not decode.
bool play(Community& c, const std::string& text) {
  auto msg = server_message_from_json(text);
  if (!msg) {
    ADD_FAILURE() << "frame does not decode: " << msg.error().text() << "\n" << text;
    return false;
  }
  if (auto* d = std::get_if<server_message::Dispatch>(&*msg)) {
    // A copy to compare with, so that an `apply_event` that altered or moved from its argument
    // would fail here.
    DomainEvent before = d->event;
    apply_event(c, d->event);
    EXPECT_EQ(d->event, before) << "the event must stay unchanged";
  } else if (auto* r = std::get_if<server_message::Resync>(&*msg)) {
    // Replaces the whole community, so nothing from earlier frames remains. The snapshot is moved
    // out of the message, which is not read again.
    c = community_from_snapshot(std::move(*r->snapshot.take()));
  } else {
    ADD_FAILURE() << "unexpected message kind\n" << text;
    return false;
  }
  return true;
}

TEST(ApplyEvent, FixtureCases) {
  json file = json::parse(testing::read_source_file("community/tests/fixtures/event_cases.json"));
  // The lower bound keeps a fixture file that lost its cases from passing by checking next to
  // nothing.
  ASSERT_GE(file["cases"].size(), 40u);
  for (const auto& tc : file["cases"]) {
    SCOPED_TRACE(tc["name"].get<std::string>());
    json snap = file["base"];
    // `update` replaces top-level keys whole and does not merge below them: a case that gives
    // "roles" discards all the base's roles.
    if (tc.contains("snapshot")) snap.update(tc["snapshot"]);
    auto decoded = snapshot_from_json(snap.dump());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    Community c = community_from_snapshot(std::move(*decoded));
    json before = testing::dump(c);
    std::uint64_t seq = 1;
    for (const auto& f : tc["frames"])
      if (!play(c, frame_text(f, seq++))) break;
    json after = testing::dump(c);
    // The earlier dump serves as a full expectation here, so every dumped field is compared, not
    // just a few named ones.
    if (tc.value("unchanged", false))
      EXPECT_EQ(testing::mismatch(before, after), "");
    else
      EXPECT_EQ(testing::mismatch(tc["expect"], after), "");
  }
}

// Checks independence in both directions: the first event changes `c` and must not reach the copy,
// the second changes the copy and must not reach `c`.
TEST(ApplyEvent, CopyTakenBeforeAnEventIsNotChanged) {
  Snapshot s;
  s.members.push_back(MemberInfo{Member{UserId{1}, {}}, Profile{"a"}, false, false});
  s.conversations.push_back(Conversation{ChannelId{5}, {UserId{1}, UserId{2}}, std::nullopt, 0});
  Community c = community_from_snapshot(s);
  Community copy = c;
  apply_event(c, DomainEvent{domain_event::MemberLeft{UserId{1}}});
  EXPECT_EQ(copy.members.size(), 1u);
  EXPECT_EQ(copy.conversations.at(ChannelId{5}).members.size(), 2u);
  apply_event(copy, DomainEvent{domain_event::ConversationLeft{ChannelId{5}, UserId{2}}});
  // The list began as users 1 and 2; `c` lost user 1 through MemberLeft and must still hold user
  // 2, whom only the copy dropped.
  EXPECT_EQ(c.conversations.at(ChannelId{5}).members, std::vector<UserId>{UserId{2}});
}

// Views reuse their member list across events that leave members, roles and
// owner alone; no fixture case may show such an event changing them.
TEST(ApplyEvent, EventsThatLeaveMembersAndRolesLeaveThem) {
  json file = json::parse(testing::read_source_file("community/tests/fixtures/event_cases.json"));
  std::size_t checked = 0;
  for (const auto& tc : file["cases"]) {
    SCOPED_TRACE(tc["name"].get<std::string>());
    json snap = file["base"];
    if (tc.contains("snapshot")) snap.update(tc["snapshot"]);
    auto decoded = snapshot_from_json(snap.dump());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    Community c = community_from_snapshot(std::move(*decoded));
    std::uint64_t seq = 1;
    // The frames are applied here and not through `play`, because the state has to be captured
    // around each single event.
    for (const auto& f : tc["frames"]) {
      auto msg = server_message_from_json(frame_text(f, seq++));
      ASSERT_TRUE(msg.has_value());
      const auto* d = std::get_if<server_message::Dispatch>(&*msg);
      // Any other message ends the case, since a replaced state says nothing about what one event
      // changes.
      if (d == nullptr) break;
      const auto members = c.members;
      const auto roles = c.roles;
      const UserId owner = c.owner;
      apply_event(c, d->event);
      // The check runs one way: an event reported as leaving members and roles alone must do so,
      // but one reported otherwise may still happen to change nothing.
      if (!leaves_members_and_roles(d->event)) continue;
      ++checked;
      EXPECT_TRUE(c.members == members && c.roles == roles && c.owner == owner);
    }
  }
  // Without this bound the test would pass even if `leaves_members_and_roles` returned false for
  // every event.
  EXPECT_GE(checked, 15u);
}

TEST(TakeInitialSnapshot, FromASessionHoldingTheReadyBox) {
  // A local type shows that the function works on any session with a suitable `snapshot` member,
  // here a Box. The first call must empty the box, and the second must then yield the empty
  // snapshot.
  struct Session {
    UserId user;
    Box<Snapshot> snapshot;
  } session{UserId{3}, Box<Snapshot>(Snapshot{})};
  session.snapshot->name = "boxed";
  EXPECT_EQ(take_initial_snapshot(session).name, "boxed");
  EXPECT_FALSE(session.snapshot.has_value());
  EXPECT_EQ(take_initial_snapshot(session), empty_snapshot());
}

TEST(TakeInitialSnapshot, FromTheReadyMessage) {
  auto msg = server_message_from_json(
      R"({"op":"ready","d":{"user":5,"snapshot":{"name":"R","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}}})");
  ASSERT_TRUE(msg.has_value());
  // Taken by reference, so that the first call empties the snapshot inside `msg` itself and the
  // second finds it gone. Here the holder is passed directly, without a session around it.
  auto& ready = std::get<server_message::Ready>(*msg);
  EXPECT_EQ(take_initial_snapshot(ready.snapshot).name, "R");
  Snapshot again = take_initial_snapshot(ready.snapshot);
  EXPECT_EQ(again, empty_snapshot());
}

}  // namespace
}  // namespace orvanta
