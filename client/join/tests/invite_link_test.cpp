/*
 * Fixes the text rules of invite links: parsing, code normalising, building and trimming, along
 * with the text helpers behind the join commands. None of it needs a server or an app. Parsing and
 * normalising run from tables, one test per row, while the builders, trimming and helpers are
 * checked by plain tests below them.
 */
#include "client/join/invite_link.hpp"
#include "client/join/join_commands.hpp"

#include <gtest/gtest.h>

namespace orvanta::client {
namespace {

// One row: `text` goes to parse_invite_link and the result is compared whole, host and code
// together. An expected std::nullopt means the text must be refused.
struct LinkCase {
  const char* text;
  std::optional<InviteLink> expected;
};

class ParseInviteLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ParseInviteLink, YieldsHostAndCodeOrNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_invite_link(c.text), c.expected) << c.text;
}

// The code is in canonical form, upper case without hyphens, and the first rows of the table reach
// it from different spellings.
const InviteLink kChat{"chat.example.org", "ABCDEFGHJK"};

// Scheme and path words are matched by exact case, and a query, a fragment or an extra path
// segment refuses the link. Outer white space and trailing slashes are ignored. The host comes
// back as written, capitals and port included, and "invite" is an acceptable host name. Percent
// escapes are not decoded, so "AB%43DEFGHJK" is refused although %43 stands for "C".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInviteLink,
    ::testing::Values(
        LinkCase{"orvanta://join/chat.example.org/ABCD-EFGH-JK", kChat},
        LinkCase{" \norvanta://join/chat.example.org/ABCD-EFGH-JK//", kChat},
        LinkCase{"\xE3\x80\x80orvanta://join/chat.example.org/ABCDEFGHJK\xC2\xA0", kChat},
        LinkCase{"https://chat.example.org/invite/ABCDEFGHJK", kChat},
        LinkCase{"http://chat.example.org/invite/abcd-efgh-jk/", kChat},
        LinkCase{"HTTPS://chat.example.org/invite/ABCDEFGHJK", std::nullopt},
        LinkCase{"Orvanta://join/chat.example.org/ABCDEFGHJK", std::nullopt},
        LinkCase{"https://chat.example.org/Invite/ABCDEFGHJK", std::nullopt},
        LinkCase{"https://chat.example.org/invite/ABCDEFGHJK?a=1", std::nullopt},
        LinkCase{"https://chat.example.org/invite/ABCDEFGHJK#x", std::nullopt},
        LinkCase{"https://chat.example.org/app/invite/ABCDEFGHJK", std::nullopt},
        LinkCase{"https://chat.example.org//invite/ABCDEFGHJK", std::nullopt},
        LinkCase{"https:///invite/ABCDEFGHJK", std::nullopt},
        LinkCase{"https://chat.example.org", std::nullopt},
        LinkCase{"https://chat.example.org/join/ABCDEFGHJK", std::nullopt},
        LinkCase{"orvanta://join/chat.example.org/x/ABCDEFGHJK", std::nullopt},
        LinkCase{"orvanta://join//ABCDEFGHJK", std::nullopt},
        LinkCase{"orvanta://join/chat.example.org", std::nullopt},
        LinkCase{"orvanta://join/chat.example.org/", std::nullopt},
        LinkCase{"orvanta://join/Chat.Example.org:8443/ABCDEFGHJK", InviteLink{"Chat.Example.org:8443", "ABCDEFGHJK"}},
        LinkCase{"orvanta://join/[::1]:8443/ABCDEFGHJK", InviteLink{"[::1]:8443", "ABCDEFGHJK"}},
        LinkCase{"orvanta://join/invite/chat.example.org/ABCDEFGHJK", std::nullopt},
        LinkCase{"orvanta://join/invite/ABCDEFGHJK", InviteLink{"invite", "ABCDEFGHJK"}},
        LinkCase{"orvanta://join/h/AB%43DEFGHJK", std::nullopt},
        LinkCase{"orvanta://join/h/ABCDEFGHJ", std::nullopt},
        LinkCase{"", std::nullopt},
        LinkCase{"ABCDEFGHJK", std::nullopt}));

struct CodeCase {
  const char* text;
  std::optional<std::string> expected;
};

class NormalizeInviteCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(NormalizeInviteCode, GivesCanonicalCodeOrNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(normalize_invite_code(c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeInviteCode,
    ::testing::Values(CodeCase{"abcd efgh jk", "ABCDEFGHJK"},
                      CodeCase{"iLo-xyz-pqrs", "110XYZPQRS"},
                      CodeCase{"0123456789", "0123456789"},
                      CodeCase{"--AB CD-EF GH-JK--", "ABCDEFGHJK"},
                      CodeCase{"ABCDEFGHJU", std::nullopt},
                      CodeCase{"abcdefghju", std::nullopt},
                      CodeCase{"ABCDEFGHJ", std::nullopt},
                      CodeCase{"ABCDEFGHJKM", std::nullopt},
                      CodeCase{"ABCDE\tFGHJK", std::nullopt},
                      CodeCase{"ABCDE\xC2\xA0" "FGHJK", std::nullopt},
                      CodeCase{"\xC3\xA4" "BCDEFGHJK", std::nullopt},
                      CodeCase{"", std::nullopt}));

// The client link keeps only host and port, so "/community" is lost there, while the browser link
// keeps scheme and path. A trailing slash on the base must not produce a double slash, and a base
// without a scheme works too.
TEST(InviteLinkBuilders, ClientLinkKeepsSiteAndPortAndDropsPath) {
  struct {
    const char* base;
    const char* client;
    const char* browser;
  } cases[] = {
      {"https://chat.example.org:8443", "orvanta://join/chat.example.org:8443/AB-CD",
       "https://chat.example.org:8443/invite/AB-CD"},
      {"https://chat.example.org/community", "orvanta://join/chat.example.org/AB-CD",
       "https://chat.example.org/community/invite/AB-CD"},
      {"http://10.0.0.5:3000/", "orvanta://join/10.0.0.5:3000/AB-CD", "http://10.0.0.5:3000/invite/AB-CD"},
      {"chat.example.org/x", "orvanta://join/chat.example.org/AB-CD", "chat.example.org/x/invite/AB-CD"},
  };
  // "AB-CD" is too short to be a valid code, which shows that the builders insert the code without
  // checking or normalising it.
  for (const auto& c : cases) {
    EXPECT_EQ(client_invite_link(c.base, "AB-CD"), c.client) << c.base;
    EXPECT_EQ(browser_invite_link(c.base, "AB-CD"), c.browser) << c.base;
  }
}

TEST(InviteLinkBuilders, BuiltLinksParseBack) {
  for (const char* base : {"https://Chat.example.org:8443", "http://127.0.0.1:9000"}) {
    auto client = parse_invite_link(client_invite_link(base, "abcd-efgh-jk"));
    auto browser = parse_invite_link(browser_invite_link(base, "abcd-efgh-jk"));
    // This has to be an ASSERT: the lines below dereference both optionals, which would be
    // undefined if either parse had failed.
    ASSERT_TRUE(client && browser) << base;
    EXPECT_EQ(client->code, "ABCDEFGHJK");
    EXPECT_EQ(*client, *browser);
    // The search is case-sensitive, so for the first base it also proves that the capital in
    // "Chat.example.org:8443" survived building and parsing.
    EXPECT_EQ(std::string(base).find(client->host) != std::string::npos, true);
  }
}

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceKindAtBothEndsOnly) {
  // The literal is split before "a b" because "\x0C" would otherwise take the "a" as another hex
  // digit. The tail holds multi-byte spaces, so trimming from the end has to step back by whole
  // characters, not by bytes.
  EXPECT_EQ(trim_unicode_space(" \t\r\n\x0B\x0C" "a b" "\xE2\x80\xA8\xE2\x80\x83\xC2\x85"), "a b");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  // A lone 0xFF is not valid UTF-8; it must stop the trimming and stay in the text.
  EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
}

TEST(JoinAddress, SchemeOfTheLinkDecidesTheAddress) {
  EXPECT_EQ(invite_link_address(" https://h:1/invite/ABCDEFGHJK", "h:1"), "https://h:1");
  EXPECT_EQ(invite_link_address("http://h/invite/ABCDEFGHJK", "h"), "http://h");
  // The client form names no scheme, so the result is the bare host and the lookup has to find the
  // scheme.
  EXPECT_EQ(invite_link_address("orvanta://join/h/ABCDEFGHJK", "h"), "h");
}

TEST(JoinBodies, SetupCheckBodyAndResolutionReply) {
  EXPECT_EQ(setup_check_body("to\"ken"), R"({"setup_token":"to\"ken"})");
  // Aggregate initialisation follows the declaration order of InstanceInfo. The expected text
  // below shows which value lands where, and since it is compared as text, the key order counts
  // too.
  api::InstanceInfo info{"Test", JoinPolicy::Invite, 1, false, api::InviteStatus::Valid};
  EXPECT_EQ(serialize_join_resolution("https://h", "ABCDEFGHJK", info),
            R"({"server_url":"https://h","code":"ABCDEFGHJK","preview":{"name":"Test","join_policy":"invite",)"
            R"("protocol_version":1,"setup_required":false,"invite":"valid"}})");
}

}  // namespace
}  // namespace orvanta::client
