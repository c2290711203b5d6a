// Conversation groups kept in step through a server whose replies the test
// scripts: joining from the last welcome, applying commits from the group's
// epoch with a gap ending the walk, removal, creation with each device
// claimed once, reconciliation that resolves a conflict reply, and sending,
// with the sent text kept until the server's message for it is known.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/conversations/conversation_messages.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/conversation_sync.hpp"
#include "client/conversations/tests/conversation_test_devices.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using Json = nlohmann::json;
namespace mls = e2ee::mls;
using testing::claim_json;
using testing::device_json;
using testing::make_device;
using testing::TestDevice;

// Conversation 5 is the one the fixture sets up; the tests that use 8 or 9 build their own paths.
constexpr const char* kCommits = "/api/v1/conversations/5/commits";

// The one account the server knows. Its token is the one client() sends.
Json seed() {
  return {{"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok1"}}}}}};
}

// Names Alice's device 10 as the committer, so a commit of another device has to be written out by
// hand. The epoch is the one the commit was made from: applying entry 1 takes a group from epoch 1
// to 2.
Json entry(std::uint64_t epoch, const Bytes& commit, const std::optional<Bytes>& welcome,
           std::vector<std::uint64_t> added) {
  Json e{{"epoch", epoch}, {"sender", 1}, {"device", 10}, {"commit", wire::base64_encode(commit)}};
  if (welcome) e["welcome"] = wire::base64_encode(*welcome);
  if (!added.empty()) e["added"] = added;
  return e;
}

// A commit of `device` in conversation 5, merged at once.
OwnCommit commit_by(TestDevice& device, const std::vector<TestDevice*>& adds, std::vector<mls::LeafIndex> removes = {}) {
  const Bytes& group_id = device.state.groups.at(ChannelId(5));
  // The account state maps conversations to group ids; the group itself lives in the key store. It
  // is loaded from there and has to be stored again below, or the new epoch would be lost.
  auto group = load_mls_group(device.state.key_store, group_id);
  std::vector<mls::KeyPackage> kps;
  for (TestDevice* d : adds) kps.push_back(*mls::parse_key_package(d->claim().key_package));
  // Both lists may be empty: such a commit changes no member and just moves the group on by one
  // epoch.
  auto out = group->commit(kps, removes);
  EXPECT_TRUE(out.has_value());
  // Merged without asking a server, so the device may run ahead of what the scripted commit list
  // shows. The tests use this to make gaps and competing commits.
  EXPECT_TRUE(group->merge_pending_commit().has_value());
  EXPECT_TRUE(group->store(device.state.key_store).has_value());
  OwnCommit own{*mls::serialize_message(out->commit), std::nullopt};
  if (out->welcome) own.welcome = *mls::serialize_message(*out->welcome);
  return own;
}

std::string text_of(const Message& m) {
  const auto* p = std::get_if<Plaintext>(&m.body);
  return p ? p->text : std::string("<cipher>");
}

// Starts each test with Alice (leaf 0) and Bob (leaf 1) in the group of conversation 5, both at
// epoch 1, and Carol outside it. Server replies come from scripts, so a test writes down the
// replies first, runs one call for a device, then checks the requests and the device's epoch.
class ConversationSync : public ::testing::Test {
 protected:
  ConversationSync() {
    const Bytes group_id = e2ee::to_bytes("orvanta-dm:1:10:1");
    EXPECT_TRUE(create_conversation_group(alice.state.key_store, alice.state.identity, group_id).has_value());
    // Has to come before commit_by, which looks up the group id under conversation 5.
    alice.state.groups[ChannelId(5)] = group_id;
    first = commit_by(alice, {&bob});
    bob.state.groups[ChannelId(5)] = *join_conversation_group(bob.state.key_store, bob.state.identity, *first.welcome);
  }

