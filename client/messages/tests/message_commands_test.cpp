/*
 * Runs the message commands through the dispatcher against a scripted server and compares both the
 * answer text and the exact requests that left. A test scripts the reply for a path, calls the
 * command, and then reads sent(), which also clears the record, so each check covers what happened
 * since the previous one. Every test starts connected with a known but empty server state. The
 * tests about conversations replace that state or fill the conversation slot directly.
 */
#include "client/conversations/conversation_state.hpp"
#include "client/messages/messages.hpp"
#include "client/messages/tests/command_fixture.hpp"

namespace orvanta::client {
namespace {

class MessageCommands : public testing::CommandFixture {
 protected:
  // The empty state counts as arrived. Without it each send_message would answer not_connected
  // before any request was made.
  MessageCommands() {
    register_message_commands(*table);
    connect(server.http_url());
    set_community(CommunityState{});
  }

  // The server's state as the session task holds it once "ready" arrived;
  // null leaves the slot as it is before then.
  void set_community(std::optional<CommunityState> state) {
    auto& reg = instances_of(*t.app);
    std::shared_ptr<CommunitySlot> slot;
    {
      // The registry lock covers just the lookup and is released before the slot's own lock is
      // taken. The entry has to exist already, so connect must run first.
      std::lock_guard lock(reg.entries_mu);
      slot = reg.find(kInstance)->community;
    }
    std::lock_guard lock(slot->mu);
    slot->state = std::move(state);
  }
};

TEST_F(MessageCommands, FetchSendsPageQueryAndWritesFrontEndForm) {
  // Scripts name the path without the server's "/team" base, while the recorded targets include
  // it. The empty "mentions" list in the reply is missing from the expected front-end form.
  server.script({{"method", "GET"}, {"path", "/api/v1/channels/20/messages"}, {"status", 200},
                 {"body", R"([{"id":5,"channel":20,"author":1,"body":{"kind":"plaintext","data":"hi"},"timestamp_ms":9,"mentions":[]}])"}});
  EXPECT_EQ(call("fetch_messages", {{"instance", 1}, {"channel", 20}, {"before", 900}}),
            R"(ok:[{"id":5,"channel":20,"author":1,"body":{"kind":"plaintext","data":"hi"},"timestamp_ms":9}])");
  // Has to be read before sent(), which clears the recorded requests and their headers.
  EXPECT_EQ(bearer(), "Bearer tok");
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /team/api/v1/channels/20/messages?before=900&limit=50"});
  // A null `before` counts as absent, so just the fixed page size remains in the query.
  call("fetch_messages", {{"instance", 1}, {"channel", 20}, {"before", nullptr}});
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /team/api/v1/channels/20/messages?limit=50"});
}

TEST_F(MessageCommands, FetchFailuresMapToUiErrors) {
  // Answers are compared by their start, which leaves the decoder's own wording open. An empty
  // reply is a protocol error, a 200 whose records cannot be decoded counts as unreachable, and a
  // server error keeps its code and message.
  struct {
    int status;
    Json body;
    const char* answer_start;
  } cases[] = {
      {204, "", R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})"},
      {200, R"([{"id":1}])", R"(err:{"code":"unreachable")"},
      {200, R"([[1,2,3,["plaintext","x"],[]]])", R"(err:{"code":"unreachable")"},
      {403, Json{{"code", "forbidden"}, {"message", "nein"}}, R"(err:{"code":"forbidden","detail":"nein"})"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's script, which has the same path, so that it cannot answer for
    // this one.
    server.clear_scripts();
    server.script({{"path", "/api/v1/channels/3/messages"}, {"status", c.status}, {"body", c.body}});
    auto answer = call("fetch_messages", {{"instance", 1}, {"channel", 3}});
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.status << " " << answer;
  }
  // A negative id is refused as an argument error and not as a UI error with a code.
  EXPECT_EQ(call("fetch_messages", {{"instance", 1}, {"channel", 3}, {"before", -1}}).rfind("err:\"invalid args", 0), 0u);
}

TEST_F(MessageCommands, SendPostsExactBodies) {
  server.script({{"method", "POST"}, {"path", "/api/v1/channels/4/messages"}, {"status", 201}, {"body", R"({"id":55})"}});
  // Content is passed on untouched: surrounding spaces stay and empty text is still posted. An
  // empty attachment list gives the same body as none.
  struct {
    Json attachments;
    const char* content;
    const char* body;
  } cases[] = {
      {nullptr, "hello", R"({"content":"hello"})"},
      {Json::array({7, 9}), "hello", R"({"content":"hello","attachments":[7,9]})"},
      {Json::array(), " hello ", R"({"content":" hello "})"},
      {nullptr, "", R"({"content":""})"},
  };
  for (const auto& c : cases) {
    Json args = {{"instance", 1}, {"channel", 4}, {"content", c.content}};
    if (!c.attachments.is_null()) args["attachments"] = c.attachments;
    EXPECT_EQ(call("send_message", args), "ok:null");
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("POST /team/api/v1/channels/4/messages ") + c.body});
  }
  // The list reader refuses the string "a", so the command fails before a request is made.
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 4}, {"content", "x"}, {"attachments", {"a"}}})
                .rfind("err:\"invalid args `attachments`", 0),
            0u);
  EXPECT_TRUE(sent().empty());
}

