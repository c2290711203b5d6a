// A server started again on its state file knows what the first one knew:
// tokens, messages, devices with their unclaimed key packages, and
// conversations with their commits; new ids go on after the old ones.
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/testserver/tests/raw_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

using namespace orvanta::testkit::raw;
using orvanta::testkit::TestServer;

// A null body, the default, is sent as no body at all; otherwise it would go out as the text
// "null".
Answer api(TestServer& server, http::verb method, const std::string& path, const std::string& token,
           const Json& body = nullptr) {
  return call(server.port(), method, "/api/v1" + path, body.is_null() ? std::string() : body.dump(), token);
}

TEST(TestServerStateFile, ARestartedServerGoesOnWhereItStopped) {
  // The process id keeps test processes running at the same time from sharing one state file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("orvanta-testserver-state-" + std::to_string(getpid()) + ".json");
  // Process ids get reused, so a file from an earlier run could still be here and would be handed
  // to the first server.
  std::filesystem::remove(file);
  const Json seed{{"users",
                   {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"a"}}},
                    {{"id", 2}, {"username", "bob"}, {"password", "pw"}, {"tokens", {"b"}}}}},
                  {"snapshot", {{"name", "T"}}}};
  // Kept outside the block because the ids are compared with what the second server returns.
  uint64_t conversation = 0, message = 0, bob_device = 0;
  {
    // The block ends this server's lifetime before the second one is built on the same file.
    TestServer first({.seed = seed, .extra_args = {"--state", file.string()}});
    uint64_t alice_device = Json::parse(api(first, http::verb::post, "/devices", "a",
                                            {{"signature_key", "QQ=="}, {"key_packages", {"S1Ax"}}})
                                            .body)["id"];
    // Three packages make the claim order visible: the claim below takes the first, S1Ay, which
    // leaves 3 - 1 = 2, and S1Az is next after the restart.
    bob_device = Json::parse(api(first, http::verb::post, "/devices", "b",
                                 {{"signature_key", "Qg=="}, {"key_packages", {"S1Ay", "S1Az", "S1A0"}}})
                                 .body)["id"];
    ASSERT_EQ(api(first, http::verb::post, "/key-packages/claim", "a", {{"devices", {bob_device}}}).status, 200u);
    // The members list names only bob; the creator is added by the server, which is why the
    // restored conversation lists 1 and 2. The commit sent along is the one that brings the epoch
    // to 1.
    auto created = api(first, http::verb::post, "/conversations", "a",
                       {{"members", {2}}, {"title", "Runde"}, {"device", alice_device}, {"commit", "Q0M="},
                        {"welcome", "V0I="}, {"added", {bob_device}}});
    ASSERT_EQ(created.status, 201u);
    conversation = Json::parse(created.body)["id"];
    auto posted = api(first, http::verb::post, "/channels/" + std::to_string(conversation) + "/messages", "b",
                      {{"content", ""}, {"ciphertext", "TUxT"}});
    ASSERT_EQ(posted.status, 201u);
    message = Json::parse(posted.body)["id"];
  }
  // No seed this time: everything comes from the file.
  TestServer second({.extra_args = {"--state", file.string()}});
  const std::string conv = std::to_string(conversation);
  Json commits = Json::parse(api(second, http::verb::get, "/conversations/" + conv + "/commits", "b").body);
  // Asserted, not expected, because the next lines index element 0.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["welcome"], "V0I=");
  EXPECT_EQ(commits[0]["added"], Json::array({bob_device}));
  // Compares the whole object, so a lost, changed or additional field fails as well.
  EXPECT_EQ(Json::parse(api(second, http::verb::get, "/conversations", "b").body)[0],
            (Json{{"id", conversation}, {"members", {1, 2}}, {"title", "Runde"}, {"epoch", 1}}));
  Json devices = Json::parse(api(second, http::verb::get, "/devices", "b").body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["key_packages"], 2);  // the claimed one stays claimed
  // Shows that the order of the remaining packages was kept, not just their number.
  EXPECT_EQ(Json::parse(api(second, http::verb::post, "/key-packages/claim", "a", {{"devices", {bob_device}}}).body)[0]
                ["key_package"],
            "S1Az");
  Json history = Json::parse(api(second, http::verb::get, "/channels/" + conv + "/messages", "a").body);
  ASSERT_EQ(history.size(), 1u);
  // Bob posted this with a "ciphertext" field; alice reads it back as a body with a kind and its
  // data.
  EXPECT_EQ(history[0]["body"], (Json{{"kind", "mls_ciphertext"}, {"data", "TUxT"}}));
  // A token nobody was given is still refused, so the successful calls above show that the real
  // tokens were restored.
  EXPECT_EQ(api(second, http::verb::get, "/channels/" + conv + "/messages", "x").status, 401u);

  // Ids handed out before are never handed out again: a client keeps
  // decrypted texts under message ids.
  auto again = api(second, http::verb::post, "/channels/" + conv + "/messages", "a", {{"content", ""}, {"ciphertext", "TUxT"}});
  EXPECT_GT(Json::parse(again.body)["id"].get<uint64_t>(), message);
  // Bob creates this one with no other members. Json::array() is needed because empty braces would
  // become null.
  auto other = api(second, http::verb::post, "/conversations", "b", {{"members", Json::array()}, {"device", bob_device}});
  EXPECT_GT(Json::parse(other.body)["id"].get<uint64_t>(), conversation);
  Gateway alice(second.port(), "a");
  EXPECT_EQ(alice.ready["snapshot"]["name"], "T");
  // Two conversations exist by now, but alice belongs only to the restored one, so her snapshot
  // must show one.
  EXPECT_EQ(alice.ready["snapshot"]["conversations"].size(), 1u);
  std::filesystem::remove(file);
}

}  // namespace
