// The file store's requests against the fake server: what goes out, and how
// every kind of reply is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "sdk/api/tests/test_support.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::files {
namespace {

using api::testing::client_for;
using api::testing::run;
using testkit::TestServer;
using nlohmann::json;

// The plan's slices are offsets into `buffer`, so the body gets both together. The texts used here
// are no images: "hello" becomes one slice of 5 bytes, and "" a plan without slices.
std::shared_ptr<api::BodySource> body_of(std::string bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  StripPlan plan = plan_strip(*buffer);
  return std::make_shared<PlanBody>(buffer, std::move(plan));
}

// The first header with exactly this name, case included. The marker text keeps a header that was
// not sent apart from one sent with an empty value.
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
  // The euro sign is the three bytes E2 82 AC and the space is 20, so both leave as percent codes,
  // while letters and the dot stay as they are.
  auto id = run(upload_file(client, "\xE2\x82\xAC plan.txt", body_of("hello")));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->value, 42u);
  auto requests = server.requests();
  // Exactly one request: an upload that was sent twice would fail here.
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
  // The created record may also come as an array, whose first element is then the id.
  server.script({{"path", "/api/v1/files"}, {"body", "[7]"}});
  auto id = run(upload_file(client_for(server.http_url()), "", body_of("")));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->value, 7u);
  const json r = server.requests()[0];
  EXPECT_EQ(header(r, "x-filename"), "");
  // No token was set on this client, so the header must be missing altogether, not sent with an
  // empty token.
  EXPECT_EQ(header(r, "Authorization"), "<absent>");
  EXPECT_EQ(r["body_base64"], "");
}

TEST(UploadFile, RepliesThatAreNoCreatedRecordFail) {
  struct Case {
    int status;
    std::string body;
    api::ClientError::Kind kind;
  };
  // The first four replies have a success status but no usable record: no body at all, an id that
  // is a string, an id given twice. They count as Unreachable. Only the last carries the server's
  // own code and message and so becomes an Api error.
  const Case cases[] = {
      {204, "", api::ClientError::Kind::Unreachable},
      {200, "", api::ClientError::Kind::Unreachable},
      {201, R"({"id": "42"})", api::ClientError::Kind::Unreachable},
      {201, R"({"id": 1, "id": 2})", api::ClientError::Kind::Unreachable},
      {413, R"({"code": "too_large", "message": "zu groß"})", api::ClientError::Kind::Api},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so that no earlier script can answer.
    TestServer server;
    server.script({{"path", "/api/v1/files"}, {"status", c.status}, {"body", c.body}});
    auto id = run(upload_file(client_for(server.http_url()), "n", body_of("x")));
    ASSERT_FALSE(id.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(id.error().kind(), c.kind) << c.status << " " << c.body;
  }
}

TEST(DownloadFile, ReturnsTheWholeBodyAndEmptyFor204) {
  TestServer server;
  // The explicit length keeps the NUL inside the body; a plain literal would end after "a". The
  // body is 3 bytes, exactly the limit passed below, so the limit itself is still allowed.
  server.script({{"method", "GET"}, {"path", "/api/v1/files/5"}, {"body", std::string("a\0b", 3)},
                 {"headers", json::array({json::array({"Content-Type", "application/octet-stream"})})}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/6"}, {"status", 204}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"status", 404},
                 {"body", R"({"code":"not_found","message":"weg"})"}});
  auto client = client_for(server.http_url());
  auto five = run(download_file(client, FileId(5), 3));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five, std::string("a\0b", 3));
  auto six = run(download_file(client, FileId(6), 3));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(*six, "");
  // The error body is 36 bytes against a limit of 3, and its message still comes through: the
  // limit does not apply to error replies.
  auto seven = run(download_file(client, FileId(7), 3));
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().error.display(), "weg");
  EXPECT_FALSE(seven.error().too_long);
}

// Keeps what a download hands over; refuses after `fail_after` bytes.
struct Collect final : api::BodySink {
  std::string bytes;
  // The largest size_t, so by default no block is refused.
  std::size_t fail_after = std::string::npos;
  bool write(const char* data, std::size_t size) override {
    // A block that would cross the mark is refused whole, so `bytes` never holds part of it.
    if (bytes.size() + size > fail_after) return false;
    bytes.append(data, size);
    return true;
  }
  std::string failure() const override { return "Datenträger voll"; }
};

