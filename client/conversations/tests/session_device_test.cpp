// A server's session against the test server: it starts with its
// conversation device ready (state.db in the profile's data folder), a
// restart of the session checks the device instead of registering again,
// and a start-up that failed is logged and tried again at the next
// connection. Messages to a conversation take the conversation road.
#include <gtest/gtest.h>

#include <thread>

#include "client/app/core.hpp"
#include "client/conversations/device.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"
#include "client/instances/session_task.hpp"
#include "client/messages/messages.hpp"
#include "client/messages/tests/command_fixture.hpp"
#include "client/session/session.hpp"

namespace orvanta::client {
namespace {

Json seed() {
  Json s = Json::parse(testing::read_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "testkit/seeds/text-client.json"));
  s["snapshot"]["conversations"] = Json::array({Json{{"id", 77}, {"members", {1, 2}}}});
  return s;
}

class SessionDevice : public ::testing::Test {
 protected:
  SessionDevice() {
    register_session_commands(*table);
    register_message_commands(*table);
    register_instance_commands(*table);
    setup_core(*app.app);
    session_hooks_of(*app.app).runtime = &runtime;
  }
  ~SessionDevice() override {
    end_session_tasks(*app.app);
    runtime.shutdown();
  }

  std::string call(const std::string& name, Json args) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*app.app, table, runtime);
    if (!d.invoke(Call{name, std::move(args), {}, r})) return "not found";
    return r->wait();
  }
  void login() {
    Json args{{"serverUrl", server.http_url()}, {"username", "alice"}, {"password", "pw"}, {"register", false},
              {"remember", false}};
    ASSERT_EQ(call("connect", args).rfind("ok:", 0), 0u);
  }

  std::shared_ptr<ConversationSlot> slot() { return conversation_context(*app.app, 1)->slot; }
  api::ApiClient client() { return conversation_context(*app.app, 1)->client; }
  // Waits (bounded) until the session's conversation state is in its slot.
  bool ready() {
    for (int i = 0; i < 1000 && !slot()->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slot()->ready;
  }
  std::vector<std::string> device_requests(std::uint64_t since = 0) {
    std::vector<std::string> out;
    for (const auto& r : server.requests(since)) {
      std::string path = r["path"];
      if (path.rfind("/api/v1/devices", 0) == 0) out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  std::uint64_t last_seq() {
    auto all = server.requests();
    return all.empty() ? 0 : all.back()["seq"].get<std::uint64_t>();
  }

  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
  TaskRuntime runtime{2};
  testing::TestApp app;
  testkit::TestServer server{{.seed = seed()}};
};

TEST_F(SessionDevice, SessionStartsWithItsDeviceReadyAndARestartOnlyChecksIt) {
  login();
  ASSERT_TRUE(ready());
  EXPECT_EQ(device_requests(), (std::vector<std::string>{"GET /api/v1/devices", "POST /api/v1/devices"}));

  const auto db = app.data_dir() / "state.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(testing::mode_of(db), 0600u);
  const std::string account = conversation_account_key(server.http_url(), UserId(1));
  const std::string stored = testing::Peek(db).one("SELECT device FROM dm_devices WHERE account = '" + account + "'");
  auto listed = testing::run_task(runtime, list_own_devices(client()));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(stored, std::to_string(listed->front().id.value));

  // A conversation message is never sent in clear; the device is not in the
  // conversation's group.
  const std::uint64_t before = last_seq();
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "geheim"}}),
            R"(err:{"code":"conversation_not_ready","detail":null})");
  for (const auto& r : server.requests(before))
    EXPECT_EQ(r["path"].get<std::string>().find("/channels/77"), std::string::npos) << r.dump();

  // A new session task of the same login keeps its state; a new program
  // (the registry entry's slot emptied) checks the stored device.
  const std::uint64_t restart = last_seq();
  slot()->state.reset();
  slot()->ready = false;
  ASSERT_EQ(call("reconnect_instance", {{"instance", 1}}), "ok:null");
  ASSERT_TRUE(ready());
  EXPECT_EQ(device_requests(restart), (std::vector<std::string>{"GET /api/v1/devices"}));
  EXPECT_EQ(testing::run_task(runtime, list_own_devices(client()))->size(), 1u);
}

TEST_F(SessionDevice, FailedStartUpIsLoggedAndTriedAgainAtTheNextConnection) {
  testing::ConsoleCapture console;
  server.script({{"method", "GET"}, {"path", "/api/v1/devices"}, {"status", 404}, {"times", 1}});
  login();
  for (int i = 0; i < 1000 && !console.contains("Gerät für Unterhaltungen nicht bereit: "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(console.contains("WARN orvanta_client_lib: Gerät für Unterhaltungen nicht bereit: Server kennt"));
  EXPECT_FALSE(slot()->ready);
  // The refusal says what went wrong at the start.
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 77}, {"content", "geheim"}}),
            R"(err:{"code":"conversation_not_ready","detail":"Gerät für Unterhaltungen nicht bereit: Server kennt )"
            R"(/api/v1/devices nicht, ist er älter als der Client?"})");
  // Other channels are not held up.
  EXPECT_EQ(call("send_message", {{"instance", 1}, {"channel", 10}, {"content", "offen"}}), "ok:null");

  ASSERT_EQ(call("reconnect_instance", {{"instance", 1}}), "ok:null");
  ASSERT_TRUE(ready());
  EXPECT_EQ(device_requests(),
            (std::vector<std::string>{"GET /api/v1/devices", "GET /api/v1/devices", "POST /api/v1/devices"}));
}

}  // namespace
}  // namespace orvanta::client
