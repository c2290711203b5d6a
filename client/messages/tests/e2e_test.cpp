// Two logged-in users on the test server, in-process: messages, reactions,
// history pages, and an invite created by one user that a new user resolves
// and registers with.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/account/account.hpp"
#include "client/app/core.hpp"
#include "client/app/debug_log.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/instances/instances.hpp"
#include "client/instances/session_task.hpp"
#include "client/join/invite_commands.hpp"
#include "client/join/join_commands.hpp"
#include "client/messages/messages.hpp"
#include "client/messages/tests/command_fixture.hpp"
#include "client/session/session.hpp"

namespace orvanta::client {
namespace {

// What User::call returns for a command that answers null, since it turns "ok:null" into an object
// with the key "ok".
const Json kOkNull = Json::object({{"ok", nullptr}});

// The ids matter to the tests: bob is user 2, which is the number expected in the list of users
// behind a reaction.
Json seed() {
  return {{"instance", {{"name", "Testserver"}, {"join_policy", "invite"}}},
          {"users",
           {{{"id", 1}, {"username", "alice"}, {"password", "pw"}}, {{"id", 2}, {"username", "bob"}, {"password", "pw"}}}},
          {"snapshot", Json::parse(R"({"name":"Testserver","owner":1,"roles":[],"categories":[],"channels":[],)"
                                   R"("members":[],"voice_states":[]})")}};
}

// One user's program: its own App (registry, events) over a shared table,
// its commands and session tasks on its own runtime, which it ends the way
// the program does before the App goes.
struct User {
  // The body runs after all members exist, so the session hooks can be given the address of this
  // user's own runtime.
  explicit User(std::shared_ptr<CommandTable> t) : table(std::move(t)) {
    setup_core(*app.app);
    session_hooks_of(*app.app).runtime = &runtime;
  }
  ~User() {
    // Session tasks are ended while their runtime still exists, and the runtime is shut down after
    // that. Members are destroyed only after this body, in reverse order, so app goes before the
    // runtime object.
    end_session_tasks(*app.app);
    runtime.shutdown();
  }

  // Blocks until the command has answered, then splits the recorder's text by its prefix: "ok:[1]"
  // becomes {"ok":[1]} and "err:{...}" becomes {"err":{...}}. Text with neither prefix comes back
  // as a JSON string, for which contains("ok") is false.
  Json call(const std::string& name, Json args) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*app.app, table, runtime);
    if (!d.invoke(Call{name, std::move(args), {}, r})) return "not found";
    std::string answer = r->wait();
    if (answer.rfind("ok:", 0) == 0) return Json{{"ok", Json::parse(answer.substr(3))}};
    if (answer.rfind("err:", 0) == 0) return Json{{"err", Json::parse(answer.substr(4))}};
    return answer;
  }

  // The next event of that name (bounded wait as a guard against a hang).
  Json event(const std::string& name) {
    // At most 1000 rounds with 10 ms of sleep each, so a missing event costs about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      // Events of other names are kept in seen, so a later call can still find one that arrived
      // while this call waited for something else.
      for (auto& [n, payload] : app.sink->take()) seen.emplace_back(n, payload);
      for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (it->first == name) {
          // Parsed before the erase, which invalidates the iterator.
          Json j = Json::parse(it->second);
          seen.erase(it);
          return j;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Null stands for a timeout; the tests check for it with is_null.
    return nullptr;
  }

  std::shared_ptr<CommandTable> table;
  TaskRuntime runtime{2};
  testing::TestApp app;
  std::vector<std::pair<std::string, std::string>> seen;
};

Json react_args(std::uint64_t message, bool add) {
  return {{"instance", 1}, {"channel", 10}, {"message", message}, {"emoji", "\xF0\x9F\x91\x8D"}, {"add", add}};
}

// The users are declared after the server and so destroyed before it, which ends their session
// tasks while the server is still there. Both hold the same table object, so the commands
// registered in the constructor body reach them although they were built earlier.
class TwoUsers : public ::testing::Test {
 protected:
  TwoUsers() {
    register_session_commands(*table);
    register_message_commands(*table);
    register_account_commands(*table);
    register_join_commands(*table);
    register_invite_commands(*table);
  }