  // Bob and Carol use this client as well, with Alice's token and user id. That works because the
  // replies are scripted by method and path; which device acts is decided by the state passed
  // along.
  api::ApiClient client() {
    // A request the server never answers fails after a second.
    api::HttpOptions quick;
    quick.no_progress_timeout = std::chrono::seconds(1);
    auto c = api::new_api_client(server.http_url(), quick);
    c->token = "tok1";
    c->user = UserId(1);
    return *c;
  }
  // With `times` 0 the reply stays in force. A later script for the same method and path goes
  // before an earlier one, and once its `times` are used up the earlier one answers again.
  void script(const std::string& method, const std::string& path, int status, const Json& body, int times = 0) {
    Json s{{"method", method}, {"path", path}, {"status", status}, {"body", body}};
    if (times) s["times"] = times;
    server.script(s);
  }
  void list_devices(std::uint64_t user, const std::vector<const TestDevice*>& devices) {
    Json out = Json::array();
    for (const auto* d : devices) out.push_back(device_json(*d));
    script("GET", "/api/v1/members/" + std::to_string(user) + "/devices", 200, out);
  }
  // "METHOD path?query" of the requests since the last call, with bodies.
  std::vector<std::string> requests() {
    // Moves `seen` on, so a second call returns just what came in between; tests also call it to
    // throw away earlier requests. `bodies` is filled here and keeps growing, so it must be called
    // before a body is looked up.
    std::vector<std::string> out;
    for (const auto& r : server.requests(seen)) {
      std::string q = r["query"].is_string() ? r["query"].get<std::string>() : std::string();
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + (q.empty() ? "" : "?" + q));
      bodies.push_back(r["body"].get<std::string>());
      seen = r["seq"].get<std::uint64_t>();
    }
    return out;
  }
  Result<void, ConversationError> apply(TestDevice& d) {
    return testing::run_task(runtime, apply_conversation_commits(d.state, client(), ChannelId(5)));
  }
  Result<void, ConversationError> reconcile(TestDevice& d, std::vector<UserId> members) {
    Conversation c{ChannelId(5), std::move(members), std::nullopt, 0};
    return testing::run_task(runtime, reconcile_conversation_members(d.state, client(), c));
  }
  // Encrypts with the writer's group and decrypts with the reader's, without the server. The text
  // comes back if both share an epoch; "<cipher>" means the reader could not read it and nullopt
  // that the writer could not encrypt. Use a new id for each message a reader gets, since texts
  // already read are found by message id.
  std::optional<std::string> read_back(TestDevice& reader, TestDevice& writer, std::uint64_t id,
                                       const std::string& text) {
    auto bytes = encrypt_application_message(writer.state.key_store, writer.state.groups.at(ChannelId(5)),
                                             Bytes(text.begin(), text.end()));
    if (!bytes) return std::nullopt;
    std::vector<Message> one{Message{MessageId(id), ChannelId(5), writer.state.user, MessageBody{MlsCiphertext{*bytes}},
                                     {}, 0, {}, false}};
    decrypt_message_body(reader.state, one);
    return text_of(one[0]);
  }

  TaskRuntime runtime{2};
  testkit::TestServer server{{.seed = seed()}};
  std::uint64_t seen = 0;
  std::vector<std::string> bodies;
  TestDevice alice = make_device(1, 10);
  TestDevice bob = make_device(2, 20);
  TestDevice carol = make_device(3, 30);
  OwnCommit first;  // alice's commit at epoch 0 that added bob
};

TEST_F(ConversationSync, JoinsFromTheLastWelcomeForItThenAppliesNewerCommits) {
  // Entry 0 names carol but its welcome is bob's; entry 1 is the one that let
  // her in; entry 2 is newer than her group.
  OwnCommit adds_carol = commit_by(alice, {&carol});
  // Leaf 1 is Bob's. This takes Alice from epoch 2 to 3.
  OwnCommit removes_bob = commit_by(alice, {}, {1});
  script("GET", kCommits, 200,
         Json::array({entry(0, first.commit, first.welcome, {20, 30}), entry(1, adds_carol.commit, adds_carol.welcome, {30}),
                      entry(2, removes_bob.commit, std::nullopt, {})}));
  // Carol has no group, so the list is asked for from 0. The welcome of entry 1 puts her at epoch
  // 2, and entry 2, made from that epoch, brings her to 3.
  auto applied = apply(carol);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/v1/conversations/5/commits?from=0"});
  EXPECT_EQ(carol.epoch(ChannelId(5)), 3u);
  EXPECT_EQ(read_back(carol, alice, 1, "nach dem Beitritt"), "nach dem Beitritt");
  // Read back from the store, because a group known in memory alone would be gone at the next
  // start.
  auto stored = load_account_state(carol.state.store);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->groups.count(ChannelId(5)), 1u);

  // Nothing for a device that no entry adds; a welcome that is a commit fails.
  TestDevice dave = make_device(4, 40);
  // The list from above still answers. It names no device 40, and that is no error: there is just
  // nothing to join yet.
  EXPECT_TRUE(apply(dave).has_value());
  EXPECT_TRUE(dave.state.groups.empty());
  script("GET", kCommits, 200, Json::array({entry(0, first.commit, first.commit, {40})}));
  auto wrong = apply(dave);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "Verschlüsselung: unerwartete MLS-Nachricht: Welcome erwartet");
}

