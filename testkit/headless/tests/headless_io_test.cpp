#include <gtest/gtest.h>

#include "testkit/headless/headless_io.hpp"

namespace orvanta::headless {
namespace {

using client::Json;

TEST(HeadlessBase64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(b), c.text);
    EXPECT_EQ(base64_decode(c.text), b) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zg==Zg==", "Zm9v!A==", "=Zg="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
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
  const std::string deep = "{\"cmd\":\"x\",\"args\":" + std::string(129, '[') + std::string(129, ']') + "}";
  auto refused = parse_request(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unreadable request: recursion limit exceeded");
  const std::string fine = "{\"cmd\":\"x\",\"args\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parse_request(fine).has_value());
}

TEST(HeadlessOutputLines, Forms) {
  EXPECT_EQ(ok_line(3, "null"), R"({"id":3,"ok":null})");
  EXPECT_EQ(ok_bytes_line("a", {1, 2, 3}), R"({"id":"a","ok_b64":"AQID"})");
  EXPECT_EQ(err_line(nullptr, Json("x\"y")), R"({"id":null,"err":"x\"y"})");
  EXPECT_EQ(event_line("orvanta://join", "null"), R"({"event":"orvanta://join","payload":null})");
}

}  // namespace
}  // namespace orvanta::headless
