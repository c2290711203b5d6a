// orvanta-headless as a child process against orvanta-testserver: saved
// logins reopen in a new process, disconnect logs out and rewrites the file,
// and a typed "127.0.0.1:PORT" is probed over https before http.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testkit/testserver/harness/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const char* kBinary = ORVANTA_BINARY_DIR "/bin/orvanta-headless";

// A file that can't be opened reads as empty text, on which Json::parse throws and so fails the
// test that asked for it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One orvanta-headless process in a temporary home; requests in, JSON lines out.
class Headless {
 public:
  // Close-on-exec lets the child keep just its copies on descriptors 0 and 1, since dup2 clears
  // the flag on the copy. Were the child to inherit the write end of its own stdin, closing `in_`
  // would never reach it as end of input.
  explicit Headless(const fs::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_s = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "XDG_DATA_HOME=" + (home / "data").string(), "NO_COLOR=1"};
    // These pointers refer to the strings in `env_s`, so that vector must be complete and stay
    // alive until execve. Everything is built before the fork, which leaves the child nothing to
    // allocate between fork and exec.
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = kBinary;
    char* argv[] = {bin.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execve(kBinary, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed in this process, a read on `out_` reports end of file once the
    // child is gone, instead of waiting out the limit.
    in_ = in[1];
    out_ = out[0];
  }
  // waitpid blocks until the child has ended, so it can't write into the home directory while the
  // fixture removes it. The output pipe closes last, so late output of the child still finds a
  // reader.
  ~Headless() {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // Sends a command and returns its answer line; events seen meanwhile are kept.
  Json call(const std::string& cmd, Json args = Json::object()) {
    // Ids count up from 1 within one process, which ties an answer to its request even when events
    // arrive in between.
    const int id = ++next_;
    std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
    for (;;) {
      // The 30 seconds apply to each line, so events that keep arriving prolong the wait. Null
      // means that no further line came.
      Json j = next_line(30s);
      if (j.is_null()) return j;
      if (j.contains("id") && j["id"] == id) return j;
      events.push_back(j);
    }
  }
  // Waits for an event with this name.
  Json event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    // call() may already have read the event while waiting for its answer, so the kept ones are
    // searched first, oldest first. A match is copied out before erase invalidates it, and is
    // handed out once.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if ((*it)["event"] == name) {
        Json j = *it;
        events.erase(it);
        return j;
      }
    }
    for (;;) {
      // The limit starts anew with each line read; events with other names are kept for later
      // calls.
      Json j = next_line(limit);
      if (j.is_null()) return j;
      if (j.value("event", "") == name) return j;
      events.push_back(j);
    }
  }

  std::vector<Json> events;

 private:
  // Returns null on timeout, end of file or a read error. A line that isn't JSON gives a discarded
  // value instead, because parse is told not to throw.
  Json next_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read can bring several lines or part of one: after "A\nB" this returns A and keeps "B"
      // until its newline arrives.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Json();
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return Json();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
  std::string buf_;
};

// The seeded token lets a prepared accounts.json open alice's session without a login request
// first.
Json seed() {
  return {{"instance", {{"name", "Testserver"}, {"join_policy", "open"}}},
          {"users", {{{"id", 1}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"saved-token"}}}}}};
}