TEST_F(ConversationSync, KnownGroupSkipsOlderEntriesAndAGapEndsTheWalkAfterSaving) {
  testing::LogLines log;
  // Made from epoch 1, where Bob still stands.
  OwnCommit e1 = commit_by(alice, {&carol});
  commit_by(alice, {});  // epoch 2: a commit the server lost
  // Made from epoch 3, which Bob cannot reach without the lost commit before it.
  OwnCommit e3 = commit_by(alice, {});
  // Listed out of order. Bob at epoch 1 applies entry 1 and reaches 2, passes over entry 0 as
  // older, and stops at entry 3 because he would need entry 2.
  script("GET", kCommits, 200,
         Json::array({entry(1, e1.commit, e1.welcome, {30}), entry(0, first.commit, first.welcome, {20}),
                      entry(3, e3.commit, std::nullopt, {})}));
  auto applied = apply(bob);
  // A gap is logged and does not fail the call, and the commit applied before it counts: Bob stays
  // at epoch 2.
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/v1/conversations/5/commits?from=1"});
  EXPECT_EQ(bob.epoch(ChannelId(5)), 2u);
  EXPECT_EQ(log.count("Unterhaltung 5: Commit für Epoche 2 fehlt"), 1u);

  // A commit that cannot be processed fails the call.
  script("GET", kCommits, 200, Json::array({entry(2, e1.commit, std::nullopt, {})}));
  // The commit was made from epoch 1 but is listed under 2, Bob's current epoch. It is therefore
  // not skipped as old, and the group itself rejects it.
  EXPECT_EQ(apply(bob).error().kind(), ConversationError::Kind::Encryption);
}

TEST_F(ConversationSync, RemovedDeviceForgetsTheConversationAndLooksForAWelcomeNext) {
  OwnCommit removes_bob = commit_by(alice, {}, {1});
  script("GET", kCommits, 200, Json::array({entry(1, removes_bob.commit, std::nullopt, {})}));
  ASSERT_TRUE(apply(bob).has_value());
  EXPECT_TRUE(bob.state.groups.empty());
  EXPECT_EQ(read_back(bob, alice, 1, "nicht mehr für Bob"), "<cipher>");
  // Drops the request made while Bob still had the group, so that the next check sees the new one
  // alone.
  requests();
  // The same list answers again. Without a group Bob asks from 0, finds no entry that adds device
  // 20, and ends without an error.
  ASSERT_TRUE(apply(bob).has_value());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/v1/conversations/5/commits?from=0"});
}

TEST_F(ConversationSync, ConcurrentReconciliationResolvesThroughTheConflictReply) {
  list_devices(1, {&alice});
  list_devices(2, {&bob});
  list_devices(3, {&carol});
  // Good for one claim, so Bob's round below needs a package of its own.
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(carol.claim())}), 1);
  script("POST", kCommits, 204, nullptr, 1);
  const std::vector<UserId> members{UserId(1), UserId(2), UserId(3)};
  auto by_alice = reconcile(alice, members);
  ASSERT_TRUE(by_alice.has_value()) << by_alice.error().text();
  // Alice merges her commit after the 204, going from epoch 1 to 2.
  EXPECT_EQ(alice.epoch(ChannelId(5)), 2u);
  auto seen_by_alice = requests();
  ASSERT_EQ(std::count(seen_by_alice.begin(), seen_by_alice.end(), "POST /api/v1/conversations/5/commits"), 1);
  // Of the bodies sent here, commit uploads are the ones with an "epoch" field; the last match
  // wins.
  Json upload;
  for (const auto& b : bodies)
    if (b.find("\"epoch\"") != std::string::npos) upload = Json::parse(b);
  EXPECT_EQ(upload["device"], 10);
  // The epoch the commit was made from, not the one it leads to.
  EXPECT_EQ(upload["epoch"], 1);
  EXPECT_EQ(upload["added"], Json::array({30}));

  // Bob worked from the same epoch: the server refuses his commit.
  Json accepted = upload;
  // An upload has the fields of a list entry except the sender, which the server would add.
  accepted["sender"] = 1;
  script("GET", kCommits, 200, Json::array({accepted}));
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(carol.claim())}), 1);
  script("POST", kCommits, 409, Json{{"code", "conflict"}, {"message", "Epoche veraltet"}}, 1);
  // Bob commits from epoch 1, gets the 409, drops his commit and asks for the list from 1. Alice's
  // commit takes him to epoch 2, and the next round finds Carol already in the group, so there is
  // neither a second upload nor a second claim.
  auto by_bob = reconcile(bob, members);
  ASSERT_TRUE(by_bob.has_value()) << by_bob.error().text();
  auto seen_by_bob = requests();
  EXPECT_EQ(std::count(seen_by_bob.begin(), seen_by_bob.end(), "POST /api/v1/conversations/5/commits"), 1);
  EXPECT_EQ(std::count(seen_by_bob.begin(), seen_by_bob.end(), "GET /api/v1/conversations/5/commits?from=1"), 1);
  EXPECT_EQ(bob.epoch(ChannelId(5)), 2u);

  // Carol joins from the accepted welcome; all three read each other.
  ASSERT_TRUE(apply(carol).has_value());
  EXPECT_EQ(read_back(bob, alice, 1, "an alle"), "an alle");
  EXPECT_EQ(read_back(carol, bob, 2, "von Bob"), "von Bob");
  EXPECT_EQ(read_back(alice, carol, 3, "von Carol"), "von Carol");
}

