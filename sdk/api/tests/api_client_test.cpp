// ApiClient against the fake server: address acceptance, request building,
// and every reply rule of the two request forms.
#include "sdk/api/instance_info.hpp"
#include "sdk/api/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

using testing::client_for;
using testing::run;
using testkit::TestServer;
using Json = nlohmann::json;

// Trimming covers Unicode blanks too: the fourth row has an em space in front and a no-break space
// behind. All trailing slashes go, while a path such as "/base" stays.
TEST(NewApiClient, AcceptsHttpAndHttpsAfterTrimming) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://chat.example.org/ \t", "https://chat.example.org"},
      {"https://chat.example.org///", "https://chat.example.org"},
      {"https://chat.example.org/base/", "https://chat.example.org/base"},
      {"\xe2\x80\x83http://10.0.0.5:8080\xc2\xa0", "http://10.0.0.5:8080"},
      {"http://a", "http://a"},
      {"https://x y", "https://x y"},  // nothing but the scheme is checked here
  };
  for (const auto& [input, base] : cases) {
    auto c = new_api_client(input);
    ASSERT_TRUE(c.has_value()) << input;
    EXPECT_EQ(c->base_url, base);
    EXPECT_FALSE(c->token.has_value());
    EXPECT_FALSE(c->user.has_value());
  }
}

// The scheme is matched case-sensitively, and something other than slashes must follow it. The
// error carries the input as typed, so the row of three blanks must come back as three blanks.
TEST(NewApiClient, RefusesOtherAddressesWithTheUntrimmedText) {
  for (const char* input : {"HTTPS://chat.example.org", "Http://x", "ftp://chat.example.org", "chat.example.org:8080",
                            "", "   ", "http://", "https:///", "https:/x"}) {
    auto c = new_api_client(input);
    ASSERT_FALSE(c.has_value()) << input;
    EXPECT_EQ(c.error().kind(), ClientError::Kind::InvalidUrl);
    EXPECT_EQ(c.error().text(), input);
  }
}

// Two clients for the same address still get separate pools; only copying a client shares its
// connections. No request is sent, so nothing has to listen on port 1.
TEST(NewApiClient, EachCallHasItsOwnPoolAndCopiesShareIt) {
  auto a = client_for("http://127.0.0.1:1");
  auto b = client_for("http://127.0.0.1:1");
  ApiClient copy = a;
  EXPECT_NE(a.http, b.http);
  EXPECT_EQ(a.http, copy.http);
}

