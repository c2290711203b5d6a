// Direct conversations through the real programs: three users, one of them
// with two devices, each device its own orvanta-headless profile, against
// orvanta-testserver. A conversation is created, its messages decrypt on
// every device and come from the cache when read again, a device registered
// later is added and reads what follows, a member who leaves is taken out
// and reads nothing more, and all of it survives a restart of the programs
// and of the server. Devices that race each other with commits for the same
// epoch are held at the server until all have sent, so the conflict reply is
// certain rather than a matter of timing.
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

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
        if (p) std::cerr << "--- program log " << name << "\n" << p->log() << "\n" << messages_seen(*p);
  }

  // The conversation's message events as the program got them, for a
  // failure message: the text, or how it stayed unreadable.
  std::string messages_seen(const HeadlessProcess& p) const {
    std::string out;
    for (const auto& e : p.events()) {
      if (e.name != "orvanta://message" || e.payload["message"]["channel"] != conversation) continue;
      const Json& body = e.payload["message"]["body"];
      const bool plain = body["kind"] == "plaintext";
      out += "  message " + (plain ? body["data"].get<std::string>() : "<" + body["kind"].dump() + ">") + "\n";
    }
    return out;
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

  // `by` creates the conversation with the other users and knows it.
  void create(const std::string& by, const Json& members) {
    Json created = (*this)[by].call("conversation_create", {{"instance", 1}, {"members", members}});
    ASSERT_TRUE(created.contains("ok") && created["ok"].is_number_unsigned()) << created.dump();
    conversation = created["ok"];
    ASSERT_TRUE(conversation_known((*this)[by]));
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Whether the program's session connected again after its event `from`.
  bool connected_since(const std::string& name, std::size_t from, std::chrono::milliseconds limit = 20s) {
    return (*this)[name]
        .wait_event("orvanta://connection", limit,
                    [&](const HeadlessEvent& e) {
                      return e.index >= from && e.payload["status"]["state"] == "connected";
                    })
        .has_value();
  }
  std::string commits_path() const { return "/api/v1/conversations/" + std::to_string(conversation) + "/commits"; }
  // The server holds the next `devices` commit uploads of the conversation
  // until all of them have arrived, then handles them one after another:
  // made for the same epoch, one is taken and the others get the conflict.
  void hold_commits_until(int devices) {
    server.script({{"method", "POST"}, {"path", commits_path()}, {"pass", true}, {"gather", devices},
                   {"delay_ms", 15000}, {"times", devices}});
  }
  // The commits the server keeps for the conversation, from its state file.
  Json stored_commits() {
    Json state = Json::parse(read_file(state_file), nullptr, false);
    if (state.is_object())
      for (const auto& c : state["conversations"])
        if (c["id"] == conversation) return c["commits"];
    return Json::array();
  }
  // The ids of the user's conversation devices the server knows, oldest first.
  std::vector<std::uint64_t> devices_of(std::uint64_t user) {
    std::vector<std::uint64_t> out;
    Json state = Json::parse(read_file(state_file), nullptr, false);
    if (state.is_object())
      for (const auto& d : state["devices"])
        if (d["user"] == user) out.push_back(d["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Failed synchronisations in the program's log.
  std::size_t sync_failures(const std::string& name) {
    std::size_t n = 0;
    std::istringstream lines((*this)[name].log());
    for (std::string line; std::getline(lines, line);)
      if (line.find("Abgleich fehlgeschlagen") != std::string::npos || line.find("Unterhaltungen: ") != std::string::npos)
        ++n;
    return n;
  }
  // How many commit uploads of the conversation the server got.
  std::size_t commit_uploads(uint64_t since) {
    std::size_t n = 0;
    for (const auto& r : requests_to(server, commits_path(), since)) n += r["method"] == "POST";
    return n;
  }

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
      // Right after a restart the server's state or the conversation
      // start-up may still be on its way.
      if (!answer.contains("err")) return false;
      if (answer["err"]["code"] != "conversation_not_ready" && answer["err"]["code"] != "not_connected") return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Each of `names` writes "<what> von <name>" once it is in the group, and
  // every other one of them reads it.
  void all_write_and_read(const std::vector<std::string>& names, const std::string& what) {
    for (const auto& writer : names) ASSERT_TRUE(send_when_ready(writer, what + " von " + writer)) << writer;
    for (const auto& writer : names)
      for (const auto& reader : names)
        if (reader != writer) EXPECT_TRUE(reads(reader, what + " von " + writer)) << reader << " <- " << writer;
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
  std::string state_file = home.sub("server-state.json").string();
  TestServer server{testkit::TestServerOptions{.seed = seed(), .state_file = state_file}};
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
  // Messages sent while a session reconnects reach it only as history, not
  // as events: carol2 writes once alice's new session is up.
  const std::size_t before_reconnect = (*this)["alice"].event_count();
  ASSERT_TRUE(answered_null((*this)["alice"].call("reconnect_instance", {{"instance", 1}})));
  ASSERT_TRUE(connected_since("alice", before_reconnect));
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

TEST_F(ConversationsE2e, LeaverIsTakenOutInExactlyOneCommitThoughEveryOtherDeviceTries) {
  device("alice", "alice");
  device("bob", "bob");
  device("bob2", "bob");
  device("carol", "carol");
  ASSERT_NO_FATAL_FAILURE(create("alice", {2, 3}));
  ASSERT_TRUE(answered_null(send("alice", "vorher")));
  for (const char* name : {"bob", "bob2", "carol"}) ASSERT_TRUE(reads(name, "vorher")) << name;
  const std::size_t kept = stored_commits().size();
  const uint64_t since = last_seq(server);

  // alice, bob and bob2 each remove carol's leaf for the same epoch.
  hold_commits_until(3);
  ASSERT_TRUE(answered_null((*this)["carol"].call("conversation_leave", {{"instance", 1}, {"conversation", conversation}})));
  // Once the removal is taken, the refused devices are still applying it and
  // trying again; they answer a send only after that.
  ASSERT_TRUE(eventually([&] {
    return commit_uploads(since) == 3 && stored_commits().size() == kept + 1;
  })) << stored_commits().dump();
  ASSERT_NO_FATAL_FAILURE(all_write_and_read({"alice", "bob", "bob2"}, "ohne carol"));

  EXPECT_EQ(commit_uploads(since), 3u);
  Json commits = stored_commits();
  ASSERT_EQ(commits.size(), kept + 1) << commits.dump();
  const Json& removal = commits.back();
  EXPECT_EQ(removal["added"], Json::array());
  EXPECT_FALSE(removal.contains("welcome") && !removal["welcome"].is_null());
  for (const char* name : {"alice", "bob", "bob2"}) EXPECT_EQ(sync_failures(name), 0u) << name;

  // Carol got none of it and her history holds only what came before.
  const std::vector<std::string> seen_by_carol = history("carol");
  for (const char* text : {"ohne carol von alice", "ohne carol von bob", "ohne carol von bob2"}) {
    EXPECT_FALSE(reads("carol", text, 0ms)) << text;
    EXPECT_EQ(std::count(seen_by_carol.begin(), seen_by_carol.end(), text), 0) << text;
  }
}

TEST_F(ConversationsE2e, ConcurrentReconciliationResolvesThroughTheConflictReply) {
  device("alice", "alice");
  device("bob", "bob");
  ASSERT_NO_FATAL_FAILURE(create("alice", {2}));
  ASSERT_TRUE(answered_null(send("alice", "erste")));
  ASSERT_TRUE(reads("bob", "erste"));
  const uint64_t since = last_seq(server);

  // Bob's new device appears to alice and bob at once; both add it at the
  // same epoch, the server takes one and refuses the other.
  hold_commits_until(2);
  device("bob2", "bob");
  ASSERT_NO_FATAL_FAILURE(all_write_and_read({"bob2", "alice", "bob"}, "zu dritt"));

  EXPECT_EQ(commit_uploads(since), 2u);
  Json commits = stored_commits();
  ASSERT_EQ(commits.size(), 2u) << commits.dump();  // the creation and the one addition
  EXPECT_EQ(commits[1]["added"], Json::array({devices_of(2).back()}));
  // The refused device applied the accepted commit without a failure.
  for (const char* name : {"alice", "bob"}) EXPECT_EQ(sync_failures(name), 0u) << name;
}

TEST_F(ConversationsE2e, EverythingStillDecryptsAfterTheServerRestarts) {
  device("alice", "alice");
  device("bob", "bob");
  device("carol", "carol");
  ASSERT_NO_FATAL_FAILURE(create("alice", {2, 3}));
  ASSERT_TRUE(answered_null(send("alice", "vor dem Neustart")));
  for (const char* name : {"bob", "carol"}) ASSERT_TRUE(reads(name, "vor dem Neustart")) << name;

  std::map<std::string, std::size_t> from;
  for (auto& [name, p] : programs) from[name] = p->event_count();
  server.restart();
  for (const auto& [name, index] : from) ASSERT_TRUE(connected_since(name, index)) << name;

  // The server kept the devices and commits: a device registered now is
  // added from them and reads along.
  device("bob2", "bob");
  ASSERT_NO_FATAL_FAILURE(all_write_and_read({"bob2", "carol", "alice", "bob"}, "danach"));
  for (const char* name : {"alice", "bob", "carol"})
    EXPECT_EQ(history(name), (std::vector<std::string>{"danach von alice", "danach von bob", "danach von bob2",
                                                       "danach von carol", "vor dem Neustart"}))
        << name;
}

}  // namespace
}  // namespace orvanta::e2e