// An upload whose reply never comes: the server may or may not have taken
// the commit, and only its list of commits tells.
TEST_F(ConversationSync, ACommitWithoutReplyIsSettledByTheServersListOfCommits) {
  const std::vector<UserId> members{UserId(1), UserId(2), UserId(3)};
  // Puts the server and the test's own record of requests back to the start, so that the search
  // for the last upload cannot find one of an earlier part. The parts below script over these
  // defaults where they need other devices.
  auto prepare = [&] {
    server.reset();
    seen = 0;
    bodies.clear();
    list_devices(1, {&alice});
    list_devices(2, {&bob});
    list_devices(3, {&carol});
    script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(carol.claim())}));
  };
  // Turns this device's last upload into the entry the server would list for it. The call to
  // requests() is there to fill `bodies`.
  auto uploaded_entry = [&] {
    requests();
    Json upload;
    for (const auto& b : bodies)
      if (b.find("\"epoch\"") != std::string::npos) upload = Json::parse(b);
    upload["sender"] = 1;
    return upload;
  };

  // Taken: the commit stays pending (on disk too) while nobody can tell, and
  // the next send settles it from the list, where it is this device's.
  prepare();
  // The request arrives but gets no reply, so the client gives up when its timeout of one second
  // runs out.
  Json lost{{"method", "POST"}, {"path", kCommits}, {"status", 204}, {"no_answer", true}};
  server.script(lost);
  // Asking for the list fails too, so the outcome stays open: the call returns the client error,
  // and Alice may neither merge nor drop her commit.
  script("GET", kCommits, 503, Json{{"code", "unavailable"}, {"message", "später"}}, 1);
  auto unsettled = reconcile(alice, members);
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_EQ(unsettled.error().kind(), ConversationError::Kind::Client);
  EXPECT_EQ(alice.epoch(ChannelId(5)), 1u);
  {
    // Builds a key store from the saved blob, as a new start would. The pending commit has to be
    // in it: if the server took the commit, Alice can follow the others by merging just that one.
    auto stored = load_account_state(alice.state.store);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto blob = decode_device_blob((*stored)->mls);
    ASSERT_TRUE(blob.has_value());
    mls::KeyStore on_disk;
    on_disk.replace_all(blob->entries);
    auto group = load_mls_group(on_disk, alice.state.groups.at(ChannelId(5)));
    ASSERT_TRUE(group.has_value());
    EXPECT_TRUE(group->has_pending_commit());
  }
  Json taken = uploaded_entry();
  script("GET", kCommits, 200, Json::array({taken}));
  script("POST", "/api/v1/channels/5/messages", 201, Json{{"id", 901}});
  // Before it encrypts, sending settles the pending commit: the entry for epoch 1 is from device
  // 10 itself, so it is merged and the message goes out at epoch 2, where Bob and Carol can read
  // it.
  auto sent = testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(5), "wieder da"));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(alice.epoch(ChannelId(5)), 2u);
  ASSERT_TRUE(apply(bob).has_value());
  ASSERT_TRUE(apply(carol).has_value());
  EXPECT_EQ(read_back(bob, alice, 1, "an beide"), "an beide");
  EXPECT_EQ(read_back(carol, alice, 2, "auch an Carol"), "auch an Carol");

  // Another device's commit in its place: that one is applied instead, and
  // the next attempt commits on top of it.
  TestDevice dave = make_device(3, 31);
  prepare();
  // Dave is a second device of user 3, so there is again somebody to add.
  list_devices(3, {&carol, &dave});
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(dave.claim())}));
  // Bob is first with the commit made from epoch 2, the epoch Alice will commit from as well.
  OwnCommit by_bob = commit_by(bob, {});
  // Written by hand because entry() names Alice's device; sender 2 and device 20 tell Alice that
  // this commit is not hers.
  script("GET", kCommits, 200,
         Json::array({Json{{"epoch", 2}, {"sender", 2}, {"device", 20}, {"commit", wire::base64_encode(by_bob.commit)}}}),
         1);
  // The order matters: `lost`, scripted last and good for one request, answers the first upload,
  // and this 204 the second.
  script("POST", kCommits, 204, nullptr);
  lost["times"] = 1;
  server.script(lost);
  auto replaced = reconcile(alice, members);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  // Alice started at 2, Bob's commit took her to 3, and her own commit on top of it to 4.
  EXPECT_EQ(alice.epoch(ChannelId(5)), 4u);
  Json on_top = uploaded_entry();
  EXPECT_EQ(on_top["epoch"], 3);
  script("GET", kCommits, 200, Json::array({on_top}));
  // Bob merged his own commit when he made it, so he stands at epoch 3 and the one entry is
  // enough.
  ASSERT_TRUE(apply(bob).has_value());
  EXPECT_EQ(read_back(bob, alice, 3, "nach Bobs Commit"), "nach Bobs Commit");

  // Not taken: dropped, and the next attempt uploads a new one.
  TestDevice erin = make_device(2, 21);
  prepare();
  list_devices(3, {&carol, &dave});
  list_devices(2, {&bob, &erin});
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(erin.claim())}));
  // An empty list means that the server has no commit from this epoch on, so the upload did not
  // arrive.
  script("GET", kCommits, 200, Json::array());
  script("POST", kCommits, 204, nullptr);
  server.script(lost);
  auto retried = reconcile(alice, members);
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  auto seen_by_alice = requests();
  // The unanswered upload and the new one. Just one of them counts, so the epoch goes from 4 to 5.
  EXPECT_EQ(std::count(seen_by_alice.begin(), seen_by_alice.end(), "POST /api/v1/conversations/5/commits"), 2);
  EXPECT_EQ(alice.epoch(ChannelId(5)), 5u);
}

