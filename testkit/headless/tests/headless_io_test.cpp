/*
 * Checks the line protocol of the headless client inside the test process: base64 in both
 * directions, parsing one request line into a command or a shell event, and the exact text of the
 * output lines. Requests go through parse_request, which gives either the parsed request or an
 * error holding the id to answer with and a text; refusal_line turns that error into an output
 * line. Output lines are compared as whole strings, so key order and spacing count as part of the
 * protocol.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "testkit/headless/headless_io.hpp"

namespace orvanta::headless {
namespace {

using client::Json;

TEST(HeadlessBase64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes, text;
  };
  // One byte needs two padding signs, two bytes need one and three need none. The last case passes
  // its length of 3, because a plain literal would end at the zero byte.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(b), c.text);
    EXPECT_EQ(base64_decode(c.text), b) << c.text;
  }
  // Padding must be complete and stand only at the end. "Zh==" has the right shape, but the low
  // four bits of its second character are not zero, so it is a second spelling of "Zg==" and is
  // refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zg==Zg==", "Zm9v!A==", "=Zg="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(HeadlessRequestLine, BodyFileIsReadInBlocksFromTheFile) {
  char path[] = "/tmp/headless-body-XXXXXX";
  // mkstemp replaces the X's in place, so from here on path holds the real file name that goes
  // into the request.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello world", 11), 11);
  ::close(fd);
  const std::string line = std::string(R"({"id":1,"cmd":"files_upload","body_file":")") + path +
                           R"(","headers":{"instance":"1"}})";
  auto req = parse_request(line);
  ASSERT_TRUE(req.has_value()) << req.error().text;
  ASSERT_TRUE(req->stream);
  // With a body file the payload stays empty bytes and the content is reachable only through the
  // stream.
  EXPECT_EQ(std::get<client::Bytes>(req->payload), client::Bytes{});
  EXPECT_EQ(req->headers.at("instance"), "1");
  EXPECT_EQ(req->stream->size(), 11u);
  EXPECT_GE(req->stream->file_descriptor(), 0);
  // The second pass reads the same text again, which shows that rewind goes back to the start
  // after the end was reached.
  for (int pass = 0; pass < 2; ++pass) {
    std::string got;
    // Smaller than the 11 bytes of the file, so the content has to be put together from several
    // reads, for instance 4, 4 and 3 bytes, before a read of 0 ends the loop.
    char block[4];
    while (std::size_t n = req->stream->read(block, sizeof block)) got.append(block, n);
    EXPECT_EQ(got, "hello world");
    EXPECT_TRUE(req->stream->rewind());
  }
  ::unlink(path);

  struct Case {
    std::string line, refusal_start;
  };
  const Case cases[] = {
      {R"({"id":2,"cmd":"x","body_file":5})", "\"body_file\" must be a string"},
      {R"({"id":2,"cmd":"x","body_file":"/nonexistent/file"})", "\"body_file\": "},
      {R"({"id":2,"cmd":"x","body_file":"/tmp"})", "\"body_file\": "},
  };
  for (const auto& c : cases) {
    auto refused = parse_request(c.line);
    ASSERT_FALSE(refused.has_value()) << c.line;
    EXPECT_EQ(refused.error().id, 2) << c.line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(refused.error().text.rfind(c.refusal_start, 0), 0u) << refused.error().text;
  }
}

TEST(HeadlessRequestLine, Forms) {
  auto json = parse_request(R"({"id":7,"cmd":"x","args":{"a":1}})");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->id, 7);
  EXPECT_EQ(std::get<Json>(json->payload), (Json{{"a", 1}}));

  auto raw = parse_request(R"({"id":"r","cmd":"files_upload","body_b64":"AAE=","headers":{"name":"a"}})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<client::Bytes>(raw->payload), (client::Bytes{0, 1}));
  EXPECT_EQ(raw->headers.at("name"), "a");

  // Only the command is required: a missing id becomes null and missing arguments become an empty
  // object.
  auto bare = parse_request(R"({"cmd":"restore"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->id.is_null());
  EXPECT_EQ(std::get<Json>(bare->payload), Json::object());

  auto shell = parse_request(R"({"id":2,"shell_event":"deep-link://new-url","payload":["orvanta://join/h/ABCDEFGHJK"]})");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->shell_event, "deep-link://new-url");
  EXPECT_EQ(shell->shell_payload, Json::array({"orvanta://join/h/ABCDEFGHJK"}));
  auto no_payload = parse_request(R"({"shell_event":"x"})");
  ASSERT_TRUE(no_payload.has_value());
  EXPECT_TRUE(no_payload->shell_payload.is_null());

  for (const char* bad : {"[]", R"({"id":1})", R"({"shell_event":1,"cmd":"x"})", R"({"cmd":5})", R"({"cmd":"x","body_b64":"%"})",
                          R"({"cmd":"x","headers":{"a":1}})", R"({"cmd":"x","headers":[]})"}) {
    EXPECT_FALSE(parse_request(bad).has_value()) << bad;
  }
  // The request object adds one level, so 129 arrays nest 130 deep and are refused, while the 127
  // further down nest 128 deep and pass.
  const std::string deep = "{\"cmd\":\"x\",\"args\":" + std::string(129, '[') + std::string(129, ']') + "}";
  auto refused = parse_request(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "unreadable request: recursion limit exceeded");
  const std::string fine = "{\"cmd\":\"x\",\"args\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parse_request(fine).has_value());
}

TEST(HeadlessRequestLine, RefusalsAnswerTheCommandsIdAndKeepTheirTextShort) {
  const std::string big(5 << 20, 'x');
  std::string umlauts;
  // Each umlaut takes two bytes in UTF-8. The two cases built from this text differ by one leading
  // byte, so a cut at a fixed byte position would split a character in one of them.
  for (int i = 0; i < 1000; ++i) umlauts += "\u00e4";
  struct Case {
    std::string line;
    Json id;
    std::string text;  // whole, or the start of a cut text
  };
  // The id comes back only when the line is readable, "cmd" is a string and the id itself is
  // acceptable; otherwise the refusal carries null. 18446744073709551616 is one above the largest
  // unsigned 64-bit number, and 1e3 is refused although its value is whole.
  const Case cases[] = {
      {R"({"id":7,"cmd":"x","body_b64":"%"})", 7, R"("body_b64" is not base64)"},
      {R"({"id":"r","cmd":"x","body_b64":1})", "r", R"("body_b64" must be a string)"},
      {R"({"id":[1],"cmd":"x","headers":[]})", Json::array({1}), R"("headers" must be an object)"},
      {R"({"id":8,"cmd":"x","headers":{"a":1}})", 8, R"(header "a" must be a string)"},
      {R"({"id":9})", nullptr, R"(request needs "cmd" as a string)"},
      {R"({"id":9,"shell_event":1})", nullptr, R"("shell_event" must be a string)"},
      {R"({"id":18446744073709551616,"cmd":"x"})", nullptr, R"("id" must be a whole number of at most 64 bits)"},
      {R"({"id":1e3,"cmd":"x"})", nullptr, R"("id" must be a whole number of at most 64 bits)"},
      // Megabytes of malformed input are not echoed back whole.
      {"{\"id\":1,\"cmd\":\"" + big, nullptr, "unreadable request: "},
      {"\"" + umlauts, nullptr, "unreadable request: "},
      {"\"y" + umlauts, nullptr, "unreadable request: "},
      {R"({"id":2,"cmd":"x","headers":{")" + big + R"(":1}})", 2, "header \"xxx"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().id, c.id) << c.text;
    const std::string& text = r.error().text;
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text.substr(0, 400);
    EXPECT_LE(text.size(), kMaxRefusalText + std::string("…").size());
    // dump throws on invalid UTF-8, so it detects a cut in the middle of a character.
    EXPECT_NO_THROW((void)Json(text).dump()) << "a character cut in half";
  }
  auto line = refusal_line(parse_request(R"({"id":5,"cmd":"x","body_b64":"="})").error());
  EXPECT_EQ(line, R"({"id":5,"err":"\"body_b64\" is not base64"})");
}

TEST(HeadlessRequestLine, IdsUpToSixtyFourBitsStayExact) {
  // The two extremes would lose digits if they passed through a double. The quoted number is a
  // string id and keeps its quotes.
  for (const char* id : {"18446744073709551615", "-9223372036854775808", "0", "\"18446744073709551616\""}) {
    auto r = parse_request(std::string(R"({"cmd":"x","id":)") + id + "}");
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(ok_line(r->id, "null"), std::string(R"({"id":)") + id + R"(,"ok":null})");
  }
}

TEST(HeadlessOutputLines, Forms) {
  // The result is handed over as finished JSON text, so "null" appears without quotes, whereas
  // err_line takes a Json value and escapes it.
  EXPECT_EQ(ok_line(3, "null"), R"({"id":3,"ok":null})");
  EXPECT_EQ(ok_bytes_line("a", {1, 2, 3}), R"({"id":"a","ok_b64":"AQID"})");
  EXPECT_EQ(err_line(nullptr, Json("x\"y")), R"({"id":null,"err":"x\"y"})");
  EXPECT_EQ(event_line("orvanta://join", "null"), R"({"event":"orvanta://join","payload":null})");
  EXPECT_EQ(channel_bytes_line(4, std::vector<std::uint8_t>{1, 2, 3}), R"({"channel":4,"b64":"AQID"})");
  EXPECT_EQ(channel_bytes_line(4, {}), R"({"channel":4,"b64":""})");
  EXPECT_EQ(channel_json_line(5, R"({"a":1})"), R"({"channel":5,"json":{"a":1}})");
  EXPECT_EQ(channel_end_line(18446744073709551615u), R"({"channel":18446744073709551615,"end":true})");
}

}  // namespace
}  // namespace orvanta::headless
