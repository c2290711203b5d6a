// Headless voice peers in one channel of the test server: a seed of four
// users with tokens "t1" to "t4", and a loop that runs the peers' work until
// a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <memory>
#include <string>

#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/voice_peer/voice_peer.hpp"
#include "testkit/voice_peer/voice_peer_setup.hpp"

namespace orvanta::testkit {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Peer = std::shared_ptr<VoicePeer>;

inline constexpr std::uint64_t kChannel = 7;

inline Json seed() { return voice_server_seed(4); }

inline e2ee::Bytes bytes(std::string_view s) { return e2ee::Bytes(s.begin(), s.end()); }

struct Voice {
  TestServer server{{.seed = seed()}};
  asio::io_context io;

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return f.get();
  }

  // Runs the peers' work until `done` holds; false after `wait`.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto limit = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Peer join(int user) {
    auto p = run(VoicePeer::join({server.http_url(), "t" + std::to_string(user), kChannel}));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : nullptr;
  }

  // Joins and waits until the peer is in the group with every other peer.
  Peer member(int user, std::vector<Peer> others) {
    Peer p = join(user);
    if (!p) return p;
    others.push_back(p);
    EXPECT_TRUE(until([&] {
      for (auto& o : others)
        if (o->failure() || !o->linked() || !o->in_group() || o->group_size() != others.size()) return false;
      return true;
    })) << (p->failure() ? *p->failure() : "no group of " + std::to_string(others.size()));
    return p;
  }

  void audio(const Peer& p, std::string_view text) { EXPECT_TRUE(run(p->send_audio(bytes(text)))); }

  Json relay() { return server.control("GET", "/voice"); }
  Json counters() { return relay()["counters"]; }

  ~Voice() {
    io.restart();
    io.poll();
  }
};

}  // namespace orvanta::testkit
