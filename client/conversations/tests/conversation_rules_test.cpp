// The rules of conversation groups that need no server: which listed devices
// a commit adds, which claimed key packages it accepts, which leaves it
// removes, the request bodies and records, and decrypting message bodies
// (texts from the cache, processing once, nothing decrypted in the log).
#include <gtest/gtest.h>

#include "client/conversations/conversation_messages.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/tests/conversation_test_devices.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"

namespace orvanta::client {
namespace {

namespace mls = e2ee::mls;
using testing::make_device;
using testing::TestDevice;

// The key is one byte repeated 32 times, so two listings have the same signature key exactly when
// they are given the same number.
DeviceInfo listed(std::uint64_t id, std::uint64_t user, std::uint8_t key) {
  return DeviceInfo{DeviceId(id), UserId(user), Bytes(32, key), 0, std::nullopt};
}

// Keeps the order of the ids, so the comparisons below check order as well as content.
std::vector<std::uint64_t> ids_of(const std::vector<DeviceId>& ids) {
  std::vector<std::uint64_t> out;
  for (DeviceId d : ids) out.push_back(d.value);
  return out;
}

// The expected ids follow the listings and are not sorted: devices 3 and 1 of user 1, then 2 of
// user 2, give {3, 1, 2}. A device that comes up again, under the same member or another, keeps
// its first place.
TEST(DeviceCollector, EachListedDeviceOnceExceptTheOwnAndThoseInTheGroup) {
  struct Case {
    const char* name;
    std::optional<DeviceId> own;
    // Signature keys of the leaves, not device ids: a group leaf is recognised by its key.
    // Bytes(32, 6) therefore drops listed device 6 and leaves device 7.
    std::vector<Bytes> in_group;
    // A vector of pairs instead of a map, because the order counts and a user may be listed twice.
    std::vector<std::pair<std::uint64_t, std::vector<DeviceInfo>>> listings;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"in listing order", std::nullopt, {}, {{1, {listed(3, 1, 3), listed(1, 1, 1)}}, {2, {listed(2, 2, 2)}}}, {3, 1, 2}},
      {"own device skipped", DeviceId(1), {}, {{1, {listed(1, 1, 1), listed(4, 1, 4)}}}, {4}},
      {"own user listed twice", DeviceId(1), {}, {{1, {listed(1, 1, 1), listed(4, 1, 4)}}, {1, {listed(4, 1, 4)}}}, {4}},
      {"a device under two members", std::nullopt, {}, {{2, {listed(5, 2, 5)}}, {3, {listed(5, 2, 5)}}}, {5}},
      {"signature key already a leaf", std::nullopt, {Bytes(32, 6)}, {{2, {listed(6, 2, 6), listed(7, 2, 7)}}}, {7}},
      {"no devices", std::nullopt, {}, {{2, {}}}, {}},
  };
  for (const Case& c : cases) {
    DeviceCollector collector(c.own, c.in_group);
    for (const auto& [member, devices] : c.listings) collector.add_listing(UserId(member), devices);
    EXPECT_EQ(ids_of(collector.ids()), c.expected) << c.name;
  }
  // The member a device was first listed under is the one its package must name.
  DeviceCollector collector(std::nullopt);
  collector.add_listing(UserId(2), {listed(5, 2, 5)});
  collector.add_listing(UserId(3), {listed(5, 2, 5)});
  EXPECT_EQ(collector.devices().front().member, UserId(2));
}

// The loop asks for Bob's device 20 and Carol's device 30 in each case. A package that parses ends
// up in `added` or in `refused`; a refusal does not fail the call or hold back the packages that
// fit.
TEST(AcceptClaimed, OnlyPackagesOfTheAskedDeviceWithItsKeyAndMember) {
  TestDevice bob = make_device(2, 20);
  TestDevice carol = make_device(3, 30);
  TestDevice mallory = make_device(9, 90);
  // The listed key is the one Bob's device really signs with, so his own packages match it and a
  // package made by another device does not.
  const ListedDevice bob_listed{DeviceId(20), UserId(2), bob.state.identity.signer.pub};
  const ListedDevice carol_listed{DeviceId(30), UserId(3), carol.state.identity.signer.pub};

  struct Case {
    const char* name;
    std::vector<ClaimedKeyPackage> claimed;
    std::vector<std::uint64_t> added;
    std::vector<std::uint64_t> refused;
  };
  // Two packages of the same device for the case of the duplicate: the first is accepted and the
  // second refused, so device 20 appears in both lists.
  ClaimedKeyPackage bob_kp = bob.claim();
  ClaimedKeyPackage bob_kp2 = bob.claim();
  ClaimedKeyPackage carol_kp = carol.claim();
  // The server hands out another user's package under a member's device.
  ClaimedKeyPackage foreign{UserId(2), DeviceId(20), mallory.claim().key_package};
  // Carol's package under Bob's device: the right member text is missing.
  ClaimedKeyPackage swapped{UserId(2), DeviceId(20), carol.claim().key_package};
  // User, device and package agree with one another here; it is refused because device 90 is not
  // among the asked ones.
  ClaimedKeyPackage unasked{UserId(9), DeviceId(90), mallory.claim().key_package};
  const std::vector<Case> cases = {
      {"both fit", {bob_kp, carol_kp}, {20, 30}, {}},
      {"fewer than asked", {carol_kp}, {30}, {}},
      {"foreign identity and key", {foreign, carol_kp}, {30}, {20}},
      {"another member's package", {swapped}, {}, {20}},
      {"a device nobody asked for", {unasked, bob_kp}, {20}, {90}},
      {"the same device twice", {bob_kp, bob_kp2}, {20}, {20}},
      {"empty reply", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto accepted = accept_claimed(c.claimed, {bob_listed, carol_listed});
    ASSERT_TRUE(accepted.has_value()) << c.name;
    EXPECT_EQ(ids_of(accepted->added), c.added) << c.name;
    // One package per added device. If the two lists differed in length, the commit would add
    // other devices than the ids name.
    EXPECT_EQ(accepted->packages.size(), c.added.size()) << c.name;
    EXPECT_EQ(ids_of(accepted->refused), c.refused) << c.name;
  }
  // Four bytes that do not parse as a key package. Unlike a package of the wrong device, this
  // fails the whole call instead of being listed as refused.
  ClaimedKeyPackage broken{UserId(2), DeviceId(20), Bytes{0, 1, 0, 1}};
  EXPECT_FALSE(accept_claimed({broken}, {bob_listed}).has_value());
}

// A claimed package's signatures are checked once, by the commit that adds
// it: a package tampered with passes the claim on its device and member and
// fails that commit.
TEST(AcceptClaimed, SignaturesAreCheckedByTheCommitThatAddsThePackage) {
  TestDevice alice = make_device(1, 10);
  TestDevice bob = make_device(2, 20);
  ClaimedKeyPackage tampered = bob.claim();
  // Flips the lowest bit of the last byte. The length stays the same, so the package still parses
  // and its identity and key still match the listing.
  tampered.key_package.back() ^= 1;  // in the package's own signature
  auto accepted = accept_claimed({tampered}, {ListedDevice{DeviceId(20), UserId(2), bob.state.identity.signer.pub}});
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(ids_of(accepted->added), std::vector<std::uint64_t>{20});
  auto group = create_conversation_group(alice.state.key_store, alice.state.identity,
                                         mls::conversation_group_id(1, 10, 1));
  ASSERT_TRUE(group.has_value());
  auto own = add_members_commit(*group, accepted->packages);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().text, "key package signature does not verify");
  // The failed commit must leave nothing pending, or the group would be stuck with a commit that
  // was never made.
  EXPECT_FALSE(group->has_pending_commit());
}

// With user 2 gone, leaves 1 and 4 both go, since each carries identity "2". With user 13 gone,
// leaf 5 goes although users 1 and 3 are still members; a comparison by prefix would keep it. Own
// leaf 3 stays even when user 3 is no longer in the list.
TEST(LeavesToRemove, LeavesOfFormerMembersButNeverTheOwn) {
  // A leaf's identity is the user id as decimal text, which is what the member list is compared
  // with.
  auto member = [](mls::LeafIndex leaf, const char* id) { return mls::Member{leaf, e2ee::to_bytes(id), {}}; };
  // Leaf 2 is blank: occupied leaves only come in.
  const std::vector<mls::Member> leaves = {member(0, "1"), member(1, "2"), member(3, "3"), member(4, "2"),
                                           member(5, "13")};
  struct Case {
    const char* name;
    mls::LeafIndex own;
    std::vector<UserId> members;
    std::vector<mls::LeafIndex> expected;
  };
  const std::vector<Case> cases = {
      {"everyone still a member", 0, {UserId(1), UserId(2), UserId(3), UserId(13)}, {}},
      {"every leaf of a former member", 0, {UserId(1), UserId(3), UserId(13)}, {1, 4}},
      {"identities compared whole", 0, {UserId(1), UserId(2), UserId(3)}, {5}},
      {"own leaf kept whatever its identity", 3, {UserId(1), UserId(2), UserId(13)}, {}},
      {"no members left", 0, {}, {1, 3, 4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(leaves_to_remove(leaves, c.own, c.members), c.expected) << c.name;
}

// The bodies are compared as exact text, so the order of the fields is checked too. An absent
// title, commit or welcome is left out, not written as null, and so is an empty `added`; an empty
// member list is still written as [].
TEST(ConversationRecords, BodiesLeaveOutWhatIsNotThere) {
  // User 2 is given twice on purpose: the body passes the members on as they are, without removing
  // duplicates.
  NewConversation bare{{UserId(2), UserId(2), UserId(1)}, std::nullopt, DeviceId(10), std::nullopt, std::nullopt, {}};
  EXPECT_EQ(new_conversation_body(bare), R"({"members":[2,2,1],"device":10})");
  NewConversation full{{}, "Team", DeviceId(10), Bytes{1}, Bytes{2}, {DeviceId(20), DeviceId(30)}};
  EXPECT_EQ(new_conversation_body(full),
            R"({"members":[],"title":"Team","device":10,"commit":"AQ==","welcome":"Ag==","added":[20,30]})");

  // The bytes travel as base64: {1, 2} becomes "AQI=" and {1} becomes "AQ==".
  EXPECT_EQ(commit_upload_body(CommitUpload{DeviceId(10), 4, Bytes{1, 2}, std::nullopt, {}}),
            R"({"device":10,"epoch":4,"commit":"AQI="})");
  EXPECT_EQ(commit_upload_body(CommitUpload{DeviceId(10), 4, Bytes{1}, Bytes{2}, {DeviceId(7)}}),
            R"({"device":10,"epoch":4,"commit":"AQ==","welcome":"Ag==","added":[7]})");
}

// An entry may be an object or an array with its values in field order. An unknown field such as
// "x" is ignored, a null welcome reads as none, and an absent `added` reads as empty.
TEST(ConversationRecords, CommitEntriesAndCreatedReplies) {
  auto entries = commit_entries_from_json(
      R"([{"epoch":3,"sender":1,"device":2,"commit":"AQ==","welcome":null,"x":1},)"
      R"({"epoch":4,"sender":1,"device":2,"commit":"AQ==","welcome":"Ag==","added":[5,6]},[5,1,2,"AQ==",null,[]]])");
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].welcome, std::nullopt);
  EXPECT_TRUE((*entries)[0].added.empty());
  EXPECT_EQ((*entries)[1].welcome, Bytes{2});
  EXPECT_EQ(ids_of((*entries)[1].added), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ((*entries)[2].epoch, 5u);

  // One bad entry fails the whole list: `added` as null (which welcome may be), a commit that is
  // no base64, no commit at all, and a field given twice.
  for (const char* bad : {R"([{"epoch":3,"sender":1,"device":2,"commit":"AQ==","added":null}])",
                          R"([{"epoch":3,"sender":1,"device":2,"commit":"A"}])",
                          R"([{"epoch":3,"sender":1,"device":2}])",
                          R"([{"epoch":3,"epoch":4,"sender":1,"device":2,"commit":"AQ=="}])"})
    EXPECT_FALSE(commit_entries_from_json(bad).has_value()) << bad;

  // White space around the object is accepted, but nothing else may follow it, and a bare number
  // does not count as a reply.
  EXPECT_EQ(parse_created_reply(" {\"id\":42} \n").value(), 42u);
  for (const char* bad : {"{\"id\":42} x", "{}", "42", ""}) EXPECT_FALSE(parse_created_reply(bad).has_value()) << bad;
}

// Alice (user 1) creates conversation 5 with Bob (user 2); Bob joins from
// the welcome.
struct Pair {
  TestDevice alice = make_device(1, 10);
  TestDevice bob = make_device(2, 20);
  const ChannelId conversation{5};

  // Plays both sides without a server: Alice commits Bob's package, merges at once, and Bob joins
  // from the welcome, so both stand at the same epoch.
  Pair() {
    const Bytes group_id = e2ee::to_bytes("orvanta-dm:1:10:1");
    auto group = create_conversation_group(alice.state.key_store, alice.state.identity, group_id);
    auto kp = mls::parse_key_package(bob.claim().key_package);
    auto own = add_members_commit(*group, {*kp});
    EXPECT_TRUE(group->merge_pending_commit().has_value());
    // Needed because from_alice encrypts by group id out of the key store, not with this group
    // object.
    EXPECT_TRUE(group->store(alice.state.key_store).has_value());
    alice.state.groups[conversation] = group_id;
    auto joined = join_conversation_group(bob.state.key_store, bob.state.identity, *own->welcome);
    EXPECT_TRUE(joined.has_value());
    bob.state.groups[conversation] = *joined;
  }
  // `author` is what the message claims, while the ciphertext names Alice as its sender. Passing
  // another author than 1 makes the two disagree.
  Message from_alice(std::uint64_t id, const std::string& text, std::uint64_t author = 1) {
    auto bytes = encrypt_application_message(alice.state.key_store, alice.state.groups.at(conversation),
                                             Bytes(text.begin(), text.end()));
    EXPECT_TRUE(bytes.has_value());
    return Message{MessageId(id), conversation, UserId(author), MessageBody{MlsCiphertext{*bytes}}, {}, 0, {}, false};
  }
};

std::string text_of(const Message& m) {
  const auto* p = std::get_if<Plaintext>(&m.body);
  return p ? p->text : std::string("<cipher>");
}

TEST(DecryptMessageBody, ProcessesOnceThenReadsTheCache) {
  Pair p;
  std::vector<Message> page = {p.from_alice(100, "hallo"),
                               Message{MessageId(101), ChannelId(9), UserId(1), MessageBody{Plaintext{"offen"}}, {},
                                       0, {}, false},
                               p.from_alice(102, std::string("a\xff" "b", 3))};
  // Copied before decrypting, because decrypt_message_body replaces the ciphertexts in `page` with
  // texts.
  const std::vector<Message> again = page;
  decrypt_message_body(p.bob.state, page);
  EXPECT_EQ(text_of(page[0]), "hallo");
  EXPECT_EQ(text_of(page[1]), "offen");
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The literals are
  // split before "b" because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(text_of(page[2]), "a\xEF\xBF\xBD" "b");
  // Saved: the texts left pending for state.db.
  EXPECT_TRUE(p.bob.state.pending.empty());

  // The keys of those messages are gone; the texts come from the store.
  std::vector<Message> second = again;
  // MLS message keys are used once, so decrypting these bytes a second time could not work; the
  // texts prove that the cache answered.
  decrypt_message_body(p.bob.state, second);
  EXPECT_EQ(text_of(second[0]), "hallo");
  EXPECT_EQ(text_of(second[2]), "a\xEF\xBF\xBD" "b");
}

TEST(DecryptMessageBody, UnreadableOrUnexpectedStaysCipherAndNoTextIsLogged) {
  Pair p;
  testing::LogLines log;
  std::vector<Message> page = {
      p.from_alice(200, "geheimer Text", 8),  // sender "1" on a message of user 8
      p.from_alice(201, "noch geheimer"),
  };
  // Changed after encrypting, so the ciphertext itself is good; it stays unread because there is
  // no group for conversation 6, and that is not logged.
  page[1].channel = ChannelId(6);  // a conversation without a group here
  Message garbage{MessageId(202), p.conversation, UserId(1), MessageBody{MlsCiphertext{Bytes{1, 2, 3}}}, {}, 0, {},
                  false};
  page.push_back(garbage);
  decrypt_message_body(p.bob.state, page);
  for (const auto& m : page) EXPECT_EQ(text_of(m), "<cipher>") << m.id.value;
  // The message did decrypt, but its sender "1" is not author 8. The log line gives sender and
  // length, 13 for "geheimer Text", and leaves out the text.
  EXPECT_EQ(log.count("Nachricht 200 unerwartet: Message { sender: \"1\", length: 13 }"), 1u);
  EXPECT_EQ(log.count("Nachricht 202 nicht lesbar: "), 1u);
  EXPECT_EQ(log.count("Nachricht 201"), 0u);
  // Both texts contain "geheim", so this one count covers messages 200 and 201.
  EXPECT_EQ(log.count("geheim"), 0u);
}

}  // namespace
}  // namespace orvanta::client
