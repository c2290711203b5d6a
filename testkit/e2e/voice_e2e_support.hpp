// What the suites that join voice beside a headless voice peer share: a
// private sound server, the test server with a seed of the suite's own, the
// program logged in as alice, joining with retries, and running the peer's
// work while a test waits.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/tests/pulse_daemon.hpp"
#include "testkit/e2e/e2e_support.hpp"
#include "testkit/voice_peer/voice_peer.hpp"

namespace orvanta::e2e {

using Peer = std::shared_ptr<testkit::VoicePeer>;

// Alice (the owner) and bob, two voice rooms (20 and 21) and nothing else.
inline Json voice_seed() {
  return Json::parse(R"({
    "instance": {"name": "Testserver", "join_policy": "open"},
    "users": [{"id": 1, "username": "alice", "password": "pw", "tokens": ["ta"]},
              {"id": 2, "username": "bob", "password": "pw", "tokens": ["tb"]}],
    "snapshot": {"name": "Testserver", "owner": 1, "roles": [], "categories": [],
                 "channels": [{"id": 20, "name": "Sprache", "kind": "voice", "position": 0, "category": null,
                               "overrides": []},
                              {"id": 21, "name": "Ecke", "kind": "voice", "position": 1, "category": null,
                               "overrides": []}],
                 "members": [{"user": 1, "assignments": [], "profile": {"username": "alice", "bot": false}},
                             {"user": 2, "assignments": [], "profile": {"username": "bob", "bot": false}}],
                 "voice_states": []}
  })");
}

class VoicePeerFixture : public ::testing::Test {
 protected:
  // Starts the sound server, the test server with `seed` and the program
  // (with `env` added to its environment), and logs alice in.
  void start(Json seed, std::vector<std::string> env = {}) {
    ASSERT_TRUE(pulse.start()) << pulse.log();
    server.emplace(testkit::TestServerOptions{.seed = std::move(seed)});
    env.push_back("PULSE_SERVER=" + pulse.server());
    app = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice"), .env = env});
    Json reply = app->call("connect", connect_args(server->http_url(), "alice"));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << app->log();
    instance = reply["ok"]["info"]["id"].get<std::uint32_t>();
  }

  Json join_args(std::uint64_t channel, bool muted = false, bool deafened = false,
                 const std::string& mode = "voice_activity") {
    return Json{{"args",
                 {{"instance", instance}, {"channel", channel}, {"mode", mode}, {"threshold", -40},
                  {"muted", muted}, {"deafened", deafened}}}};
  }

  // The gateway of a fresh connection may not be up yet: a join refused as
  // not connected is tried again (bounded).
  Json join(std::uint64_t channel, bool muted = false, bool deafened = false, const std::string& mode = "voice_activity") {
    Json reply;
    for (int i = 0; i < 100; ++i) {
      reply = app->call("voice_join", join_args(channel, muted, deafened, mode));
      if (!reply.contains("err") || reply["err"]["code"] != "not_connected") break;
      std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  // Waits until the server lists alice in `channel`. Her join is sent after
  // the command has answered, so a peer started before that may be first in
  // the channel and create its group.
  bool alice_on_server(std::uint64_t channel) {
    return until([&] {
      const Json voice = server->control("GET", "/voice");
      for (const auto& c : voice["channels"])
        if (c["channel"] == channel)
          for (const auto& m : c["members"])
            if (m["user"] == 1) return true;
      return false;
    });
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }

  // Runs the peers' work while waiting for `done` (false after 20 s: a guard
  // against a hang).
  bool until(const std::function<bool()>& done, std::chrono::milliseconds wait = 20s) {
    const auto limit = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  // Every voice signalling frame the server received from the client, as
  // sent. The client connects before any voice peer, so its connection is
  // the one of the first frame; a peer's frames (its key package, the
  // commit that removes the client after it left) are left out.
  std::vector<std::string> voice_frames() {
    static const std::set<std::string> ops = {"join_voice", "leave_voice", "update_voice_state",
                                              "watch_video", "voice_key_package", "voice_commit"};
    std::vector<std::string> out;
    Json received = server->control("GET", "/gateway/frames");
    if (received.empty()) return out;
    const Json client = received.front()["connection"];
    for (auto& f : received) {
      if (f["connection"] != client) continue;
      std::string text = f["text"].get<std::string>();
      Json j = Json::parse(text, nullptr, false);
      if (j.is_object() && ops.count(j.value("op", ""))) out.push_back(text);
    }
    return out;
  }

  Peer peer(const std::string& token, std::uint64_t channel) {
    auto f = boost::asio::co_spawn(io, testkit::VoicePeer::join({server->http_url(), token, channel}),
                                   boost::asio::use_future);
    until([&] { return f.wait_for(0s) == std::future_status::ready; });
    auto p = f.get();
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : nullptr;
  }

  media::test::PulseDaemon pulse;
  TestHome home;
  std::optional<TestServer> server;
  std::unique_ptr<HeadlessProcess> app;
  std::uint32_t instance = 0;
  boost::asio::io_context io;
};

}  // namespace orvanta::e2e
