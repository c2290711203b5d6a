// What every program with voice peers against the test server sets up: a
// server of users who may all join, and a join that waits by running the
// program's own io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/voice_peer/voice_peer.hpp"

namespace orvanta::testkit {

// Users 1 to `users` ("u1" …, password "pw", token "t1" …) on an empty
// server owned by user 1.
inline nlohmann::json voice_server_seed(int users) {
  using Json = nlohmann::json;
  Json list = Json::array();
  for (int i = 1; i <= users; ++i)
    list.push_back({{"id", i}, {"username", "u" + std::to_string(i)}, {"password", "pw"},
                    {"tokens", {"t" + std::to_string(i)}}});
  return {{"users", list},
          {"snapshot",
           {{"name", "S"}, {"owner", 1}, {"roles", Json::array()}, {"categories", Json::array()},
            {"channels", Json::array()}, {"members", Json::array()}, {"voice_states", Json::array()}}}};
}

// User `user` of voice_server_seed joins `channel`; runs `io` until the
// join finished.
inline Result<std::shared_ptr<VoicePeer>, std::string> join_voice_peer(boost::asio::io_context& io,
                                                                       const std::string& url, int user,
                                                                       std::uint64_t channel) {
  auto f = boost::asio::co_spawn(io, VoicePeer::join({url, "t" + std::to_string(user), channel}),
                                 boost::asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return f.get();
}

}  // namespace orvanta::testkit
