// The reconnect schedule in real time: after a lost connection the attempts
// start 1, 3, 7 and 15 seconds after the loss (waits of 1, 2, 4, 8 s plus the
// time the failed attempts took), every failure is reported, and the first
// attempt that gets through brings back state and "connected". The attempt
// times are taken from the server's own records of the gateway requests.
//
// This runs for about 16 seconds: the schedule has no random spread, so the
// waits can only be checked by letting them pass.
#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

// How much later than scheduled an attempt may reach the server: process
// start-up of the request, scheduling on a busy machine. An attempt is
// never early; the small lower slack only covers where each side reads
// its clock.
constexpr int64_t kLateMs = 750;
constexpr int64_t kEarlyMs = 50;

TEST(ReconnectBackoffE2e, AttemptsFollowTheScheduleAfterALoss) {
  TestHome home;
  Json seed = text_client_seed();
  seed["users"][0]["tokens"] = {"alice-token"};
  TestServer server({.seed = seed});
  HeadlessProcess alice({.home = home.sub("alice")});
  fs::create_directories(alice.data_dir());
  // The debug log is read back at the end.
  std::ofstream(alice.data_dir() / "settings.json") << R"({"system":{"debugLog":true}})";
  std::ofstream(alice.data_dir() / "accounts.json")
      << Json{{"version", 1},
              {"accounts", {{{"server_url", server.http_url()}, {"username", "alice"}, {"token", "alice-token"}}}}}
             .dump();
  ASSERT_TRUE(alice.call("restore").contains("ok"));
  auto up = alice.wait_event("orvanta://connection");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->payload["status"]["state"], "connected");

  // From now on the gateway turns connections away with HTTP 503.
  server.control("PUT", "/gateway/config", Json{{"refuse", 503}});
  const uint64_t since = last_seq(server);
  const std::size_t from = alice.event_count();
  Json dropped = server.control("POST", "/gateway/drop");
  ASSERT_EQ(dropped["sessions"], 1);
  const int64_t loss_ms = dropped["time_ms"].get<int64_t>();

  // Three refused attempts, then the gateway lets the fourth through.
  auto attempts = [&] { return requests_to(server, "/gateway", since); };
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  while (attempts().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(attempts().size(), 3u);
  server.control("PUT", "/gateway/config", Json::object());

  auto connected = alice.wait_event("orvanta://connection", 15s, [](const HeadlessEvent& e) {
    return e.payload["status"]["state"] == "connected";
  });
  ASSERT_TRUE(connected) << event_names(alice.events_since(from));

  // Attempt times after the loss: 1 s, then waits of 2, 4 and 8 s.
  auto made = attempts();
  ASSERT_EQ(made.size(), 4u);
  std::vector<int64_t> at;
  for (auto& r : made) at.push_back(r["time_ms"].get<int64_t>());
  const int64_t first = at[0] - loss_ms;
  EXPECT_GE(first, 1000 - kEarlyMs);
  EXPECT_LE(first, 1000 + kLateMs);
  const int64_t waits[] = {2000, 4000, 8000};
  for (int i = 0; i < 3; ++i) {
    const int64_t gap = at[i + 1] - at[i];
    EXPECT_GE(gap, waits[i] - kEarlyMs) << "attempt " << i + 2;
    EXPECT_LE(gap, waits[i] + kLateMs) << "attempt " << i + 2;
  }

  // Reports: the loss, one per refused attempt, then state and "connected".
  auto events = alice.events_since(from);
  ASSERT_EQ(events.size(), 6u) << event_names(events);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].name, "orvanta://connection");
    EXPECT_EQ(events[i].payload["status"]["state"], "reconnecting") << events[i].payload.dump();
    EXPECT_TRUE(events[i].payload["status"]["reason"]["code"].is_string());
  }
  EXPECT_EQ(events[0].payload["status"]["reason"],
            (Json{{"code", "connection_lost"}, {"detail", "Verbindung getrennt"}}));
  EXPECT_EQ(events[4].name, "orvanta://state");
  EXPECT_EQ(events[5].payload, (Json{{"instance", 1}, {"status", {{"state", "connected"}}}}));

  // The log names the loss and, for each failed attempt, the next wait.
  std::string log;
  for (auto& e : fs::recursive_directory_iterator(home.sub("alice")))
    if (e.path().filename() == "debug.log") log = read_file(e.path());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("Instanz 1: Gateway getrennt (Code None): Verbindung getrennt"), std::string::npos) << log;
  std::size_t pos = 0;
  for (int wait : {2, 4, 8}) {
    pos = log.find("Instanz 1: Neuverbindung fehlgeschlagen, n\xC3\xA4" "chster Versuch in " + std::to_string(wait) + " s: ", pos);
    EXPECT_NE(pos, std::string::npos) << wait << "\n" << log;
  }
  EXPECT_NE(log.find("Instanz 1: wieder verbunden"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvanta::e2e