TEST_F(ConversationSync, EveryUploadRefusedEndsAfterSixAttemptsWithNothingPending) {
  list_devices(1, {&alice});
  list_devices(2, {&bob});
  list_devices(3, {&carol});
  Json claims = Json::array({claim_json(carol.claim())});
  // The same package may be handed out for each attempt, since no commit that adds it is ever
  // merged.
  script("POST", "/api/v1/key-packages/claim", 200, claims);
  script("POST", kCommits, 409, Json{{"code", "conflict"}, {"message", "Epoche veraltet"}});
  script("GET", kCommits, 200, Json::array());
  // Running out of attempts is not an error to the caller; the group is left as it was.
  ASSERT_TRUE(reconcile(bob, {UserId(1), UserId(2), UserId(3)}).has_value());
  auto seen_by_bob = requests();
  EXPECT_EQ(std::count(seen_by_bob.begin(), seen_by_bob.end(), "POST /api/v1/conversations/5/commits"),
            kReconcileAttempts);
  // Each refused commit is dropped. One left pending or merged would part Bob from Alice, who is
  // at epoch 1 and still reads him below.
  EXPECT_EQ(bob.epoch(ChannelId(5)), 1u);
  EXPECT_EQ(read_back(alice, bob, 1, "noch da"), "noch da");

  // Another refusal ends the call with the server's error.
  script("POST", kCommits, 403, Json{{"code", "forbidden"}, {"message", "nein"}});
  // A 403 is not retried as a conflict is: the call ends with the client error. The commit is
  // dropped here too, so Bob can still write at epoch 1.
  auto refused = reconcile(bob, {UserId(1), UserId(2), UserId(3)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ConversationError::Kind::Client);
  EXPECT_EQ(read_back(alice, bob, 2, "immer noch"), "immer noch");
}

TEST_F(ConversationSync, ForeignPackageIsNotAddedAndFormerMembersGoFirstWithoutWelcome) {
  testing::LogLines log;
  TestDevice mallory = make_device(9, 90);
  list_devices(1, {&alice});
  list_devices(2, {&bob});
  list_devices(3, {&carol});
  // Mallory's package under Carol's user and device number. The numbers fit what was asked for,
  // but the key and identity inside the package do not.
  script("POST", "/api/v1/key-packages/claim", 200,
         Json::array({Json{{"user", 3}, {"device", 30}, {"key_package", wire::base64_encode(mallory.claim().key_package)}}}));
  // With the one package refused and nobody to remove, there is nothing to commit; the call
  // succeeds without an upload.
  ASSERT_TRUE(reconcile(alice, {UserId(1), UserId(2), UserId(3)}).has_value());
  auto seen_by_alice = requests();
  EXPECT_EQ(std::count(seen_by_alice.begin(), seen_by_alice.end(), "POST /api/v1/conversations/5/commits"), 0);
  EXPECT_EQ(log.count("Unterhaltung 5: Schlüsselpaket für Gerät 30 passt nicht zum Gerät, nicht hinzugefügt"), 1u);

  // Bob is no longer a member: his leaf goes in a commit of its own.
  script("POST", kCommits, 204, nullptr);
  // User 2 is no longer in the list, so leaf 1 goes. A commit that adds nobody has no welcome and
  // no `added`.
  ASSERT_TRUE(reconcile(alice, {UserId(1)}).has_value());
  requests();
  Json upload;
  for (const auto& b : bodies)
    if (b.find("\"epoch\"") != std::string::npos) upload = Json::parse(b);
  // Still 1, because the refused package above led to no commit.
  EXPECT_EQ(upload["epoch"], 1);
  EXPECT_FALSE(upload.contains("welcome"));
  EXPECT_FALSE(upload.contains("added"));
  // Hands Bob the very bytes Alice uploaded; applying his own removal makes him forget the group.
  script("GET", kCommits, 200, Json::array({entry(1, wire::base64_decode(upload["commit"].get<std::string>()).value(),
                                                   std::nullopt, {})}));
  ASSERT_TRUE(apply(bob).has_value());
  EXPECT_TRUE(bob.state.groups.empty());
}

TEST_F(ConversationSync, CreationClaimsEachDeviceOnceAndNothingIsKeptWithoutTheServer) {
  TestDevice me = make_device(1, 12);
  TestDevice alice2 = make_device(1, 11);
  // Device 11 is listed under user 1 and again under user 2, and must still be claimed and added
  // once.
  list_devices(1, {&me, &alice2});
  list_devices(2, {&bob, &alice2});
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(alice2.claim()), claim_json(bob.claim())}));
  script("POST", "/api/v1/conversations", 201, Json{{"id", 8}});
  // User 2 is given twice, so the devices of that user are asked for twice, but device 20 is
  // claimed once. The own device 12 is left out of the claim.
  auto created = testing::run_task(runtime, create_conversation(me.state, client(), {UserId(2), UserId(2)}, "Team"));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(created->value, 8u);
  auto seen_create = requests();
  EXPECT_EQ(seen_create, (std::vector<std::string>{"GET /api/v1/members/1/devices", "GET /api/v1/members/2/devices",
                                                   "GET /api/v1/members/2/devices", "POST /api/v1/key-packages/claim",
                                                   "POST /api/v1/conversations"}));
  // `bodies` runs in step with the requests: 0 to 2 are the device lists, 3 the claim and 4 the
  // creation.
  EXPECT_EQ(Json::parse(bodies[3]), (Json{{"devices", {11, 20}}}));
  Json body = Json::parse(bodies[4]);
  // The members go out as the caller gave them, duplicate included.
  EXPECT_EQ(body["members"], Json::array({2, 2}));
  EXPECT_EQ(body["title"], "Team");
  EXPECT_EQ(body["device"], 12);
  EXPECT_EQ(body["added"], Json::array({11, 20}));
  EXPECT_TRUE(body.contains("commit") && body.contains("welcome"));
  EXPECT_EQ(me.state.groups.count(ChannelId(8)), 1u);

  // A success status without a body gives no conversation id, so the call fails and no second
  // group is filed.
  script("POST", "/api/v1/conversations", 204, nullptr);
  auto empty = testing::run_task(runtime, create_conversation(me.state, client(), {}, std::nullopt));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "unerwartete Antwort vom Server: leere Antwort");
  EXPECT_EQ(me.state.groups.size(), 1u);
}

