/*
 * Calls the join and invite commands by name through the command table, against a scripted local
 * server. A reply is checked as text, "ok:" or "err:" followed by JSON, and the requests the
 * server received are checked through sent(), which hands out only those since the last look. The
 * server's base URL ends in /team: scripted paths leave that prefix out, recorded requests show
 * it.
 */
#include "client/join/invite_commands.hpp"
#include "client/join/join_commands.hpp"
#include "client/join/pending.hpp"
#include "client/messages/tests/command_fixture.hpp"

namespace orvanta::client {
namespace {

const char* kInvite = R"({"id":3,"prefix":"ABCD","creator":1,"created_ms":10,"uses":0})";

// The expiry is written even when unset, as null, whereas max_uses and role are left out
// altogether.
TEST(InviteCreateBody, LimitsOnlyWhenGiven) {
  EXPECT_EQ(invite_create_body(std::nullopt, std::nullopt, std::nullopt), R"({"expires_in_ms":null})");
  EXPECT_EQ(invite_create_body(3600000, 5, std::nullopt), R"({"expires_in_ms":3600000,"max_uses":5})");
  EXPECT_EQ(invite_create_body(std::nullopt, std::nullopt, RoleId(7)), R"({"expires_in_ms":null,"role":7})");
}

class JoinCommands : public testing::CommandFixture {
 protected:
  // Commands must be registered before call() can find them. The tests address the connection made
  // here as instance 1.
  JoinCommands() {
    register_join_take(*table);
    register_join_commands(*table);
    register_invite_commands(*table);
    connect(server.http_url());
  }
};

TEST_F(JoinCommands, CreateSendsBodyAndBuildsBothLinksFromTheServerCode) {
  // The additional member "x" checks that an unknown key in the reply does no harm.
  server.script({{"method", "POST"}, {"path", "/api/v1/invites"}, {"status", 201},
                 {"body", std::string(R"({"code":"ABCD-EFGH-JK","x":1,"invite":)") + kInvite + "}"}});
  auto answer = call("invites_create", {{"instance", 1}, {"expiresInMs", 3600000}, {"maxUses", 5}});
  const std::string base = server.http_url();
  const std::string site = base.substr(7, base.find('/', 7) - 7);
  EXPECT_EQ(answer.substr(0, 14), "ok:{\"invite\":{");
  EXPECT_NE(answer.find(R"("code":"ABCD-EFGH-JK","client_link":"orvanta://join/)" + site + R"(/ABCD-EFGH-JK","browser_link":")" +
                        base + R"(/invite/ABCD-EFGH-JK"})"),
            std::string::npos)
      << answer;
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /team/api/v1/invites {"expires_in_ms":3600000,"max_uses":5})"});
  // Only the request matters here, so the reply is ignored. That sent() then holds a single entry
  // relies on the check above having emptied it.
  call("invites_create", {{"instance", 1}, {"role", 7}});
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /team/api/v1/invites {"expires_in_ms":null,"role":7})"});
}

TEST_F(JoinCommands, InviteReplyFailures) {
  server.script({{"method", "POST"}, {"path", "/api/v1/invites"}, {"status", 201},
                 {"body", std::string(R"({"invite":)") + kInvite + "}"}});
  // The scripted reply lacks "code", and a reply that cannot be read is reported as "unreachable".
  // rfind with position 0 is a prefix test, which leaves the detail text open.
  EXPECT_EQ(call("invites_create", {{"instance", 1}}).rfind(R"(err:{"code":"unreachable")", 0), 0u);
  server.script({{"method", "GET"}, {"path", "/api/v1/invites"}, {"status", 204}});
  EXPECT_EQ(call("invites_list", {{"instance", 1}}), R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})");
  // Clears the earlier requests so that the empty check below speaks for instance 9 alone: an
  // unknown instance is refused before anything is sent.
  server.clear_requests();
  EXPECT_EQ(call("invites_list", {{"instance", 9}}), R"(err:{"code":"not_connected","detail":null})");
  EXPECT_TRUE(sent().empty());
}

TEST_F(JoinCommands, ListAndRevoke) {
  server.script({{"method", "GET"}, {"path", "/api/v1/invites"}, {"status", 200}, {"body", std::string("[") + kInvite + "]"}});
  // An empty 204 is a good answer to a revoke, although the same status fails the list above,
  // which needs a body.
  server.script({{"method", "DELETE"}, {"path", "/api/v1/invites/42"}, {"status", 204}});
  EXPECT_EQ(call("invites_list", {{"instance", 1}}).rfind("ok:[{\"id\":3,", 0), 0u);
  EXPECT_EQ(call("invites_revoke", {{"instance", 1}, {"invite", 42}}), "ok:null");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /team/api/v1/invites", "DELETE /team/api/v1/invites/42"}));
}

TEST_F(JoinCommands, ResolveUsesTheLinkSchemeAndNormalisedCode) {
  const std::string base = server.http_url();
  const std::string host = base.substr(7, base.find('/', 7) - 7);
  // The browser form names the server with its scheme; the test server lives
  // below /team, which a browser link cannot name, so the probe reaches the
  // server root and fails there.
  auto answer = call("join_resolve", {{"link", "http://" + host + "/invite/abcd-efgh-jk"}});
  EXPECT_EQ(answer.rfind(R"(err:{"code":"unsupported_version")", 0), 0u) << answer;
  // The code goes out normalised, "abcd-efgh-jk" as "ABCDEFGHJK", and the link's own scheme leads
  // to a single probe.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/instance?invite=ABCDEFGHJK"});
  EXPECT_EQ(call("join_resolve", {{"link", "https://example.org/about"}}),
            R"(err:{"code":"invite_link_invalid","detail":null})");
  EXPECT_TRUE(sent().empty());
}

TEST_F(JoinCommands, PreviewAndSetupCheck) {
  EXPECT_EQ(call("join_preview", {{"serverUrl", server.http_url()}, {"invite", "   "}}).rfind("ok:{\"name\":", 0), 0u);
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /team/api/v1/instance"});
  // Unlike join_resolve, the preview only trims the invite: hyphen and lower case reach the
  // server.
  call("join_preview", {{"serverUrl", server.http_url()}, {"invite", " ab-cd "}});
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /team/api/v1/instance?invite=ab-cd"});

  server.script({{"method", "POST"}, {"path", "/api/v1/setup/check"}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(call("join_check_setup", {{"serverUrl", server.http_url()}, {"setupToken", " tok "}}), "ok:null");
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /team/api/v1/setup/check {"setup_token":"tok"})"});
  // Status 200 alone is not enough: with an empty body the check fails, so the server has to
  // answer with JSON such as "{}".
  server.script({{"method", "POST"}, {"path", "/api/v1/setup/check"}, {"status", 200}, {"body", ""}});
  EXPECT_EQ(call("join_check_setup", {{"serverUrl", server.http_url()}, {"setupToken", "tok"}}).rfind(R"(err:{"code":"unreachable")", 0), 0u);
}

TEST_F(JoinCommands, TakeEmptiesTheQueue) {
  // The fixture's constructor above does not manage a PendingLinks, so the test does it before
  // join_take looks one up.
  t.app->states().manage(std::make_shared<PendingLinks>());
  // Filled directly, past the intake's filter: join_take returns whatever the queue holds, even
  // texts that are no links.
  t.app->states().get<PendingLinks>()->links = {"a", "b"};
  EXPECT_EQ(call("join_take", Json::object()), R"(ok:["a","b"])");
  EXPECT_EQ(call("join_take", Json::object()), "ok:[]");
}

}  // namespace
}  // namespace orvanta::client