// Compares names without regard to case, as HTTP header names require, and returns the first
// match. An absent header gives nullopt, which stays distinct from one with an empty value.
std::optional<std::string> header(const Json& record, const std::string& name) {
  for (const auto& h : record["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

TEST(ApiRequests, BuildUrlHeadersAndBodyExactly) {
  // The base path together with the slash appended to the client's address shows that joining
  // yields "/base/api/v1/..." with no doubled slash.
  TestServer server({.base_path = "/base"});
  server.script({{"path", "*"}, {"status", 204}});
  auto plain = client_for(server.http_url() + "/");
  auto authed = plain;
  authed.token = "T0k.en";

  ASSERT_TRUE(run(send_request(plain, Method::Get, "/users/@me")));
  ASSERT_TRUE(run(send_request(authed, Method::Patch, "/users/@me", JsonBody{R"({"display_name":"Ä"})"})));
  ASSERT_TRUE(run(send_request(authed, Method::Post, "/auth/logout")));
  ASSERT_TRUE(run(send_request(authed, Method::Delete, "/users/@me", JsonBody{R"({"password":"p"})"})));
  // The path is already percent-encoded and must arrive unchanged; encoding it again would turn
  // "%F0" into "%25F0".
  ASSERT_TRUE(run(send_request(authed, Method::Put, "/channels/1/messages/2/reactions/%F0%9F%91%8D")));

  Json recs = server.requests();
  // Must stop the test on a mismatch, because the loop below indexes five records.
  ASSERT_EQ(recs.size(), 5u);
  struct Expect {
    const char* method;
    const char* target;
    std::optional<std::string> auth;
    std::optional<std::string> type;
    const char* body;
  };
  // Rows follow the order of the sends above, as record i is compared with row i. The content type
  // appears only where a body was given, so the bodiless POST and PUT have none.
  const Expect expect[] = {
      {"GET", "/base/api/v1/users/@me", std::nullopt, std::nullopt, ""},
      {"PATCH", "/base/api/v1/users/@me", "Bearer T0k.en", "application/json", "{\"display_name\":\"Ä\"}"},
      {"POST", "/base/api/v1/auth/logout", "Bearer T0k.en", std::nullopt, ""},
      {"DELETE", "/base/api/v1/users/@me", "Bearer T0k.en", "application/json", R"({"password":"p"})"},
      {"PUT", "/base/api/v1/channels/1/messages/2/reactions/%F0%9F%91%8D", "Bearer T0k.en", std::nullopt, ""},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i]["method"], expect[i].method);
    EXPECT_EQ(recs[i]["target"], expect[i].target);
    EXPECT_EQ(header(recs[i], "Authorization"), expect[i].auth);
    EXPECT_EQ(header(recs[i], "Content-Type"), expect[i].type);
    EXPECT_EQ(recs[i]["body"], expect[i].body);
    // libcurl can add an Expect header to requests with a body on its own; none may reach the
    // server.
    EXPECT_FALSE(header(recs[i], "Expect").has_value());
  }
}

// One scripted reply and what a request form must make of it. The same reply can have different
// outcomes in the two tables: a 204 is a success for send_request but an unexpected response for
// request_json.
struct ReplyCase {
  int status;
  std::string body;
  // Expected outcome: nullopt = success.
  std::optional<ClientError::Kind> kind;
  std::string text;  // display text to expect ("" = do not check)
};

void script_reply(TestServer& server, const ReplyCase& c) {
  // Drops the previous row's script first, so that only the current reply is registered for the
  // path.
  server.clear_scripts();
  server.script({{"path", "/api/v1/probe"}, {"status", c.status}, {"body", c.body}});
}

// The value of a 200 reply is ignored, but its body must be exactly one JSON document: " true "
// passes, while an empty body and "{} {}" fail. An error reply shows the server's message only if
// its error object is acceptable; extra keys do no harm, but the capital in "Not_found" or a
// repeated "code" key spoils it. Without such an object, 404 and 405 mean a missing endpoint and
// other statuses show their status line.
TEST(SendRequest, ReplyRules) {
  const ReplyCase cases[] = {
      {204, "", std::nullopt, ""},
      {200, "null", std::nullopt, ""},
      {200, "{}", std::nullopt, ""},
      {200, " true ", std::nullopt, ""},
      {201, "[1,2]", std::nullopt, ""},
      {200, "", ClientError::Kind::Unreachable, ""},
      {200, "xx", ClientError::Kind::Unreachable, ""},
      {200, "{} {}", ClientError::Kind::Unreachable, ""},
      {404, R"({"code":"not_found","message":"gibt es nicht"})", ClientError::Kind::Api, "gibt es nicht"},
      {404, "", ClientError::Kind::MissingEndpoint,
       "Server kennt /api/v1/probe nicht, ist er älter als der Client?"},
      {405, "<html>nope</html>", ClientError::Kind::MissingEndpoint,
       "Server kennt /api/v1/probe nicht, ist er älter als der Client?"},
      {403, "", ClientError::Kind::Api, "HTTP 403 Forbidden"},
      {500, "<html>oops</html>", ClientError::Kind::Api, "HTTP 500 Internal Server Error"},
      {502, "", ClientError::Kind::Api, "HTTP 502 Bad Gateway"},
      {409, R"({"code":"conflict","message":"schon da","details":[1]})", ClientError::Kind::Api, "schon da"},
      {404, R"({"code":"Not_found","message":"x"})", ClientError::Kind::MissingEndpoint, ""},
      {400, R"({"code":"invalid_input","code":"invalid_input","message":"x"})", ClientError::Kind::Api,
       "HTTP 400 Bad Request"},
  };
  TestServer server;
  auto client = client_for(server.http_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    script_reply(server, c);
    auto r = run(send_request(client, Method::Post, "/probe"));
    if (!c.kind) {
      // gtest evaluates the streamed message only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

// Here the body must decode into the record. Leaving out "join_policy" fails, whereas
// "setup_required" and "invite" may be absent because their fields are marked as defaulted and
// omitted. The 201 row gives the record as an array, with the values in field order.
TEST(RequestJson, ReplyRules) {
  const ReplyCase cases[] = {
      {204, "", ClientError::Kind::UnexpectedResponse, "unerwartete Antwort vom Server: leere Antwort"},
      {200, R"({"name":"n","protocol_version":1})", ClientError::Kind::Unreachable, ""},
      {200, "", ClientError::Kind::Unreachable, ""},
      {200, R"({"name":"n","join_policy":"open","protocol_version":1})", std::nullopt, ""},
      {201, R"(["n","open",1])", std::nullopt, ""},
      {404, "", ClientError::Kind::MissingEndpoint, ""},
      {401, R"({"code":"unauthorized","message":"abgelaufen"})", ClientError::Kind::Api, "abgelaufen"},
  };
  TestServer server;
  auto client = client_for(server.http_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    script_reply(server, c);
    auto r = run(request_json<InstanceInfo>(client, Method::Get, "/probe"));
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // Both successful rows carry the same values, so these checks cover the object form and the
      // array form alike.
      EXPECT_EQ(r->name, "n");
      EXPECT_EQ(r->join_policy, JoinPolicy::Open);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

TEST(RequestJson, DecodingFailureNamesTheJsonError) {
  TestServer server;
  server.script({{"path", "/api/v1/probe"}, {"body", R"({"name":"n","protocol_version":1})"}});
  auto r = run(request_json<InstanceInfo>(client_for(server.http_url()), Method::Get, "/probe"));
  ASSERT_FALSE(r.has_value());
  // The searched text ends at "column", which leaves the exact column number open.
  EXPECT_NE(r.error().display().find("missing field `join_policy` at line 1 column"), std::string::npos)
      << r.error().display();
}

TEST(ApiRequests, UnusableTokenSendsNothing) {
  TestServer server;
  auto client = client_for(server.http_url());
  // The last token needs its explicit length of 3; built from the literal alone, the string would
  // end at the NUL and be just "a".
  const std::vector<std::string> tokens = {"abc\r\nX-Injected: 1", "abc\n", "a\x7f", std::string("a\0b", 3)};
  for (const auto& token : tokens) {
    client.token = token;
    auto r = run(send_request(client, Method::Get, "/instance"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
    // The failure text must not repeat any part of the refused token.
    EXPECT_EQ(r.error().display().find("X-Injected"), std::string::npos);
  }
  client.token = std::string("tab\tinside");  // a tab is a valid header character
  EXPECT_TRUE(run(send_request(client, Method::Get, "/instance")).has_value());
  // Only the request with the tab arrived. The single accepted connection also shows that the
  // refused tokens failed before connecting, not merely before sending.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.state()["accepts"], 1);
}

// A blank, a line break or a control character in the path fails the request before any connection
// is opened, hence zero accepts at the end. The kind is Unreachable, not the InvalidUrl that
// new_api_client reports.
TEST(ApiRequests, UrlThatDoesNotParseSendsNothing) {
  TestServer server;
  auto client = client_for("http://127.0.0.1:" + std::to_string(server.port()));
  for (const char* path : {"/a b", "/a\r\nHost: x", "/\x01"}) {
    auto r = run(send_request(client, Method::Get, path));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
  }
  // A blank within the host passes when the client is made, since only the scheme is checked
  // there, and is refused when the request is sent.
  auto spaced = client_for("http://127.0.0.1 :" + std::to_string(server.port()));
  EXPECT_EQ(run(send_request(spaced, Method::Get, "/instance")).error().kind(), ClientError::Kind::Unreachable);
  EXPECT_EQ(server.state()["accepts"], 0);
}

TEST(ApiRequests, RedirectsAreNotFollowed) {
  TestServer server;
  // The target lies on the same server, so a followed redirect would show up as a second request
  // in the count below.
  server.script({{"path", "/api/v1/probe"},
                 {"status", 302},
                 {"headers", {{"Location", server.http_url() + "/api/v1/instance"}}}});
  auto r = run(send_request(client_for(server.http_url()), Method::Get, "/probe"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "HTTP 302 Found");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ApiRequests, ConnectionRefusedIsUnreachable) {
  uint16_t port;
  {
    // The server ends with this scope and only its port number survives, which gives the request
    // an address where nothing listens any more.
    TestServer server;
    port = server.port();
  }
  auto r = run(send_request(client_for("http://127.0.0.1:" + std::to_string(port)), Method::Get, "/instance"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix; what follows it is left open.
  EXPECT_EQ(r.error().display().rfind("Server nicht erreichbar: ", 0), 0u);
}

}  // namespace
}  // namespace orvanta::api