// The period 251 is prime, so a lost or repeated block of a power of two shifts the pattern and is
// noticed: 4096 bytes move it by 80. It also has to match what the test server streams. Values
// stop at 250, so no FF occurs, which the JPEG test below needs in its scan data.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

TEST(DownloadFile, ReplyLongerThanTheLimitFailsDeclaredOrNot) {
  TestServer server;
  const std::size_t n = 3 << 20;
  struct Case {
    std::string what;
    json stream;
    std::uint64_t limit;
    bool ok;
  };
  // The limit is inclusive: n bytes pass at n and fail at n - 1, with or without a declared
  // length. In the last case the 10 bytes beyond the declared length are not part of the reply, so
  // the download succeeds with n bytes.
  const Case cases[] = {
      {"exact, declared", {{"bytes", n}, {"declare", n}}, n, true},
      {"exact, chunked", {{"bytes", n}}, n, true},
      {"declared above the limit", {{"bytes", n}, {"declare", n}}, n - 1, false},
      {"chunked past the limit", {{"bytes", n}}, n - 1, false},
      {"declared right, more sent", {{"bytes", n + 10}, {"declare", n}}, n, true},
  };
  for (const auto& c : cases) {
    // Each case scripts the same path again, so the previous script has to go first. The one
    // script then answers both downloads of the case.
    server.clear_scripts();
    server.script({{"method", "GET"}, {"path", "/api/v1/files/5"}, {"stream", c.stream}});
    auto sink = std::make_shared<Collect>();
    auto got = run(download_file_to(client_for(server.http_url()), FileId(5), c.limit, sink));
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (c.ok) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 3 MiB of bytes.
      EXPECT_TRUE(sink->bytes == pattern(n)) << c.what << ": " << sink->bytes.size();
    } else {
      EXPECT_TRUE(got.error().too_long) << c.what << ": " << got.error().error.display();
    }
    // Nothing past the limit ever reaches the sink.
    EXPECT_LE(sink->bytes.size(), c.limit) << c.what;
    auto text = run(download_file(client_for(server.http_url()), FileId(5), c.limit));
    EXPECT_EQ(text.has_value(), c.ok) << c.what;
    if (!c.ok) EXPECT_TRUE(text.error().too_long) << c.what;
  }
}

TEST(DownloadFile, DeclaredOversizeFailsAtOnceWhenTheServerThenStalls) {
  TestServer server;
  // Only 10 of the 1000 declared bytes arrive, far below the limit of 999. The failure can
  // therefore come only from the declared length, not from counting what was received.
  server.script({{"method", "GET"}, {"path", "/api/v1/files/5"},
                 {"stream", {{"bytes", 1000}, {"declare", 1000}, {"stall_after", 10}}}});
  auto sink = std::make_shared<Collect>();
  const auto start = std::chrono::steady_clock::now();
  auto got = run(download_file_to(client_for(server.http_url()), FileId(5), 999, sink));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().too_long);
  // Long before the transport's no-progress limit (a minute).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Even the 10 bytes that could have arrived are not handed over: the length is judged before the
  // first write.
  EXPECT_EQ(sink->bytes, "");
}

TEST(DownloadFile, SinkFailureAndErrorRepliesBesideASink) {
  TestServer server;
  server.script({{"method", "GET"}, {"path", "/api/v1/files/5"}, {"stream", {{"bytes", 1 << 20}}}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"status", 404},
                 {"body", R"({"code":"not_found","message":"weg"})"}});
  auto full = std::make_shared<Collect>();
  // The stream is exactly as long as the limit, so the sink's refusal is the one thing that can
  // end this download, and `too_long` has to stay false.
  full->fail_after = 1000;
  auto failed = run(download_file_to(client_for(server.http_url()), FileId(5), 1 << 20, full));
  ASSERT_FALSE(failed.has_value());
  // The sink's own failure text must reach the caller inside the error.
  EXPECT_NE(failed.error().error.display().find("Datenträger voll"), std::string::npos)
      << failed.error().error.display();
  EXPECT_FALSE(failed.error().too_long);
  // An error reply is read as the server's error, not handed to the sink,
  // even when the download's limit is below its length.
  auto sink = std::make_shared<Collect>();
  auto missing = run(download_file_to(client_for(server.http_url()), FileId(7), 1 << 20, sink));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.display(), "weg");
  EXPECT_FALSE(missing.error().too_long);
  EXPECT_EQ(sink->bytes, "");
}

