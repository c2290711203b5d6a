// A process that saves or registers without end is killed with SIGKILL at
// random points; afterwards the store must open, pass SQLite's integrity
// check and hold exactly one complete step: never a half-written one, and
// never less than the last step the process had reported as done.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "client/conversations/device.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using testing::Peek;

// Runs the churn program until it has reported at least `min_steps` and a
// random while longer, kills it, and returns the last step it reported.
std::uint64_t run_and_kill(const std::vector<std::string>& args, std::uint64_t min_steps, std::mt19937& rng) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string program = ORVANTA_STORE_CHURN;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::uint64_t last = 0;
  bool ended = false;
  // Reads what arrived within the time; false when nothing did.
  auto read_lines = [&](int timeout_ms) {
    pollfd p{out[0], POLLIN, 0};
    if (ended || ::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
      last = std::stoull(text.substr(0, nl));
    return true;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (last < min_steps && !ended && std::chrono::steady_clock::now() < limit) read_lines(100);
  EXPECT_GE(last, min_steps) << "the churn program stopped early";
  // Kill somewhere inside a later step.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
  while (std::chrono::steady_clock::now() < until) read_lines(1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (read_lines(0)) {
  }
  ::close(out[0]);
  return last;
}

TEST(StoreKill, BurstOfSavesNeverLeavesAHalfWrittenStep) {
  std::mt19937 rng(std::random_device{}());
  testing::TempDir tmp;
  const auto db = tmp.path() / "state.db";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(db);
    const std::uint64_t reported = run_and_kill({"save", db.string()}, 5, rng);

    auto store = open_dm_store(db, tmp.path() / "none.json", "acc");
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(Peek(db).one("PRAGMA integrity_check"), "ok");
    auto loaded = load_account_state(*store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const std::uint64_t n = (*loaded)->device.value;
    // Everything reported was on disk; at most the step under way came on top.
    EXPECT_GE(n, reported);
    EXPECT_LE(n, reported + 1);
    ASSERT_EQ((*loaded)->groups.size(), n % 7 + 1);
    for (const auto& [conversation, group] : (*loaded)->groups) {
      ASSERT_EQ(group.size(), 8u);
      std::uint64_t v = 0;
      for (auto b : group) v = (v << 8) | b;
      EXPECT_EQ(v, n) << "group " << conversation.value << " of another step";
    }
    EXPECT_EQ(Peek(db).one("SELECT count(*), max(message) FROM dm_plaintext"),
              std::to_string(n) + "|" + std::to_string(n));
    auto blob = decode_device_blob((*loaded)->mls);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->entries.size(), n + 1);  // the key pair and one entry per step
  }
}

TEST(StoreKill, RegistrationsNeverLeaveAHalfStoredDevice) {
  std::mt19937 rng(std::random_device{}());
  testing::TempDir tmp;
  testkit::TestServer server{
      {.seed = nlohmann::json{{"users", {{{"id", 7}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok7"}}}}}}}};
  const auto db = tmp.path() / "state.db";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(db);
    const std::uint64_t reported =
        run_and_kill({"register", db.string(), server.http_url(), "tok7", "7"}, 2, rng);

    TaskRuntime runtime(1);
    auto client = api::new_api_client(server.http_url());
    client->token = "tok7";
    auto devices = testing::run_task(runtime, list_own_devices(*client));
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(Peek(db).one("PRAGMA integrity_check"), "ok");
    auto accounts = Peek(db).rows("SELECT account FROM dm_devices");
    EXPECT_GE(accounts.size(), reported);
    EXPECT_LE(accounts.size(), reported + 1);
    for (const auto& account : accounts) {
      SCOPED_TRACE(account);
      auto store = open_dm_store(db, tmp.path() / "none.json", account);
      ASSERT_TRUE(store.has_value()) << store.error();
      auto loaded = load_account_state(*store).value();
      ASSERT_TRUE(loaded.has_value());
      auto blob = decode_device_blob(loaded->mls);
      ASSERT_TRUE(blob.has_value());
      e2ee::mls::KeyStore ks;
      ks.replace_all(blob->entries);
      EXPECT_TRUE(ks.signature_key_pair(blob->signature_key).has_value());
      auto listed = std::find_if(devices->begin(), devices->end(),
                                 [&](const DeviceInfo& d) { return d.id == loaded->device; });
      ASSERT_NE(listed, devices->end());
      EXPECT_EQ(listed->signature_key, blob->signature_key);
    }
  }
}

}  // namespace
}  // namespace orvanta::client
