// The connection commands against the fake server's API, with the gateway
// replaced by in-memory sessions (or failures) so that the registry, the
// saved logins and the requests sent can be checked exactly.
#include "client/session/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "client/app/tests/test_support.hpp"
#include "client/instances/session_task.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using namespace std::chrono_literals;

TEST(RequestBodies, LoginAndRegistration) {
  // Neither value is trimmed: the spaces inside the name and around the password are sent as
  // typed.
  EXPECT_EQ(login_body("al ice", " pw "), R"({"username":"al ice","password":" pw "})");
  struct Case {
    const char* what;
    std::optional<std::string> setup, invite, server_password;
    std::string expected;
  };
  // Setup token and invite are trimmed, and left out when nothing remains. U+3000 and U+00A0 are
  // in the cases because trimming by ASCII rules alone would miss them. The server password is
  // left out only when absent or empty; " geheim " keeps its spaces.
  const std::vector<Case> cases = {
      {"nothing optional", std::nullopt, std::nullopt, std::nullopt, R"({"username":"u","password":"p"})"},
      {"blank token and invite", "   ", "\u3000\t", std::nullopt, R"({"username":"u","password":"p"})"},
      {"trimmed token and invite", "  tok ", "\u00a0ABC\n", std::nullopt,
       R"({"username":"u","password":"p","setup_token":"tok","invite":"ABC"})"},
      {"empty server password", std::nullopt, std::nullopt, "", R"({"username":"u","password":"p"})"},
      {"server password kept as typed", std::nullopt, std::nullopt, " geheim ",
       R"({"username":"u","password":"p","server_password":" geheim "})"},
  };
  for (const auto& c : cases) {
    ConnectArgs a;
    a.username = "u";
    a.password = "p";
    a.register_account = true;
    a.setup_token = c.setup;
    a.invite = c.invite;
    a.server_password = c.server_password;
    EXPECT_EQ(register_body("u", "p", registration_fields(a)), c.expected) << c.what;
  }
}