// The APP1 payload "ab" is too short for Exif data, so no orientation segment is added. The input
// has 100020 bytes; without the 6 bytes of APP1 the output has 100014.
TEST(PlanFileBody, SendsTheStrippedPlanFromAFile) {
  // A JPEG with an APP1 segment to drop, read from a file at its offsets.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE1\x00\x04" "ab" "\xFF\xDB\x00\x03" "x" "\xFF\xDA\x00\x02", 18) +
                           pattern(100000) + "\xFF\xD9";
  // A writable array, because mkstemp puts the chosen name in place of the X's. Once unlinked, the
  // file lives on only through `fd`.
  char path[] = "/tmp/plan-file-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The write leaves the descriptor at the end of the file, so neither the planning nor the body
  // can count on its current position.
  ASSERT_EQ(::write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
  StripPlan plan = plan_strip_file(fd, jpeg.size());
  ASSERT_EQ(plan.outcome, StripOutcome::Stripped);
  const auto bytes = std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
  // The in-memory path serves as the reference for the one that reads from the file.
  const auto expected = strip_metadata(bytes);
  PlanFileBody body(fd, std::move(plan));
  // The second pass shows that a rewound body gives the same bytes again, as sending it a second
  // time needs. Blocks of 777 bytes do not divide the output evenly: 128 full ones leave 558
  // bytes.
  for (int pass = 0; pass < 2; ++pass) {
    std::string sent;
    char block[777];
    while (std::size_t n = body.read(block, sizeof block)) sent.append(block, n);
    EXPECT_EQ(sent, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(sent.size(), body.size());
    EXPECT_TRUE(body.rewind());
  }
}

TEST(FileEntries, DecodeAndWriteBack) {
  // The members without the braces, so that each case can place `usages` before or after them, or
  // leave it out.
  const std::string entry =
      R"("id":1,"uploader":2,"name":"a.png","content_type":"image/png","size":3,"sha256":"ab","created_ms":4)";
  struct Case {
    std::string in;
    std::string out;  // empty: the decoding fails
  };
  // Accepted input may have spaces, unknown members, any member order and usages written as
  // arrays, such as ["avatar",7]. A usage array must have exactly the right length, an unknown
  // usage type fails, and the entry itself may not be an array.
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
    // Compared as text, so the order of members and the lack of spaces are fixed too, and unknown
    // members such as `url` must be gone.
    EXPECT_EQ(file_entries_to_json(*decoded), c.out);
  }
}

TEST(FileEntries, MissingUsagesIsReportedBeforeMissingMembers) {
  // `id` is missing here as well, but `usages` is the one reported.
  auto decoded = file_entries_from_json(R"([{"uploader":2}])");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message().find("missing field `usages`"), std::string::npos) << decoded.error().message();
  // With `usages` present, a repeated member is reported ahead of the missing `id`.
  auto twice = file_entries_from_json(R"([{"usages":[],"name":"a","name":"b"}])");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("duplicate field `name`"), std::string::npos) << twice.error().message();
  // Only now, with `usages` there and nothing repeated, does the missing `id` come up.
  auto missing_id = file_entries_from_json(R"([{"usages":[],"name":"a"}])");
  ASSERT_FALSE(missing_id.has_value());
  EXPECT_NE(missing_id.error().message().find("missing field `id`"), std::string::npos)
      << missing_id.error().message();
}

TEST(StorageUsage, DecodeAndWriteBack) {
  struct Case {
    std::string in, out;
  };
  // A missing `max_storage` and a null one mean the same, and both are written as null.
  // `used_bytes` is required and may appear only once.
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