// A success status alone is not enough, because the reply must carry the new id: an empty 204 is a
// protocol error, and "{}" fails to decode.
TEST_F(MessageCommands, SendReplyOutcomes) {
  server.script({{"path", "/api/v1/channels/4/messages"}, {"status", 204}});
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 4}, {"content", "x"}}),
            R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})");
  server.script({{"path", "/api/v1/channels/4/messages"}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 4}, {"content", "x"}}).rfind(R"(err:{"code":"unreachable")", 0), 0u);
}

TEST_F(MessageCommands, ConversationMessagesAreNeverSentInTheClear) {
  CommunityState state;
  // Channel 77 is in the view as a conversation, but the conversation slot has no device state,
  // which leads to conversation_not_ready.
  state.community.conversations[ChannelId(77)] = Conversation{ChannelId(77), {UserId(1), UserId(2)}, std::nullopt, 0};
  set_community(std::move(state));
  // The wildcard would accept a post to whichever channel, so an empty record shows that the
  // command itself held the message back.
  server.script({{"path", "/api/v1/channels/*"}, {"status", 201}, {"body", R"({"id":1})"}});
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "secret"}}),
            R"(err:{"code":"conversation_not_ready","detail":null})");
  EXPECT_TRUE(sent().empty());
  // A channel that is not a conversation still goes out as text.
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 78}, {"content", "open"}}), "ok:null");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(MessageCommands, AConversationNotYetInTheViewIsKnownByItsStoredGroup) {
  // Created on this device a moment ago: the group is stored, the server's
  // event that puts it in the view has not arrived.
  std::shared_ptr<ConversationSlot> conversations;
  {
    auto& reg = instances_of(*t.app);
    std::lock_guard lock(reg.entries_mu);
    conversations = reg.find(kInstance)->conversation_state;
  }
  auto store = open_memory_dm_store();
  ASSERT_TRUE(store) << store.error();
  // Filling the state makes the device count as set up, so the command gets past the not-ready
  // check and attempts a conversation send.
  conversations->state.emplace(ConversationState{std::move(*store)});
  // The lookup asks for the key alone, so placeholder bytes are enough to mark 77 as a
  // conversation.
  conversations->state->groups[ChannelId(77)] = Bytes{1, 2, 3};
  server.script({{"path", "/api/v1/channels/*"}, {"status", 201}, {"body", R"({"id":1})"}});
  server.script({{"path", "/api/v1/conversations/*"}, {"status", 201}, {"body", R"({"id":1})"}});
  // Just two things are required: the answer is not a success, and no request that went out
  // contains the text. Requests as such are allowed.
  EXPECT_NE(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "secret"}}), "ok:null");
  for (const auto& request : sent()) EXPECT_EQ(request.find("secret"), std::string::npos) << request;
  // Attachments are refused before the slot is locked, so this answer does not depend on the
  // group's contents.
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "x"}, {"attachments", {7}}}),
            R"(err:{"code":"invalid_input","detail":"Unterhaltungsnachrichten tragen keine Anhänge"})");
}