  // Logs in, or registers when reg is true. A failure is recorded with ADD_FAILURE because the
  // fatal ASSERT macros need a function returning void; the caller decides whether to stop.
  Json login(User& u, const std::string& name, bool reg = false, const std::string& invite = "") {
    Json args{{"serverUrl", server.http_url()}, {"username", name}, {"password", "pw"}, {"register", reg},
              {"remember", false}};
    if (!invite.empty()) args["invite"] = invite;
    Json answer = u.call("connect", args);
    if (!answer.contains("ok")) ADD_FAILURE() << answer.dump();
    return answer;
  }

  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
  testkit::TestServer server{{.seed = seed()}};
  User alice{table}, bob{table};
};

TEST_F(TwoUsers, MessagesReactionsAndHistory) {
  ASSERT_TRUE(login(alice, "alice").contains("ok"));
  ASSERT_TRUE(login(bob, "bob").contains("ok"));
  // Instance 1 fits both users because each App has its own registry and numbers its entries
  // separately.
  const Json a = {{"instance", 1}, {"channel", 10}};

  ASSERT_EQ(alice.call("send_message", Json::object({{"instance", 1}, {"channel", 10}, {"content", "hello"}})), kOkNull);
  Json message = bob.event("orvanta://message");
  ASSERT_FALSE(message.is_null());
  EXPECT_EQ(message.dump().find("\"hello\"") != std::string::npos, true) << message.dump();

  Json page = bob.call("fetch_messages", a);
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  ASSERT_EQ(page["ok"].size(), 1u);
  const auto first = page["ok"][0]["id"].get<std::uint64_t>();

  ASSERT_EQ(bob.call("react", react_args(first, true)),
            kOkNull);
  // Waiting for the event before fetching shows that bob's change has reached alice's session.
  Json added = alice.event("orvanta://reaction");
  ASSERT_FALSE(added.is_null());
  EXPECT_NE(added.dump().find("\xF0\x9F\x91\x8D"), std::string::npos) << added.dump();
  EXPECT_EQ(alice.call("fetch_messages", a)["ok"][0]["reactions"][0]["users"], Json::array({2}));
  ASSERT_EQ(bob.call("react", react_args(first, false)),
            kOkNull);
  // The event of the added reaction was taken out of the buffer above, so a further one has to
  // arrive for this to pass.
  EXPECT_FALSE(alice.event("orvanta://reaction").is_null());
  // With its last reaction gone, a message has no "reactions" key at all, rather than an empty
  // list.
  EXPECT_FALSE(alice.call("fetch_messages", a)["ok"][0].contains("reactions"));

  for (const char* text : {"two", "three"})
    ASSERT_EQ(alice.call("send_message", Json::object({{"instance", 1}, {"channel", 10}, {"content", text}})), kOkNull);
  Json all = bob.call("fetch_messages", a)["ok"];
  ASSERT_EQ(all.size(), 3u);
  // The bound is exclusive: asking before the third message leaves "hello" and "two", oldest
  // first.
  Json older = bob.call("fetch_messages", Json{{"instance", 1}, {"channel", 10}, {"before", all[2]["id"]}})["ok"];
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0]["body"]["data"], "hello");
  EXPECT_EQ(older[1]["body"]["data"], "two");
}

TEST_F(TwoUsers, InviteCreatedByOneRegistersANewUser) {
  ASSERT_TRUE(login(alice, "alice").contains("ok"));
  Json created = alice.call("invites_create", Json{{"instance", 1}, {"maxUses", 1}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string link = created["ok"]["client_link"];

  // A local user is destroyed at the end of the test body, before the fixture's server. Carol
  // resolves the link without being logged in anywhere.
  User carol{table};
  Json resolved = carol.call("join_resolve", Json{{"link", link}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  EXPECT_EQ(resolved["ok"]["server_url"], server.http_url());
  EXPECT_EQ(resolved["ok"]["preview"]["invite"], "valid");
  Json joined = login(carol, "carol", true, resolved["ok"]["code"]);
  EXPECT_TRUE(joined.contains("ok")) << joined.dump();

  // The invite stays listed after its single use is spent; it takes the revoke to empty the list.
  EXPECT_EQ(alice.call("invites_list", Json{{"instance", 1}})["ok"].size(), 1u);
  EXPECT_EQ(alice.call("invites_revoke", Json::object({{"instance", 1}, {"invite", created["ok"]["invite"]["id"]}})), kOkNull);
  EXPECT_EQ(alice.call("invites_list", Json{{"instance", 1}})["ok"], Json::array());
}

// With the debug log on, what the gateway cannot read and what the address
// lookup finds out end up in it.
TEST_F(TwoUsers, ConnectionDebugLinesReachTheDebugLog) {
  set_debug_log(*alice.app.app, true);
  ASSERT_TRUE(login(alice, "alice").contains("ok"));
  // Only alice is logged in, so the unreadable text reaches exactly one session.
  EXPECT_EQ(server.control("POST", "/gateway/push", Json{{"text", "kein json"}})["sessions"], 1);
  // Names under .invalid are reserved and never resolve, so the lookup fails without depending on
  // a real host.
  Json preview = alice.call("join_preview", {{"serverUrl", "orvanta.invalid"}});
  EXPECT_TRUE(preview.contains("err")) << preview.dump();
  const auto path = *alice.app.app->paths().debug_log_path();
  const std::string wanted[] = {" DEBUG orvanta_client_lib::gateway: Gateway: unlesbare Nachricht: ",
                                " DEBUG orvanta_client_lib::address: "};
  std::string log;
  // The lines may reach the file after the commands have answered, so it is read again for up to
  // 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    log = testing::read_file(path);
    if (log.find(wanted[0]) != std::string::npos && log.find(wanted[1]) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  set_debug_log(*alice.app.app, false);
  for (const auto& w : wanted) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
}

}  // namespace
}  // namespace orvanta::client
