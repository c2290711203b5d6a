/*
 * Tests the account code at two levels: the body and session list functions called directly, then
 * the registered commands run against a scripted server. The fixture registers the commands,
 * connects and scripts a 204 for the user paths; tests that need another reply clear the scripts
 * and set their own. Expected bodies and requests are exact text, so a change in member order,
 * spacing or path makes a case fail.
 */
#include "client/account/account.hpp"
#include "client/messages/tests/command_fixture.hpp"

namespace orvanta::client {
namespace {

// The first and last cases mark the difference between empty and absent: two empty strings are
// written as members, while a patch with nothing set gives {}.
TEST(ProfilePatchBody, OnlyGivenMembersInOrder) {
  struct {
    ProfilePatch patch;
    const char* body;
  } cases[] = {
      {{"", "", std::nullopt}, R"({"display_name":"","about":""})"},
      {{"Al \"x\"", std::nullopt, std::nullopt}, R"({"display_name":"Al \"x\""})"},
      {{std::nullopt, std::nullopt, FileId(42)}, R"({"avatar":42})"},
      {{std::nullopt, std::nullopt, AvatarCleared{}}, R"({"avatar":null})"},
      {{std::nullopt, "a", FileId(1)}, R"({"about":"a","avatar":1})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_patch_body(c.patch), c.body);
}

// Unknown members such as "ip" are skipped, keys may come in any order, and [1,2,false] is read by
// position as id, created_ms, current. A missing or repeated member and a negative or fractional
// id fail the whole list. So does 18446744073709551616, which is 2^64 and one more than a 64-bit
// id can hold.
TEST(SessionList, DecodesStrictlyAndWritesFixedOrder) {
  struct {
    const char* reply;
    const char* front;  // nullptr: fails
  } cases[] = {
      {"[]", "[]"},
      {R"([{"current":true,"created_ms":5,"id":7,"ip":"x"}])", R"([{"id":7,"created_ms":5,"current":true}])"},
      {R"([[1,2,false]])", R"([{"id":1,"created_ms":2,"current":false}])"},
      {R"([{"id":7,"created_ms":5}])", nullptr},
      {R"([{"id":7,"id":7,"created_ms":5,"current":true}])", nullptr},
      {R"([{"id":-1,"created_ms":5,"current":true}])", nullptr},
      {R"([{"id":1.5,"created_ms":5,"current":true}])", nullptr},
      {R"([{"id":18446744073709551616,"created_ms":5,"current":true}])", nullptr},
  };
  for (const auto& c : cases) {
    auto list = sessions_from_json(c.reply);
    if (!c.front) {
      EXPECT_FALSE(list) << c.reply;
      continue;
    }
    // ASSERT leaves the test on failure, so the next line never dereferences a list that holds an
    // error.
    ASSERT_TRUE(list) << c.reply;
    EXPECT_EQ(serialize_sessions(*list), c.front);
  }
}

// The tests address this connection as instance 1. Script paths leave out the /team prefix that
// the recorded requests carry, and the wildcard also covers the deeper paths for password and
// sessions.
class AccountCommands : public testing::CommandFixture {
 protected:
  AccountCommands() {
    register_account_commands(*table);
    connect(server.http_url());
    server.script({{"path", "/api/v1/users/*"}, {"status", 204}});
  }
};

TEST_F(AccountCommands, SendExactRequests) {
  struct {
    const char* command;
    Json args;
    const char* request;
  } cases[] = {
      {"update_profile", {{"displayName", ""}, {"about", ""}}, R"(PATCH /team/api/v1/users/@me {"display_name":"","about":""})"},
      {"update_profile", {{"displayName", " Al "}, {"about", "hi"}}, R"(PATCH /team/api/v1/users/@me {"display_name":" Al ","about":"hi"})"},
      {"account_change_password", {{"current", "old pw"}, {"new", ""}}, R"(PUT /team/api/v1/users/@me/password {"current":"old pw","new":""})"},
      {"account_end_session", {{"id", 7}}, "DELETE /team/api/v1/users/@me/sessions/7"},
      {"account_delete", {{"password", "pw"}}, R"(DELETE /team/api/v1/users/@me {"password":"pw"})"},
  };
  for (const auto& c : cases) {
    // The cases are const, so the instance is added to a copy.
    Json args = c.args;
    args["instance"] = 1;
    EXPECT_EQ(call(c.command, args), "ok:null") << c.command;
    EXPECT_EQ(bearer(), "Bearer tok");
    // Comparing with a list of one also shows that nothing else was sent. The loop shares one
    // fixture, so this relies on sent() returning only the requests made since it was last called.
    EXPECT_EQ(sent(), std::vector<std::string>{c.request}) << c.command;
  }
}

TEST_F(AccountCommands, ArgumentErrorsAndUnknownInstanceSendNothing) {
  // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
  // with this text; the rest of the message is left open.
  for (Json id : {Json(-1), Json(1.5), Json("7")})
    EXPECT_EQ(call("account_end_session", {{"instance", 1}, {"id", id}}).rfind("err:\"invalid args `id`", 0), 0u);
  // An explicit null and a missing key must give the same argument error, since `about` is
  // required.
  EXPECT_EQ(call("update_profile", {{"instance", 1}, {"displayName", "a"}, {"about", nullptr}}).rfind("err:\"invalid args `about`", 0), 0u);
  EXPECT_EQ(call("update_profile", {{"instance", 1}, {"displayName", "a"}}).rfind("err:\"invalid args `about`", 0), 0u);
  const std::string not_connected = R"(err:{"code":"not_connected","detail":null})";
  EXPECT_EQ(call("account_sessions", {{"instance", 9}}), not_connected);
  EXPECT_EQ(call("account_delete", {{"instance", 9}, {"password", "x"}}), not_connected);
  EXPECT_EQ(call("update_profile", {{"instance", 9}, {"displayName", "a"}, {"about", "b"}}), not_connected);
  EXPECT_TRUE(sent().empty());
}

// Failures keep their kinds apart: a 200 whose record lacks a member answers "unreachable", a 204
// where a list is needed answers "protocol", and an error reply passes on the server's own code
// and message.
TEST_F(AccountCommands, SessionsRepliesAndFailures) {
  struct {
    int status;
    Json body;
    const char* answer_start;
  } cases[] = {
      {200, "[]", "ok:[]"},
      {200, R"([{"current":false,"created_ms":3,"id":2,"extra":0}])", R"(ok:[{"id":2,"created_ms":3,"current":false}])"},
      {200, R"([{"id":2,"created_ms":3}])", R"(err:{"code":"unreachable")"},
      {204, "", R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})"},
      {401, Json{{"code", "unauthorized"}, {"message", "weg"}}, R"(err:{"code":"unauthorized","detail":"weg"})"},
  };
  for (const auto& c : cases) {
    // Removes the fixture's 204 and the previous case's reply, so that neither can answer in place
    // of this case's script.
    server.clear_scripts();
    server.script({{"path", "/api/v1/users/@me/sessions"}, {"status", c.status}, {"body", c.body}});
    auto answer = call("account_sessions", {{"instance", 1}});
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
  }
  EXPECT_EQ(sent().back(), "GET /team/api/v1/users/@me/sessions");
}

// A 404 with an empty body carries no error code from the server, so the answer is
// "unsupported_version". Its detail must show the path with the /team/api/v1 prefix, not just the
// /users/@me that the command built.
TEST_F(AccountCommands, MissingEndpointNamesTheFullPath) {
  server.clear_scripts();
  server.script({{"path", "/api/v1/users/@me"}, {"status", 404}, {"body", ""}});
  EXPECT_EQ(call("account_delete", {{"instance", 1}, {"password", "pw"}}),
            R"(err:{"code":"unsupported_version","detail":"Server kennt /team/api/v1/users/@me nicht, ist er älter als der Client?"})");
}

}  // namespace
}  // namespace orvanta::client
