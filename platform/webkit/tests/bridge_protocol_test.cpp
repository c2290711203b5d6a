/*
 * Covers the text formats exchanged between page and shell. One half checks what comes in:
 * addresses, origins, headers, body sizes and channel references, with malformed input refused
 * rather than repaired. The other half checks the scripts going out, which must keep messages in
 * order and carry arbitrary text as string literals without changing it. Both halves call plain
 * functions with strings, so no window or web view is needed.
 */
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "platform/webkit/bridge_protocol.hpp"
#include "platform/webkit/byte_channels.hpp"

namespace orvanta::platform::webkit {
namespace {

TEST(BridgeProtocol, OnlyTheEmbeddedOriginMayBeShown) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  // The host must be exactly "app", ended by a slash or the end of the address. A prefix test
  // alone would let "app.evil", "appx" or "app@evil" through, and a port is refused too. Of the
  // about: addresses here, blank and srcdoc pass while config does not.
  const Case cases[] = {
      {"orvanta-ui://app/index.html", true},
      {"orvanta-ui://app/", true},
      {"orvanta-ui://app", true},
      {"orvanta-ui://app/styleguide?x=1#y", true},
      {"orvanta-ui://app.evil/index.html", false},
      {"orvanta-ui://appx/", false},
      {"orvanta-ui://app@evil/", false},
      {"orvanta-ui://app:80/", false},
      {"ORVANTA-UI://evil/", false},
      {"https://example.org/", false},
      {"http://127.0.0.1:1420/", false},
      {"file:///home/user/picture.png", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:config", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri, false), c.allowed) << c.uri;
  // With the second argument true, about:blank is no longer accepted, while the embedded origin
  // still is.
  EXPECT_FALSE(navigation_allowed("about:blank", true));
  EXPECT_TRUE(navigation_allowed("orvanta-ui://app/x", true));
}

TEST(BridgeProtocol, CallsAreAcceptedFromTheEmbeddedOriginOnly) {
  EXPECT_TRUE(origin_allowed("orvanta-ui://app"));
  // An origin is compared as a whole, so a trailing slash or capitals are enough to refuse it.
  // Browsers send "null" for opaque origins, such as sandboxed frames, and that must not pass
  // either.
  for (const char* o : {"null", "orvanta-ui://app/", "https://example.org", "orvanta-ui://app.evil",
                        "ORVANTA-UI://APP", ""}) {
    EXPECT_FALSE(origin_allowed(o)) << o;
  }
}

TEST(BridgeProtocol, CallHeaders) {
  // The header is a percent-encoded JSON object and is decoded once: "%2520" becomes "%20" and
  // stays so, while "%C3%A4" becomes the two UTF-8 bytes of one letter. Decoding twice would alter
  // names that contain a percent sign.
  auto ok = parse_call_headers(
      "%7B%22instance%22%3A%223%22%2C%22name%22%3A%22Bild%2520%C3%A4.png%22%2C%22strip-metadata%22%3A%221%22%7D");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ(ok->at("instance"), "3");
  EXPECT_EQ(ok->at("name"), "Bild%20\xC3\xA4.png");  // values stay as the page wrote them
  EXPECT_EQ(ok->at("strip-metadata"), "1");

  // An absent or empty header means no headers and is not an error.
  auto none = parse_call_headers("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // In order: an unclosed object, an array, a number and a null as values, two broken percent
  // escapes, and text that is no JSON. Values must be strings; they are not converted.
  for (const char* bad : {"%7B", "%5B%5D", "%7B%22a%22%3A1%7D", "%7B%22a%22%3Anull%7D", "%zz", "%7",
                          "not json"}) {
    EXPECT_FALSE(parse_call_headers(bad).has_value()) << bad;
  }
}

TEST(BridgeProtocol, BodySize) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> size;
  };
  // Digits only, without sign, space or exponent. The result is unsigned, yet the largest accepted
  // size is 2^63 - 1, so it also fits a signed 64-bit length; one more is refused instead of
  // wrapping.
  const Case cases[] = {
      {"0", 0},
      {"1073741824", 1073741824},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_body_size(c.text), c.size) << c.text;
}

TEST(BridgeProtocol, ChannelReferences) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  // Unlike body sizes, ids use the full unsigned range up to 2^64 - 1. The prefix is
  // case-sensitive and must start the text, and nothing may follow the digits.
  const Case cases[] = {
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:42", 42},
      {"__CHANNEL__:18446744073709551615", 18446744073709551615ull},
      {"__CHANNEL__:18446744073709551616", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:+1", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"__CHANNEL__:0x1", std::nullopt},
      {"__channel__:1", std::nullopt},
      {"x__CHANNEL__:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_channel_ref(c.text), c.id) << c.text;
}

TEST(BridgeProtocol, ChannelArgumentsAreMappedToRunWideHandles) {
  Json args = Json::parse(R"({"channel":"__CHANNEL__:7","nested":{"list":["__CHANNEL__:2","__CHANNEL__:9",
    "__CHANNEL__:x",3]},"other":"text __CHANNEL__:7"})");
  // The callback maps the page's id to a handle, here by adding 1000, so 7 becomes 1007. The walk
  // reaches into nested objects and arrays, and replaces a string only when all of it is a
  // reference: "text __CHANNEL__:7" stays.
  rewrite_channel_refs(args, [](std::uint64_t id) -> std::optional<std::uint64_t> {
    if (id == 9) return std::nullopt;  // refused: left as it was
    return id + 1000;
  });
  EXPECT_EQ(args["channel"], "__CHANNEL__:1007");
  EXPECT_EQ(args["nested"]["list"][0], "__CHANNEL__:1002");
  EXPECT_EQ(args["nested"]["list"][1], "__CHANNEL__:9");
  EXPECT_EQ(args["nested"]["list"][2], "__CHANNEL__:x");
  EXPECT_EQ(args["nested"]["list"][3], 3);
  EXPECT_EQ(args["other"], "text __CHANNEL__:7");
}

TEST(BridgeProtocol, ChannelBatchesGoToTheirPageInOrder) {
  auto msg = [](const char* page, std::uint64_t id, std::uint32_t index, std::uint8_t kind,
                std::string payload, bool end = false) {
    ChannelMessage m;
    m.page = page;
    m.page_id = id;
    m.index = index;
    m.kind = kind;
    m.payload = std::move(payload);
    m.end = end;
    return m;
  };
  std::string s = channel_batch_script({msg("p1", 3, 0, kFrameBytes, "AAEC"),
                                        msg("p1", 3, 1, kFrameJson, R"({"a":"</script>"})"),
                                        msg("p1", 3, 2, 0, "", true),
                                        msg("p2", 1, 0, kFrameBytes, "")});
  // Neighbouring messages of one page share a single call, and a new page starts another. An entry
  // holds id, index, kind and payload; the end marker is the short form [3,2,2], with 2 in the
  // place of the kind and no payload. JSON travels as a string literal, with "<" escaped.
  EXPECT_EQ(s,
            "window.__ORVANTA_SHELL__&&window.__ORVANTA_SHELL__.__channel(\"p1\",[[3,0,0,\"AAEC\"],"
            "[3,1,1,\"{\\\"a\\\":\\\"\\u003c/script>\\\"}\"],[3,2,2]]);"
            "window.__ORVANTA_SHELL__&&window.__ORVANTA_SHELL__.__channel(\"p2\",[[1,0,0,\"\"]]);");
  EXPECT_EQ(channel_batch_script({}), "");
}

TEST(BridgeProtocol, ScriptLiteralsCarryAnyTextUnchanged) {
  // Texts that could break out of a literal or a script element: quotes, backslashes, line breaks,
  // a closing tag, control characters, and the separators U+2028 and U+2029, which older
  // JavaScript treats as line ends inside strings.
  const std::string texts[] = {
      "",
      "plain",
      R"({"section":"system","value":{"tray":true}})",
      "quote \" backslash \\ slash /",
      "lines\nand\rtabs\t",
      "</script><script>alert(1)</script>",
      "control \x01\x1f\x7f",
      "line sep \xE2\x80\xA8 para sep \xE2\x80\xA9",
      "umlaut \xC3\xA4 emoji \xF0\x9F\x98\x80",
  };
  for (const auto& t : texts) {
    std::string lit = js_string_literal(t);
    EXPECT_EQ(lit.find('\n'), std::string::npos);
    EXPECT_EQ(lit.find("</"), std::string::npos);
    EXPECT_EQ(lit.find("\xE2\x80\xA8"), std::string::npos);
    // The literal is also a JSON string: decoding gives the text back.
    auto back = parse_json(lit);
    ASSERT_TRUE(back.has_value()) << lit;
    EXPECT_EQ(back->get<std::string>(), t);
  }
}

TEST(BridgeProtocol, EventBatchesKeepTheirOrder) {
  std::string s = event_batch_script({{"orvanta://state", R"({"instance":1})"},
                                      {"orvanta://join", "null"},
                                      {"orvanta://state", R"({"instance":2})"}});
  // The payload is expected as a quoted string with escaped quotes, not as a bare object. Two
  // events share a name, so the instance numbers tell them apart.
  auto a = s.find(R"("{\"instance\":1}")");
  auto b = s.find(R"("orvanta://join","null")");
  auto c = s.find(R"("{\"instance\":2}")");
  // Needed before comparing: npos is the largest value, so a missing later event would pass the
  // "less than" checks.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The guard makes the script do nothing when the page has no bridge object yet.
  EXPECT_TRUE(s.starts_with("window.__ORVANTA_SHELL__&&"));
}

}  // namespace
}  // namespace orvanta::platform::webkit
