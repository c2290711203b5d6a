// The file store's requests against the fake server: what goes out, and how
// every kind of reply is read.
#include <gtest/gtest.h>

#include "sdk/api/tests/test_support.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::files {
namespace {

using api::testing::client_for;
using api::testing::run;
using testkit::TestServer;
using nlohmann::json;

std::shared_ptr<api::BodySource> body_of(std::string bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  StripPlan plan = plan_strip(*buffer);
  return std::make_shared<PlanBody>(buffer, std::move(plan));
}

std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "<absent>";
}

TEST(UploadFile, SendsTheNameTypeTokenAndBody) {
  TestServer server;
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 42, "name": "x"})"}});
  auto client = client_for(server.http_url());
  client.token = "tok";
  auto id = run(upload_file(client, "\xE2\x82\xAC plan.txt", body_of("hello")));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->value, 42u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/api/v1/files");
  EXPECT_EQ(header(r, "x-filename"), "%E2%82%AC%20plan.txt");
  EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
  EXPECT_EQ(r["body"], "hello");
}

TEST(UploadFile, EmptyNameAndEmptyBodyStillGoOut) {
  TestServer server;
  server.script({{"path", "/api/v1/files"}, {"body", "[7]"}});
  auto id = run(upload_file(client_for(server.http_url()), "", body_of("")));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->value, 7u);
  const json r = server.requests()[0];
  EXPECT_EQ(header(r, "x-filename"), "");
  EXPECT_EQ(header(r, "Authorization"), "<absent>");
  EXPECT_EQ(r["body_base64"], "");
}

TEST(UploadFile, RepliesThatAreNoCreatedRecordFail) {
  struct Case {
    int status;
    std::string body;
    api::ClientError::Kind kind;
  };
  const Case cases[] = {
      {204, "", api::ClientError::Kind::Unreachable},
      {200, "", api::ClientError::Kind::Unreachable},
      {201, R"({"id": "42"})", api::ClientError::Kind::Unreachable},
      {201, R"({"id": 1, "id": 2})", api::ClientError::Kind::Unreachable},
      {413, R"({"code": "too_large", "message": "zu groß"})", api::ClientError::Kind::Api},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.script({{"path", "/api/v1/files"}, {"status", c.status}, {"body", c.body}});
    auto id = run(upload_file(client_for(server.http_url()), "n", body_of("x")));
    ASSERT_FALSE(id.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(id.error().kind(), c.kind) << c.status << " " << c.body;
  }
}

TEST(DownloadFile, ReturnsTheWholeBodyAndEmptyFor204) {
  TestServer server;
  server.script({{"method", "GET"}, {"path", "/api/v1/files/5"}, {"body", std::string("a\0b", 3)},
                 {"headers", json::array({json::array({"Content-Type", "application/octet-stream"})})}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/6"}, {"status", 204}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"status", 404},
                 {"body", R"({"code":"not_found","message":"weg"})"}});
  auto client = client_for(server.http_url());
  auto five = run(download_file(client, FileId(5)));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five, std::string("a\0b", 3));
  auto six = run(download_file(client, FileId(6)));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(*six, "");
  auto seven = run(download_file(client, FileId(7)));
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().display(), "weg");
}

TEST(FileEntries, DecodeAndWriteBack) {
  const std::string entry =
      R"("id":1,"uploader":2,"name":"a.png","content_type":"image/png","size":3,"sha256":"ab","created_ms":4)";
  struct Case {
    std::string in;
    std::string out;  // empty: the decoding fails
  };
  const Case cases[] = {
      {"[]", "[]"},
      {" [ {" + entry + R"(,"usages":[]} ] )", "[{" + entry + R"(,"usages":[]}])"},
      {"[{" + entry + R"(,"url":"x","usages":[{"channel":5,"type":"attachment","message":9}]}])",
       "[{" + entry + R"(,"usages":[{"type":"attachment","channel":5,"message":9}]}])"},
      {R"([{"usages":[{"type":"server_icon","extra":1},["avatar",7],{"type":"emoji","emoji":3},["server_sound"]],)" +
           entry + "}]",
       "[{" + entry +
           R"(,"usages":[{"type":"server_icon"},{"type":"avatar","user":7},{"type":"emoji","emoji":3},{"type":"server_sound"}]}])"},
      {"[{" + entry + "}]", ""},
      {"[{" + entry + R"(,"usages":null}])", ""},
      {"[{" + entry + R"(,"usages":[{"type":"avatar"}]}])", ""},
      {"[{" + entry + R"(,"usages":[{"type":"banner"}]}])", ""},
      {"[{" + entry + R"(,"usages":[["avatar"]]}])", ""},
      {"[{" + entry + R"(,"usages":[["avatar",7,8]]}])", ""},
      {"[{" + entry + R"(,"usages":["avatar"]}])", ""},
      {R"([[1,2,"a","t",3,"s",4,[]]])", ""},
      {R"([{"id":1,"uploader":2,"name":"a","content_type":"t","size":-1,"sha256":"s","created_ms":4,"usages":[]}])", ""},
      {R"([{"id":1,"uploader":2,"name":"a","content_type":"t","size":1.5,"sha256":"s","created_ms":4,"usages":[]}])", ""},
      {"[]x", ""},
  };
  for (const auto& c : cases) {
    auto decoded = file_entries_from_json(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(decoded.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.in << ": " << decoded.error().message();
    EXPECT_EQ(file_entries_to_json(*decoded), c.out);
  }
}

TEST(FileEntries, MissingUsagesIsReportedBeforeMissingMembers) {
  auto decoded = file_entries_from_json(R"([{"uploader":2}])");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message().find("missing field `usages`"), std::string::npos) << decoded.error().message();
  auto twice = file_entries_from_json(R"([{"usages":[],"name":"a","name":"b"}])");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("duplicate field `name`"), std::string::npos) << twice.error().message();
  auto missing_id = file_entries_from_json(R"([{"usages":[],"name":"a"}])");
  ASSERT_FALSE(missing_id.has_value());
  EXPECT_NE(missing_id.error().message().find("missing field `id`"), std::string::npos)
      << missing_id.error().message();
}

TEST(StorageUsage, DecodeAndWriteBack) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"used_bytes": 1024})", R"({"used_bytes":1024,"max_storage":null})"},
      {R"({"used_bytes": 10, "max_storage": 2048, "other": true})", R"({"used_bytes":10,"max_storage":2048})"},
      {R"({"used_bytes": 10, "max_storage": null})", R"({"used_bytes":10,"max_storage":null})"},
      {R"({"max_storage": 5})", ""},
      {R"({"used_bytes": 1, "used_bytes": 2})", ""},
  };
  for (const auto& c : cases) {
    auto decoded = storage_usage_from_json(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(decoded.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.in;
    EXPECT_EQ(storage_usage_to_json(*decoded), c.out);
  }
}

}  // namespace
}  // namespace orvanta::files