// A creation whose reply never came: the server may have created the
// conversation, and the creator learns it only from the server's list.
TEST_F(ConversationSync, ACreationWithoutReplyIsFoundAgainByItsCreatingCommit) {
  TestDevice me = make_device(1, 12);
  list_devices(1, {&me});
  list_devices(2, {&bob});
  script("POST", "/api/v1/key-packages/claim", 200, Json::array({claim_json(bob.claim())}));
  server.script(Json{{"method", "POST"}, {"path", "/api/v1/conversations"}, {"no_answer", true}});
  auto created = testing::run_task(runtime, create_conversation(me.state, client(), {UserId(2)}, std::nullopt));
  ASSERT_FALSE(created.has_value());
  // Without a reply there is no conversation id to file the group under, though the group itself
  // is in the key store.
  EXPECT_TRUE(me.state.groups.empty());
  requests();
  Json body = Json::parse(bodies.back());
  // The creation body turned into the list's first entry; epoch 0 because this commit is the
  // group's first.
  Json creating{{"epoch", 0}, {"sender", 1}, {"device", 12}, {"commit", body["commit"]}, {"welcome", body["welcome"]},
                {"added", body["added"]}};

  // Lists the creating commit under the given conversation as the work of the given device, and
  // tells whether the group was then filed under that conversation. The call has to succeed either
  // way: a commit that is not this device's is no error.
  auto find_in = [&](std::uint64_t conversation, std::uint64_t device) {
    Json listed = creating;
    listed["device"] = device;
    script("GET", "/api/v1/conversations/" + std::to_string(conversation) + "/commits", 200, Json::array({listed}));
    auto applied = testing::run_task(runtime, apply_conversation_commits(me.state, client(), ChannelId(conversation)));
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
    return me.state.groups.count(ChannelId(conversation)) == 1;
  };

  // The group was on disk before the request: a restart loses nothing.
  {
    auto stored = load_account_state(me.state.store);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto blob = decode_device_blob((*stored)->mls);
    ASSERT_TRUE(blob.has_value());
    // Replaces what is in memory with what was saved, so the checks below cannot lean on anything
    // left over from the creation.
    me.state.key_store.replace_all(blob->entries);
  }
  // Another device's creating commit is not this device's group.
  EXPECT_FALSE(find_in(8, 11));
  // The entry now names this device, so the group kept in the key store is recognised by its
  // commit and filed under conversation 8.
  ASSERT_TRUE(find_in(8, 12));
  auto saved = load_account_state(me.state.store);
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->groups.count(ChannelId(8)), 1u);
  // The same commit listed for another conversation does not bring the
  // group in twice.
  EXPECT_FALSE(find_in(9, 12));

  // Bob joins from the creation's welcome and reads the creator.
  script("GET", "/api/v1/conversations/8/commits", 200, Json::array({creating}));
  ASSERT_TRUE(testing::run_task(runtime, apply_conversation_commits(bob.state, client(), ChannelId(8))).has_value());
  ASSERT_EQ(bob.state.groups.count(ChannelId(8)), 1u);
  // Done by hand because read_back works on conversation 5.
  auto bytes =
      encrypt_application_message(me.state.key_store, me.state.groups.at(ChannelId(8)), e2ee::to_bytes("gefunden"));
  ASSERT_TRUE(bytes.has_value());
  std::vector<Message> one{
      Message{MessageId(1), ChannelId(8), UserId(1), MessageBody{MlsCiphertext{*bytes}}, {}, 0, {}, false}};
  decrypt_message_body(bob.state, one);
  EXPECT_EQ(text_of(one[0]), "gefunden");
}