// An absent name is written as null, not omitted, and the comparison of the whole text also fixes
// the member order.
TEST(AccountInfoForm, MembersInOrderAndNullName) {
  std::string out;
  wire::JsonWriter w(out);
  serialize_account_info(w, AccountInfo{3, "http://h", "bob", std::nullopt, true});
  EXPECT_EQ(out, R"({"id":3,"server_url":"http://h","username":"bob","name":null,"remembered":true})");
}

// alice has a token that a saved login can reuse; bob can get in by password alone.
nlohmann::json seed() {
  return {{"instance", {{"name", "Testserver"}, {"join_policy", "open"}}},
          {"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"saved-token"}}},
                     {{"id", 2}, {"username", "bob"}, {"password", "pw"}}}}};
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  // Replaces the gateway but not the HTTP side: logins and logouts still go to the fake server,
  // and only the step that would open the gateway is answered from memory.
  SessionCommandsTest() {
    auto& hooks = session_hooks_of(*t.app);
    hooks.runtime = &runtime;
    // Session tasks started without a session wait here until the test ends.
    hooks.sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(1h); };
    hooks.connect = [this](api::ApiClient c) -> Task<Result<gateway::GatewaySession, api::ClientError>> {
      // Read at each call, so a test sets the flag before it connects. By then the login request
      // has already succeeded.
      if (gateway_fails) co_return unexpected(api::ClientError::gateway("kein Gateway"));
      auto ch = std::make_shared<gateway::EventChannel>(runtime.executor(), gateway::kEventsCapacity);
      {
        // The hook runs on the runtime's threads, the fixture on the test's own, hence the lock.
        // Holding the channel here keeps it alive as long as the test.
        std::lock_guard lock(mu);
        channels.push_back(ch);
      }
      gateway::GatewaySession s;
      s.events = gateway::EventReceiver(ch);
      // Relies on the client carrying the logged-in user by the time the gateway is opened.
      s.user = *c.user;
      Snapshot snap = empty_snapshot();
      // This name is what the tests expect back in both the account info and the view.
      snap.name = "Testserver";
      s.snapshot = std::move(snap);
      co_return s;
    };
  }
  // The order matters: abort the tasks, give them a moment to unwind with the lock released, then
  // drop the entries and channels, and stop the runtime last, because the tasks run on it.
  ~SessionCommandsTest() override {
    {
      auto& reg = instances_of(*t.app);
      std::lock_guard lock(reg.entries_mu);
      for (auto& [id, e] : reg.entries) e.session_task.abort();
    }
    std::this_thread::sleep_for(20ms);
    {
      auto& reg = instances_of(*t.app);
      std::lock_guard lock(reg.entries_mu);
      reg.entries.clear();
    }
    channels.clear();
    runtime.shutdown();
  }

  // Blocks the test's thread until the task has finished on the runtime, and rethrows what it
  // threw. Calling it from a runtime thread would tie up a thread the task may need.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }
  // An empty `url` stands for the fake server's address.
  Result<std::pair<AccountInfo, ServerView>, UiError> connect(std::string user, bool remember,
                                                             std::string url = "") {
    ConnectArgs a;
    a.server_url = url.empty() ? server.http_url() : url;
    a.username = std::move(user);
    a.password = "pw";
    a.remember = remember;
    return run(login_and_connect(*t.app, std::move(a)));
  }
  // A file that doesn't parse looks the same as one without logins, so the tests check the count
  // before they index.
  std::vector<SavedAccount> saved() {
    auto parsed = parse_accounts(testing::read_file(t.data_dir() / "accounts.json"));
    return parsed ? parsed->accounts : std::vector<SavedAccount>{};
  }
  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : server.requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes before the server and the app that
  // its tasks use.
  testing::TestApp t;
  testkit::TestServer server{{.seed = seed()}};
  TaskRuntime runtime{2};
  std::mutex mu;
  std::vector<std::shared_ptr<gateway::EventChannel>> channels;
  bool gateway_fails = false;
};

TEST_F(SessionCommandsTest, ConnectRegistersAndSavesTheLogin) {
  auto done = connect("alice", true);
  ASSERT_TRUE(done) << ui_error_debug(done.error());
  EXPECT_EQ(done->first.id, 1u);
  EXPECT_EQ(done->first.server_url, server.http_url());
  EXPECT_EQ(done->first.name, "Testserver");
  EXPECT_EQ(done->second.name, "Testserver");
  auto accounts = saved();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].username, "alice");
  // Two levels: an error means the id isn't registered, an empty optional means it is registered
  // but has no state yet.
  auto view = current_view(*t.app, 1);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->name, "Testserver");
}

TEST_F(SessionCommandsTest, SameLoginReplacesAndLogsTheOldOneOut) {
  auto first = connect("alice", true);
  ASSERT_TRUE(first);
  auto other = connect("bob", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->first.id, 2u);
  // The same server and user name take over id 1, so the registry stays at two entries. With
  // `remember` off, the entry saved by the first connect goes too.
  auto second = connect("alice", false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.id, 1u);
  EXPECT_EQ(instances_of(*t.app).entries.size(), 2u);
  // The first session's token is logged out once, in the background.
  std::vector<nlohmann::json> logouts;
  // Connect returns without waiting for this logout, so it is polled for, up to 200 times 10 ms,
  // or two seconds.
  for (int i = 0; i < 200 && logouts.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    logouts = requests_to("/api/v1/auth/logout");
  }
  ASSERT_EQ(logouts.size(), 1u);
  // alice is no longer remembered; bob still is.
  auto accounts = saved();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].username, "bob");
}

TEST_F(SessionCommandsTest, FailedGatewayLeavesRegistryAndServerSessionAlone) {
  // The login itself succeeds here. The failure comes after it, so one login request is seen, with
  // no entry registered and no logout sent.
  gateway_fails = true;
  auto done = connect("alice", true);
  ASSERT_FALSE(done);
  EXPECT_TRUE(instances_of(*t.app).entries.empty());
  EXPECT_TRUE(requests_to("/api/v1/auth/logout").empty());
  EXPECT_EQ(requests_to("/api/v1/auth/login").size(), 1u);
}

