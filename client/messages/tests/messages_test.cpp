/*
 * Pins down the text the message client builds for request paths and bodies, and how it turns
 * replies back into values. Tables of cases run through one shared check each. For a history page
 * that check decodes the reply and writes the result again in the front-end form, so one row
 * covers both what the reader accepts and what the writer produces. Failing rows stop at the
 * decoder and may name a part of the error they expect.
 */
#include "client/messages/messages.hpp"

#include <gtest/gtest.h>

namespace orvanta::client {
namespace {

TEST(MessagesPath, QueryItemsInOrder) {
  EXPECT_EQ(messages_path(ChannelId(20), MessageId(900), 50), "/channels/20/messages?before=900&limit=50");
  EXPECT_EQ(messages_path(ChannelId(20), std::nullopt, 50), "/channels/20/messages?limit=50");
  EXPECT_EQ(messages_path(ChannelId(20), MessageId(900), std::nullopt), "/channels/20/messages?before=900");
  // The largest unsigned 64-bit id has to come out digit for digit; a signed number or a double on
  // the way would change it. With both options absent the path ends without a question mark.
  EXPECT_EQ(messages_path(ChannelId(18446744073709551615ull), std::nullopt, std::nullopt),
            "/channels/18446744073709551615/messages");
}

// The path is written from the parsed emoji, so custom:007 becomes the number 7 and its path ends
// in custom%3A7. The colon and the bytes beyond ASCII are percent-encoded, while the plain digit 1
// of the keycap stays as it is.
TEST(ReactionPath, EncodesTheEmojiSegment) {
  struct {
    const char* emoji;
    const char* path;
  } cases[] = {
      {"custom:5", "/channels/3/messages/55/reactions/custom%3A5"},
      {"custom:007", "/channels/3/messages/55/reactions/custom%3A7"},
      {"\xF0\x9F\x91\x8D", "/channels/3/messages/55/reactions/%F0%9F%91%8D"},
      {"1\xE2\x83\xA3", "/channels/3/messages/55/reactions/1%E2%83%A3"},
  };
  for (const auto& c : cases) {
    auto emoji = parse_emoji_ref(c.emoji);
    ASSERT_TRUE(emoji) << c.emoji;
    EXPECT_EQ(reaction_path(ChannelId(3), MessageId(55), *emoji), c.path) << c.emoji;
  }
}

// Content is written even when it is empty, but ciphertext is left out when absent and attachments
// when the list is empty. The bytes 1, 2, 3, 250 need padding and the plus sign, which tells
// standard base64 from its URL variant.
TEST(NewMessageBody, MembersOnlyWhenPresent) {
  struct {
    NewMessage message;
    const char* body;
  } cases[] = {
      {{"hello", std::nullopt, {}}, R"({"content":"hello"})"},
      {{"hello", std::nullopt, {FileId(7), FileId(9)}}, R"({"content":"hello","attachments":[7,9]})"},
      {{"  spaced \"q\" ", std::nullopt, {}}, R"({"content":"  spaced \"q\" "})"},
      {{"", std::nullopt, {}}, R"({"content":""})"},
      {{"", std::vector<std::uint8_t>{1, 2, 3, 250}, {}}, R"({"content":"","ciphertext":"AQID+g=="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(new_message_body(c.message), c.body);
}

// Decoding then writing the front-end form.
struct PageCase {
  const char* reply;
  const char* front;  // nullptr: the page fails
  // A part of the error message to look for; read only when front is null.
  const char* failure = "";
};

class HistoryPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(HistoryPage, DecodesAndWritesFrontEndForm) {
  const auto& c = GetParam();
  auto page = messages_from_json(c.reply);
  if (!c.front) {
    ASSERT_FALSE(page) << c.reply;
    EXPECT_NE(page.error().message().find(c.failure), std::string::npos) << page.error().message();
    return;
  }
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(serialize_channel_messages(*page), c.front);
}

// A macro rather than a constant, since only literals join with the raw strings around them.
#define BODY_P R"("body":{"kind":"plaintext","data":"hi"})"

// A message may come as an object with its members in any order or as an array in fixed order. The
// array needs its first six values, so five fail for want of the timestamp; mentions,
// mention_everyone and reactions may follow. The writer drops empty mentions and a false
// mention_everyone. Those two may be missing from a reply but not null.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryPage,
    ::testing::Values(
        PageCase{"[]", "[]"},
        PageCase{" [ ] \n", "[]"},
        PageCase{R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4,"mentions":[],"mention_everyone":false}])",
                 R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4}])"},
        PageCase{R"([{"timestamp_ms":4,"mention_everyone":true,"x":{"y":1},"author":3,"channel":2,"id":1,)"
                 R"("body":{"data":"hi","kind":"plaintext"},"mentions":[8,9]}])",
                 R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4,"mentions":[8,9],"mention_everyone":true}])"},
        PageCase{R"([{"id":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":"AQID"},"timestamp_ms":4,)"
                 R"("attachments":[{"size":10,"content_type":"image/png","name":"a.png","id":6}],)"
                 R"("reactions":[{"emoji":"custom:007","users":[3]},{"emoji":"\ud83d\udc4d","users":[]}]}])",
                 R"([{"id":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":"AQID"},)"
                 R"("attachments":[{"id":6,"name":"a.png","content_type":"image/png","size":10}],"timestamp_ms":4,)"
                 R"("reactions":[{"emoji":"custom:7","users":[3]},{"emoji":")" "\xF0\x9F\x91\x8D" R"(","users":[]}]}])"},
        PageCase{R"([[1,2,3,["plaintext","hi"],[],4]])", R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4}])"},
        PageCase{R"([[1,2,3,["plaintext","hi"],[],4,[5],true,[["custom:1",[2]]]]])",
                 R"([{"id":1,"channel":2,"author":3,)" BODY_P
                 R"(,"timestamp_ms":4,"mentions":[5],"mention_everyone":true,"reactions":[{"emoji":"custom:1","users":[2]}]}])"},
        PageCase{R"([[1,2,3,["plaintext","hi"],[]]])", nullptr},
        PageCase{R"([{"id":1,"channel":2,"author":3,"body":{"kind":"html","data":"hi"},"timestamp_ms":4}])", nullptr},
        PageCase{R"([{"id":1,"channel":2,"author":3,"body":{"kind":"mls_ciphertext","data":"A"},"timestamp_ms":4}])", nullptr},
        PageCase{R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4,"reactions":[{"emoji":"custom:","users":[]}]}])",
                 nullptr, "kein gültiges Emoji"},
        PageCase{R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4,"mentions":null}])", nullptr},
        PageCase{R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4,"mention_everyone":null}])", nullptr},
        PageCase{R"([{"id":1,"channel":2,"author":3,)" BODY_P R"(}])", nullptr, "missing field `timestamp_ms`"},
        PageCase{R"([{"id":1,"id":1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4}])", nullptr, "duplicate field `id`"},
        PageCase{R"([{"id":-1,"channel":2,"author":3,)" BODY_P R"(,"timestamp_ms":4}])", nullptr},
        PageCase{R"({"messages":[]})", nullptr},
        PageCase{R"([] [])", nullptr}));

TEST(CreatedReply, IdRequiredOtherMembersIgnored) {
  // The id is read from either record form, and the extra member does not disturb it.
  EXPECT_EQ(created_id_from_json(R"({"id":55,"extra":1})").value(), MessageId(55));
  EXPECT_EQ(created_id_from_json("[55]").value(), MessageId(55));
  auto missing = created_id_from_json("{}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `id`"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::client