TEST_F(ConversationSync, SendingPostsOnlyCiphertextAndKeepsTheText) {
  script("POST", "/api/v1/channels/5/messages", 201, Json{{"id", 900}});
  auto sent = testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(5), "vertraulich"));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  // No list of commits is fetched first, since Alice has no commit pending.
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/v1/channels/5/messages"});
  Json body = Json::parse(bodies.back());
  // Exactly two fields, an empty content and the ciphertext; the text must not appear anywhere in
  // the raw body.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["content"], "");
  EXPECT_EQ(bodies.back().find("vertraulich"), std::string::npos);
  // An MLS sender cannot decrypt its own message, so the text has to be kept under the id from the
  // reply, or Alice could not read what she wrote.
  EXPECT_EQ(load_plaintext(alice.state.store, MessageId(900)).value(), "vertraulich");

  std::vector<Message> at_bob{Message{MessageId(900), ChannelId(5), UserId(1),
                                      MessageBody{MlsCiphertext{wire::base64_decode(body["ciphertext"].get<std::string>()).value()}},
                                      {}, 0, {}, false}};
  decrypt_message_body(bob.state, at_bob);
  EXPECT_EQ(text_of(at_bob[0]), "vertraulich");

  // There is no group for conversation 6, so sending ends before any request goes out.
  auto not_member = testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(6), "x"));
  ASSERT_FALSE(not_member.has_value());
  EXPECT_EQ(not_member.error().kind(), ConversationError::Kind::NotMember);
  EXPECT_TRUE(requests().empty());
}