TEST_F(SessionCommandsTest, WrongPasswordAndBadAddressAreReported) {
  ConnectArgs a;
  a.server_url = server.http_url();
  a.username = "alice";
  a.password = "falsch";
  auto wrong = run(login_and_connect(*t.app, a));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, UiErrorCode::PasswordWrong);
  // The other arguments stay as they were; the scheme alone now decides the error.
  a.server_url = "ftp://irgendwo";
  auto bad = run(login_and_connect(*t.app, a));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, UiErrorCode::InvalidUrl);
}

TEST_F(SessionCommandsTest, RestoreReadsTheFileOnceAndSkipsBadAddresses) {
  // The first address loses its trailing slash on restore, and the second has no scheme and is
  // skipped. The skipped login uses up no id: alice gets 1 and carol 2.
  std::vector<SavedAccount> file = {
      {server.http_url() + "/", "alice", "saved-token", std::nullopt},
      {"irgendwo.example", "bob", "t2", "X"},
      {server.http_url(), "carol", "t3", "Drei"},
  };
  std::filesystem::create_directories(t.data_dir());
  testing::write_file(t.data_dir() / "accounts.json", serialize_accounts(file));
  // Must exist before the restore, whose warning it is to catch.
  testing::ConsoleCapture console;
  const std::string expected = "[{\"id\":1,\"server_url\":\"" + server.http_url() +
                               "\",\"username\":\"alice\",\"name\":null,\"remembered\":true},{\"id\":2,\"server_url\":\"" +
                               server.http_url() + "\",\"username\":\"carol\",\"name\":\"Drei\",\"remembered\":true}]";
  EXPECT_EQ(restore_saved_logins(*t.app), expected);
  EXPECT_TRUE(console.contains("Gespeicherte Anmeldung mit ungültiger Adresse übersprungen"));
  // Not connected yet: no state.
  auto view = current_view(*t.app, 1);
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view);
  // A second restore only lists.
  testing::write_file(t.data_dir() / "accounts.json", serialize_accounts({}));
  EXPECT_EQ(restore_saved_logins(*t.app), expected);
  // The next rewrite holds the two restored logins, without the trailing "/".
  run(disconnect_instance(*t.app, 77));
  auto accounts = saved();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].server_url, server.http_url());
  EXPECT_EQ(accounts[1].username, "carol");
}

TEST_F(SessionCommandsTest, RestoreIgnoresAnInvalidFileWhole) {
  std::filesystem::create_directories(t.data_dir());
  // Three ways to be invalid: another version, an account without a token, and text that isn't
  // JSON.
  for (const char* text : {R"({"version":2,"accounts":[]})",
                           R"({"version":1,"accounts":[{"server_url":"http://h","username":"u"}]})", "kaputt"}) {
    testing::write_file(t.data_dir() / "accounts.json", text);
    // Without this reset the second and third texts would never be read.
    instances_of(*t.app).restored = false;  // as in a new run
    EXPECT_EQ(restore_saved_logins(*t.app), "[]") << text;
  }
}

TEST_F(SessionCommandsTest, DisconnectLogsOutAndForgetsTheServer) {
  ASSERT_TRUE(connect("alice", true));
  ASSERT_TRUE(connect("bob", true));
  server.clear_requests();
  run(disconnect_instance(*t.app, 1));
  // Counted without polling: unlike the logout of a replaced login, this one is done when
  // disconnect returns.
  EXPECT_EQ(requests_to("/api/v1/auth/logout").size(), 1u);
  auto accounts = saved();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].username, "bob");
  auto gone = current_view(*t.app, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ui_error(UiErrorCode::NotConnected));
}

}  // namespace
}  // namespace orvanta::client
