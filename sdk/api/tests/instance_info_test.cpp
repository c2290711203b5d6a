// InstanceInfo: decoding in object and array form, the front-end form, and
// the request with its form-encoded invite query.
#include "sdk/api/instance_info.hpp"
#include "sdk/api/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

using testing::client_for;
using testing::run;
using testkit::TestServer;

// The array form takes its values by position: name, join policy, protocol version,
// setup_required, invite. The last two may be left off in either form, and unknown object members
// are skipped. The versions 0 and 65535 mark both ends of the accepted range.
TEST(InstanceInfoDecoding, AcceptedForms) {
  // Expected result of the first four cases: an absent setup_required reads as false, and an
  // absent or null invite as nullopt.
  const InstanceInfo open_min{"Srv", JoinPolicy::Open, 1, false, std::nullopt};
  struct Case {
    const char* json;
    InstanceInfo expected;
  };
  const Case cases[] = {
      {R"({"name":"Srv","join_policy":"open","protocol_version":1})", open_min},
      {R"({"name":"Srv","join_policy":"open","protocol_version":1,"invite":null})", open_min},
      {R"( {"protocol_version":1,"x":[{}],"join_policy":"open","name":"Srv"} )", open_min},
      {R"(["Srv","open",1])", open_min},
      {R"(["Srv","open",1,true])", {"Srv", JoinPolicy::Open, 1, true, std::nullopt}},
      {R"(["Srv","invite",65535,false,"expired"])", {"Srv", JoinPolicy::Invite, 65535, false, InviteStatus::Expired}},
      {R"({"name":"S","join_policy":"password","protocol_version":0,"setup_required":true,"invite":"valid"})",
       {"S", JoinPolicy::Password, 0, true, InviteStatus::Valid}},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_json<InstanceInfo>(c.json);
    // The assertion must come before *r, which may only be read when decoding succeeded.
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

// The version must be an integer from 0 to 65535, so 70000, -1, 1.5 and the string "1" fail.
// Policy names match by exact case. Null is refused for setup_required although invite accepts it.
// An array needs at least three and at most five elements.
TEST(InstanceInfoDecoding, RefusedForms) {
  struct Case {
    const char* json;
    const char* message;  // expected failure text without position ("" = any)
  };
  const Case cases[] = {
      {R"({"name":"S","join_policy":"open","protocol_version":70000})", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":-1})", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":1.5})", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":"1"})", ""},
      {R"({"name":"S","join_policy":"Open","protocol_version":1})", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":1,"setup_required":null})", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":1,"invite":"unknown"})", ""},
      {R"({"join_policy":"open","protocol_version":1})", "missing field `name`"},
      {R"({"name":"S","protocol_version":1})", "missing field `join_policy`"},
      {R"({"name":"S","join_policy":"open"})", "missing field `protocol_version`"},
      {R"({"name":"S","name":"T","join_policy":"open","protocol_version":1})", "duplicate field `name`"},
      {R"(["S","open"])", ""},
      {R"(["S","open",1,false,null,0])", ""},
      {R"({"name":"S","join_policy":"open","protocol_version":1} x)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_json<InstanceInfo>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    // An empty expected text starts with its terminator, so for those cases just the refusal is
    // checked and the wording stays free.
    if (*c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.json;
    }
  }
}

// An unset invite is left out instead of being written as null, while setup_required appears even
// when false. Quotes in the name are escaped and the UTF-8 bytes of the umlaut are kept as they
// are.
TEST(InstanceInfoFrontEndForm, MembersInDeclarationOrder) {
  EXPECT_EQ(serialize_instance_info({"Ä \"x\"", JoinPolicy::Password, 1, false, std::nullopt}),
            R"({"name":"Ä \"x\"","join_policy":"password","protocol_version":1,"setup_required":false})");
  EXPECT_EQ(serialize_instance_info({"S", JoinPolicy::Open, 2, true, InviteStatus::Invalid}),
            R"({"name":"S","join_policy":"open","protocol_version":2,"setup_required":true,"invite":"invalid"})");
}

// Escaping works byte by byte with uppercase hex digits: the two UTF-8 bytes c3 a4 become %C3%A4.
// This is the form encoding, not the general URI one, so a space turns into a plus and the tilde
// is escaped.
TEST(FormUrlencode, KeepsUnreservedAndEscapesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab cd/1", "ab+cd%2F1"},
      {"AbC123", "AbC123"},
      {"*-._", "*-._"},
      {"~!+&=?#%", "%7E%21%2B%26%3D%3F%23%25"},
      {"\xc3\xa4", "%C3%A4"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

// The code holds a space and a slash, so it matches the seeded invite only if the client's
// encoding and the server's decoding agree. Without a code the target has no query at all, not an
// empty invite parameter.
TEST(FetchInstanceInfo, SendsTheInviteAsFormEncodedQuery) {
  TestServer server({.base_path = "/b", .seed = nlohmann::json{{"invites", {{{"code", "ab cd/1"}}}}}});
  auto client = client_for(server.http_url());
  auto with_code = run(fetch_instance_info(client, std::string("ab cd/1")));
  ASSERT_TRUE(with_code.has_value()) << with_code.error().display();
  EXPECT_EQ(with_code->invite, InviteStatus::Valid);
  auto plain = run(fetch_instance_info(client));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->invite, std::nullopt);
  ASSERT_TRUE(run(fetch_instance_info(client, std::string("Xy12"))).has_value());

  auto recs = server.requests();
  // The three calls ran one after another, so the records can be matched to them by index once the
  // count is known to be right.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["target"], "/b/api/v1/instance?invite=ab+cd%2F1");
  EXPECT_EQ(recs[1]["target"], "/b/api/v1/instance");
  EXPECT_EQ(recs[2]["target"], "/b/api/v1/instance?invite=Xy12");
  EXPECT_EQ(recs[0]["method"], "GET");
}

// The token is set on the same client after its first request, which shows that it is read when a
// request is made and not fixed at creation.
TEST(FetchInstanceInfo, CarriesTheTokenOnlyWhenHeld) {
  TestServer server;
  auto client = client_for(server.http_url());
  ASSERT_TRUE(run(fetch_instance_info(client)).has_value());
  client.token = "abc";
  ASSERT_TRUE(run(fetch_instance_info(client)).has_value());
  auto recs = server.requests();
  // Headers are recorded as name and value pairs. The dash stands for an absent header and can't
  // be confused with a value beginning with "Bearer ".
  auto auth_of = [](const nlohmann::json& rec) {
    for (const auto& h : rec["headers"])
      if (h[0] == "Authorization") return h[1].get<std::string>();
    return std::string("-");
  };
  EXPECT_EQ(auth_of(recs[0]), "-");
  EXPECT_EQ(auth_of(recs[1]), "Bearer abc");
}

// A 204 carries no value for a call that must return one, hence UnexpectedResponse. A 200 whose
// body isn't JSON counts as Unreachable, yet the same HTML under a 500 goes through the status
// rules and becomes Api.
TEST(FetchInstanceInfo, ReplyRules) {
  TestServer server;
  auto client = client_for(server.http_url());
  struct Case {
    int status;
    const char* body;
    ClientError::Kind kind;
  };
  const Case cases[] = {
      {204, "", ClientError::Kind::UnexpectedResponse},
      {404, "", ClientError::Kind::MissingEndpoint},
      {200, "<html></html>", ClientError::Kind::Unreachable},
      {500, "<html></html>", ClientError::Kind::Api},
      {401, R"({"code":"unauthorized","message":"m"})", ClientError::Kind::Api},
  };
  for (const auto& c : cases) {
    // The previous case's script is removed first, so the reply set below is the only one scripted
    // for this path.
    server.clear_scripts();
    server.script({{"path", "/api/v1/instance"}, {"status", c.status}, {"body", c.body}});
    auto r = run(fetch_instance_info(client));
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status;
  }
}

// client_for succeeds here: creating the client accepts the space in the host, and the address is
// refused when the first request is made. The error carries the base address as given, without the
// endpoint path.
TEST(FetchInstanceInfo, BaseUrlThatDoesNotParseIsInvalidUrl) {
  auto client = client_for("http://bad host");
  auto r = run(fetch_instance_info(client));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidUrl);
  EXPECT_EQ(r.error().text(), "http://bad host");
}

}  // namespace
}  // namespace orvanta::api