// The outcome of a post decides what happens to the stored text: an answer
// with an id files it under that id, a refusal drops it, a post whose answer
// is lost (here: cut to something that is no reply) keeps it until the
// message turns up in an event or the history.
TEST_F(ConversationSync, SentTextWaitsUntilItsMessageIsFoundOrKnownToBeLost) {
  struct Case {
    const char* name;
    Json reply;           // the script of the post
    std::size_t waiting;  // outgoing texts afterwards, in memory and on disk
  };
  const Case cases[] = {
      {"answered", {{"status", 201}, {"body", {{"id", 900}}}}, 0},
      {"refused", {{"status", 403}, {"body", {{"code", "forbidden"}, {"message", "nein"}}}}, 0},
      {"answer lost", {{"status", 201}, {"body", "{\"id\":"}}, 1},
  };
  // The case name is also the text that is sent, so the texts found below tell which post they
  // came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    seen = 0;
    Json script_of = c.reply;
    script_of["method"] = "POST";
    script_of["path"] = "/api/v1/channels/5/messages";
    server.script(script_of);
    (void)testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(5), c.name));
    // Memory and disk are both checked: a text waiting in memory alone would be lost at a restart,
    // and one left on disk would come back.
    EXPECT_EQ(alice.state.outgoing.size(), c.waiting);
    EXPECT_EQ(load_outgoing(alice.state.store).value().size(), c.waiting);
  }
  EXPECT_EQ(load_plaintext(alice.state.store, MessageId(900)).value(), "answered");

  // The message the server took without answering comes back as an event:
  // its text is found by its bytes. A second such message whose post never
  // reached the server is not in the history and is dropped.
  requests();
  // The case with the lost answer was posted last, so the last body is its ciphertext.
  const Bytes posted = wire::base64_decode(Json::parse(bodies.back())["ciphertext"].get<std::string>()).value();
  std::vector<Message> event{
      Message{MessageId(901), ChannelId(5), UserId(1), MessageBody{MlsCiphertext{posted}}, {}, 0, {}, false}};
  // Alice cannot decrypt her own ciphertext; it equals the bytes kept with the outgoing text,
  // which is then moved to message 901.
  decrypt_message_body(alice.state, event);
  EXPECT_EQ(text_of(event[0]), "answer lost");
  EXPECT_TRUE(alice.state.outgoing.empty());
  EXPECT_EQ(load_plaintext(alice.state.store, MessageId(901)).value(), "answer lost");

  server.reset();
  seen = 0;
  server.script({{"method", "POST"}, {"path", "/api/v1/channels/5/messages"}, {"status", 201}, {"body", "{\"id\":"}});
  (void)testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(5), "nie angekommen"));
  (void)testing::run_task(runtime, send_conversation_message(alice.state, client(), ChannelId(5), "angekommen"));
  ASSERT_EQ(alice.state.outgoing.size(), 2u);
  requests();
  // The ciphertext of the second post, "angekommen"; the history below contains it and not the
  // first one.
  const std::string arrived = Json::parse(bodies.back())["ciphertext"];
  const Json page = Json::array(
      {{{"id", 903}, {"channel", 5}, {"author", 1}, {"body", {{"kind", "mls_ciphertext"}, {"data", arrived}}},
        {"timestamp_ms", 1}},
       {{"id", 902}, {"channel", 5}, {"author", 2}, {"body", {{"kind", "plaintext"}, {"data", "von bob"}}},
        {"timestamp_ms", 1}}});
  // Waits for the matching to finish, so the checks after it see its result.
  auto match = [&] {
    boost::asio::co_spawn(runtime.executor(), match_outgoing(alice.state, client()), boost::asio::use_future).get();
  };
  // While the history cannot be read, both wait.
  script("GET", "/api/v1/channels/5/messages", 500, Json{{"code", "internal"}, {"message", "später"}}, 1);
  match();
  // A history that cannot be read does not show that a message is lost, so neither text may be
  // dropped.
  EXPECT_EQ(alice.state.outgoing.size(), 2u);
  script("GET", "/api/v1/channels/5/messages", 200, page);
  // "angekommen" is found as message 903 and filed under that id. "nie angekommen" is not in the
  // page, so it counts as lost and is removed from memory and disk.
  match();
  EXPECT_TRUE(alice.state.outgoing.empty());
  EXPECT_TRUE(load_outgoing(alice.state.store).value().empty());
  EXPECT_EQ(load_plaintext(alice.state.store, MessageId(903)).value(), "angekommen");
  auto asked = requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "GET /api/v1/channels/5/messages?limit=50");
}

}  // namespace
}  // namespace orvanta::client