TEST_F(MessageCommands, NothingIsSentBeforeTheServersStateArrives) {
  // Right after a restore the slot is empty: 77 may be a conversation, so its
  // text must not go out in the clear.
  set_community(std::nullopt);
  server.script({{"path", "/api/v1/channels/77/messages"}, {"status", 201}, {"body", R"({"id":1})"}});
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "secret"}}),
            R"(err:{"code":"not_connected","detail":null})");
  EXPECT_TRUE(sent().empty());
  // The channel and the script stay the same and only the state has arrived. Now 77 is known not
  // to be a conversation, so its text goes out.
  set_community(CommunityState{});
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "x"}}), "ok:null");
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /team/api/v1/channels/77/messages {"content":"x"})"});
}

TEST_F(MessageCommands, ReactPutsAndDeletesEncodedEmoji) {
  server.script({{"path", "/api/v1/channels/3/messages/55/reactions/*"}, {"status", 204}});
  EXPECT_EQ(call("react", {{"instance", 1}, {"channel", 3}, {"message", 55}, {"emoji", "custom:5"}, {"add", true}}), "ok:null");
  EXPECT_EQ(call("react", {{"instance", 1}, {"channel", 3}, {"message", 55}, {"emoji", "custom:5"}, {"add", false}}), "ok:null");
  EXPECT_EQ(call("react", {{"instance", 1}, {"channel", 3}, {"message", 55}, {"emoji", "\xF0\x9F\x91\x8D"}, {"add", true}}), "ok:null");
  // Reading the record once after three calls checks their order as well. The colon becomes %3A,
  // and each of the emoji's four UTF-8 bytes is encoded separately.
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /team/api/v1/channels/3/messages/55/reactions/custom%3A5",
                                              "DELETE /team/api/v1/channels/3/messages/55/reactions/custom%3A5",
                                              "PUT /team/api/v1/channels/3/messages/55/reactions/%F0%9F%91%8D"}));
}

TEST_F(MessageCommands, InvalidEmojiAndUnknownInstanceSendNothing) {
  // An id is missing, the text is no emoji, or the number has a sign. Trying instances 1 and 9
  // shows that the emoji is judged before the instance is looked up.
  for (const char* emoji : {"custom:", "ok", "custom:+5"})
    for (int instance : {1, 9})
      EXPECT_EQ(call("react", {{"instance", instance}, {"channel", 3}, {"message", 55}, {"emoji", emoji}, {"add", true}}),
                R"(err:{"code":"invalid_input","detail":"kein gültiges Emoji"})")
          << emoji;
  const char* not_connected = R"(err:{"code":"not_connected","detail":null})";
  // With a valid emoji the lookup is reached, and the unknown instance 9 gives the same answer for
  // all three commands.
  EXPECT_EQ(call("react", {{"instance", 9}, {"channel", 3}, {"message", 55}, {"emoji", "custom:5"}, {"add", true}}), not_connected);
  EXPECT_EQ(call("fetch_messages", {{"instance", 9}, {"channel", 3}}), not_connected);
  EXPECT_EQ(call("send_message", {{"instance", 9}, {"channel", 3}, {"content", "x"}}), not_connected);
  // The record was not read earlier in this test, so this covers every call above.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace orvanta::client