class HeadlessSessionTest : public ::testing::Test {
 protected:
  HeadlessSessionTest() {
    // Process id and test name keep parallel runs apart; remove_all clears what an earlier run
    // with the same id may have left.
    home = fs::temp_directory_path() / ("orvanta-session-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  ~HeadlessSessionTest() override { fs::remove_all(home); }

  // accounts.json wherever the program keeps it.
  std::optional<fs::path> accounts_file() {
    for (auto& e : fs::recursive_directory_iterator(home)) {
      if (e.path().filename() == "accounts.json") return e.path();
    }
    return std::nullopt;
  }
  // Lies under the XDG_CONFIG_HOME given to the child, so both sides mean the same directory.
  fs::path data_dir() { return home / "config" / "net.orvanta.client"; }

  fs::path home;
  orvanta::testkit::TestServer server{{.seed = seed()}};
};

TEST_F(HeadlessSessionTest, RestoreInANewProcessThenDisconnect) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "accounts.json")
      << Json{{"version", 1},
              {"accounts", {{{"server_url", server.http_url()}, {"username", "alice"}, {"token", "saved-token"}}}}}
             .dump();
  Headless app(home);
  Json restored = app.call("restore");
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  ASSERT_EQ(restored["ok"].size(), 1u);
  EXPECT_EQ(restored["ok"][0]["id"], 1);
  EXPECT_EQ(restored["ok"][0]["server_url"], server.http_url());
  EXPECT_EQ(restored["ok"][0]["remembered"], true);
  // The session task connects at once and reports the outcome.
  Json connection = app.event("orvanta://connection");
  ASSERT_FALSE(connection.is_null());
  EXPECT_EQ(connection["payload"]["instance"], 1);

  // Id 9 was never given out, so the answer is an error and not an empty state.
  Json unknown = app.call("get_state", {{"instance", 9}});
  EXPECT_EQ(unknown["err"], (Json{{"code", "not_connected"}, {"detail", nullptr}}));

  // From here on the server's list holds only what follows, so the logout count below belongs to
  // disconnect.
  server.clear_requests();
  Json gone = app.call("disconnect", {{"instance", 1}});
  EXPECT_TRUE(gone.contains("ok") && gone["ok"].is_null()) << gone.dump();
  int logouts = 0;
  for (auto& r : server.requests()) {
    if (r["path"] != "/api/v1/auth/logout") continue;
    ++logouts;
    bool bearer = false;
    // h[1] is a header's value; the saved token must come back unchanged as the bearer.
    for (auto& h : r["headers"]) bearer |= h[1] == "Bearer saved-token";
    EXPECT_TRUE(bearer);
  }
  EXPECT_EQ(logouts, 1);
  // The file stays in place with an empty list; it isn't deleted.
  auto file = Json::parse(slurp(data_dir() / "accounts.json"));
  EXPECT_EQ(file["accounts"], Json::array());
  EXPECT_EQ(app.call("get_state", {{"instance", 1}})["err"]["code"], "not_connected");
}

TEST_F(HeadlessSessionTest, TypedLocalAddressIsProbedOverHttpsFirst) {
  Headless app(home);
  const std::string typed = "127.0.0.1:" + std::to_string(server.port());
  Json reply = app.call("connect", {{"serverUrl", typed},
                                    {"username", "alice"},
                                    {"password", "pw"},
                                    {"register", false},
                                    {"remember", true}});
  // https is tried first and refused by the plain port; http answers.
  EXPECT_GE(server.state()["tls_probes"].get<int>(), 1);
  bool logged_in = false;
  for (auto& r : server.requests()) logged_in |= r["path"] == "/api/v1/auth/login";
  EXPECT_TRUE(logged_in);
  // Either outcome passes, but each has its own consequences to check: a registered login with its
  // saved entry, or an error that leaves id 1 unknown.
  if (reply.contains("ok")) {
    // The address reported carries the scheme that answered, which the typed text lacked.
    EXPECT_EQ(reply["ok"]["info"]["server_url"], "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(reply["ok"]["info"]["id"], 1);
    EXPECT_TRUE(reply["ok"].contains("view"));
    auto file = Json::parse(slurp(data_dir() / "accounts.json"));
    EXPECT_EQ(file["accounts"].size(), 1u);
  } else {
    // A server without a gateway: the login stays unregistered and is not
    // logged out.
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(app.call("get_state", {{"instance", 1}})["err"]["code"], "not_connected");
    for (auto& r : server.requests()) EXPECT_NE(r["path"], "/api/v1/auth/logout");
  }
}

}  // namespace
