// Direct conversations through the real programs: three users, one of them
// with two devices, each device its own orvanta-headless profile, against
// orvanta-testserver. A conversation is created, its messages decrypt on
// every device and come from the cache when read again, a device registered
// later is added and reads what follows, a member who leaves is taken out
// and reads nothing more, and all of it survives a restart of the programs.
#include <algorithm>
#include <map>

#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

Json seed() {
  Json s = text_client_seed();
  s["users"].push_back({{"id", 3}, {"username", "carol"}, {"password", "pw"}});
  s["snapshot"]["members"].push_back(
      {{"user", 3}, {"assignments", Json::array()}, {"profile", {{"username", "carol"}, {"bot", false}}}});
  return s;
}

bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

class ConversationsE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (auto& [name, p] : programs)
        if (p) std::cerr << "--- program log " << name << "\n" << p->log() << "\n";
  }

  // The program of one device: its own profile folder, logged in as `user`.
  HeadlessProcess& device(const std::string& name, const std::string& user) {
    auto& p = programs[name];
    p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(name)});
    Json reply = p->call("connect", connect_args(server.http_url(), user));
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << p->log();
    EXPECT_TRUE(conversation_startup_done(*p));
    return *p;
  }
  HeadlessProcess& operator[](const std::string& name) { return *programs.at(name); }

  // Waits for the message event of `text` in the conversation, decrypted.
  bool reads(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto e = (*this)[name].wait_event("orvanta://message", limit, [&](const HeadlessEvent& ev) {
      const Json& m = ev.payload["message"];
      return m["channel"] == conversation && m["body"]["kind"] == "plaintext" && m["body"]["data"] == text;
    });
    return e.has_value();
  }
  bool conversation_known(HeadlessProcess& p) {
    for (int i = 0; i < 200; ++i) {
      Json state = p.call("get_state", {{"instance", 1}});
      if (state.contains("ok"))
        for (const auto& c : state["ok"]["conversations"])
          if (c["id"] == conversation) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  Json send(const std::string& name, const std::string& text) {
    return (*this)[name].call("send_message", {{"instance", 1}, {"channel", conversation}, {"content", text}});
  }
  // Sends once the device is in the conversation's group.
  bool send_when_ready(const std::string& name, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      Json answer = send(name, text);
      if (answered_null(answer)) return true;
      if (!answer.contains("err") || answer["err"]["code"] != "conversation_not_ready") return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The texts of the conversation's history as the device shows them
  // ("<cipher>" for one it cannot read).
  std::vector<std::string> history(const std::string& name) {
    Json page = (*this)[name].call("fetch_messages", {{"instance", 1}, {"channel", conversation}});
    std::vector<std::string> out;
    if (!page.contains("ok")) return {page.dump()};
    for (const auto& m : page["ok"]) out.push_back(m["body"]["kind"] == "plaintext" ? m["body"]["data"] : "<cipher>");
    std::sort(out.begin(), out.end());
    return out;
  }

  TestHome home;
  TestServer server{testkit::TestServerOptions{.seed = seed()}};
  std::map<std::string, std::unique_ptr<HeadlessProcess>> programs;
  std::uint64_t conversation = 0;
};

TEST_F(ConversationsE2e, CreateReadAddLeaveAndRestart) {
  device("alice", "alice");
  device("bob", "bob");
  device("bob2", "bob");
  device("carol", "carol");

  Json created = (*this)["alice"].call("conversation_create",
                                       {{"instance", 1}, {"members", {2, 3}}, {"title", "  Runde "}});
  ASSERT_TRUE(created.contains("ok") && created["ok"].is_number_unsigned()) << created.dump();
  conversation = created["ok"];
  auto posted = requests_to(server, "/api/v1/conversations");
  ASSERT_EQ(posted.size(), 1u);
  Json body = Json::parse(posted[0]["body"].get<std::string>());
  EXPECT_EQ(body["members"], Json::array({2, 3}));
  EXPECT_EQ(body["title"], "Runde");
  EXPECT_EQ(body["added"].size(), 3u);  // bob's two devices and carol's

  ASSERT_TRUE(conversation_known((*this)["alice"]));
  ASSERT_TRUE(answered_null(send("alice", "hallo alle")));
  for (const char* name : {"bob", "bob2", "carol"}) EXPECT_TRUE(reads(name, "hallo alle")) << name;
  // Only ciphertext went to the server.
  for (const auto& r : requests_to(server, "/api/v1/channels/" + std::to_string(conversation) + "/messages"))
    EXPECT_EQ(r["body"].get<std::string>().find("hallo"), std::string::npos);

  ASSERT_TRUE(answered_null(send("bob", "antwort")));
  EXPECT_TRUE(reads("alice", "antwort"));
  EXPECT_TRUE(reads("bob2", "antwort"));
  // Read again: from the stored texts, the sender's own included.
  for (const char* name : {"alice", "bob", "bob2", "carol"})
    EXPECT_EQ(history(name), (std::vector<std::string>{"antwort", "hallo alle"})) << name;
  // Attachments are not carried in a conversation.
  Json with_file = (*this)["alice"].call(
      "send_message", {{"instance", 1}, {"channel", conversation}, {"content", "x"}, {"attachments", {1}}});
  EXPECT_EQ(with_file["err"]["code"], "invalid_input") << with_file.dump();

  // Carol registers a second device; alice's next synchronisation adds it.
  device("carol2", "carol");
  ASSERT_TRUE(answered_null((*this)["alice"].call("reconnect_instance", {{"instance", 1}})));
  ASSERT_TRUE(send_when_ready("carol2", "carol2 ist da"));
  EXPECT_TRUE(reads("alice", "carol2 ist da"));
  ASSERT_TRUE(answered_null(send("alice", "für alle fünf")));
  EXPECT_TRUE(reads("carol2", "für alle fünf"));
  EXPECT_TRUE(reads("bob2", "für alle fünf"));

  // Bob leaves: the others take both of his devices out.
  ASSERT_TRUE(answered_null((*this)["bob"].call("conversation_leave", {{"instance", 1}, {"conversation", conversation}})));
  ASSERT_TRUE(send_when_ready("carol", "ohne bob"));
  EXPECT_TRUE(reads("alice", "ohne bob"));
  EXPECT_TRUE(reads("carol2", "ohne bob"));
  EXPECT_FALSE(reads("bob2", "ohne bob", 2s));

  // Every program starts again from its profile.
  for (auto& [name, p] : programs) EXPECT_EQ(p->finish(), 0) << name;
  for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "alice"}, {"carol", "carol"}, {"carol2", "carol"}})
    device(name, user);
  ASSERT_TRUE(send_when_ready("alice", "nach dem Neustart"));
  EXPECT_TRUE(reads("carol", "nach dem Neustart"));
  EXPECT_TRUE(reads("carol2", "nach dem Neustart"));
  EXPECT_EQ(history("carol"), (std::vector<std::string>{"antwort", "carol2 ist da", "für alle fünf", "hallo alle",
                                                        "nach dem Neustart", "ohne bob"}));
}

}  // namespace
}  // namespace orvanta::e2e
